/*
 * Drives the event bus with plugins put into the core's table by hand. Events go in either
 * straight to the queue or through the same callback the plugins receive, and a second list of the
 * added plugins lets the destructor take them down without the loader. A watch registers itself as
 * a reader of a buffer to learn when the core lets go of it.
 */
#include "support/plugin_table.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <stdexcept>

#include "plugins/library.h"
#include "plugins/records.h"
#include "pt/sync.h"

namespace zotest {

TestCore::TestCore() : core(wxFileName("/nonexistent/zodvrserver"))
{
    core.m_eventQueue.CreateTrigger();
}

TestCore::~TestCore()
{
    // Plugins end their own threads in Close, which may still send releases.
    for (const PLUGININFO& plugin : m_added) {
        if (plugin.Close) {
            _CloseParmsIn in = zo::NewRecord<_CloseParmsIn>();
            _CloseParmsOut out = zo::NewRecord<_CloseParmsOut>();
            plugin.Close(&in, &out);
        }
    }
    // A second pass, so that every plugin has been closed before the first one is unloaded.
    for (const PLUGININFO& plugin : m_added) {
        if (plugin.Unload) {
            _UnloadParmsIn in = zo::NewRecord<_UnloadParmsIn>();
            _UnloadParmsOut out = zo::NewRecord<_UnloadParmsOut>();
            plugin.Unload(&in, &out);
        }
    }
    // The table's records hold entry points into the libraries, so they go before the libraries
    // are released.
    core.m_plugins.Clear();
    for (const PLUGININFO& plugin : m_added)
        zo::ReleaseLibrary(plugin.library);
    // Discarding waits until the plugins are gone, since their Close may still add events.
    core.m_eventQueue.Discard();
    core.m_eventQueue.DeleteTrigger();
}

size_t TestCore::AddPlugin(const std::string& path)
{
    PLUGININFO info;
    if (!zo::LoadLibrary(path, info))
        throw std::runtime_error("cannot load " + path);
    // Recorded before Load is tried, so that the destructor also releases a library whose Load is
    // absent or refuses.
    m_added.push_back(info);
    if (!info.Load)
        throw std::runtime_error(path + " exports no Load");
    _LoadParmsIn in = zo::LoadRecord(&core, &FlatPluginEvent);
    info.loadParms = zo::NewRecord<_LoadParmsOut>();
    if (info.Load(&in, &info.loadParms) != 0 || info.loadParms.error != 0)
        throw std::runtime_error(path + " refused to load");
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path as the
    // name.
    info.fileName = path.substr(path.rfind('/') + 1);
    core.m_plugins.Append(info);
    return core.m_plugins.Size() - 1;
}

char* TestCore::Queue(_EventParmsIn event, const std::string& payload)
{
    char* buffer = nullptr;
    if (!payload.empty()) {
        // The buffer comes from malloc because queued payloads are released with free.
        buffer = static_cast<char*>(malloc(payload.size()));
        memcpy(buffer, payload.data(), payload.size());
    }
    event.payload = buffer;
    event.payloadSize = static_cast<uint32_t>(payload.size());
    // Push is called directly here, so the event's bytes are reserved in the budget first.
    core.m_eventQueue.Budget().Reserve(CQueueBudget::EventBytes(event.payloadSize));
    core.m_eventQueue.Push(event);
    return buffer;
}

int TestCore::Send(_EventParmsIn event, const std::string& payload)
{
    // The payload is only lent for the duration of the call; the string keeps ownership.
    event.payload = payload.empty() ? nullptr : const_cast<char*>(payload.data());
    event.payloadSize = static_cast<uint32_t>(payload.size());
    // The result is preset, so a callback that writes none makes the preset value come back.
    _EventParmsOut out = {sizeof out, 1, 0x7fffffff};
    FlatPluginEvent(&event, &out);
    return out.result;
}

int TestCore::Release(void* buffer, uint32_t owner)
{
    _EventParmsIn event = MakeEvent(owner, EVENT_RELEASE, 0);
    event.payload = buffer;
    _EventParmsOut out = {sizeof out, 1, 0x7fffffff};
    FlatPluginEvent(&event, &out);
    return out.result;
}

_EventParmsIn MakeEvent(uint32_t sourceId, uint32_t flags, uint32_t type)
{
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.sourceId = sourceId;
    event.flags = flags;
    event.type = type;
    return event;
}

static std::atomic<unsigned long> g_nextWatchKey{1};

// Each watch takes a fresh key from the counter, so several can watch the same buffer side by
// side.
BufferWatch::BufferWatch(dvrcore& core, char* buffer) : m_core(core), m_key(g_nextWatchKey++)
{
    m_core.m_readers.Add(m_key, buffer);
}

BufferWatch::~BufferWatch() { m_core.m_readers.Remove(m_key); }

bool BufferWatch::Freed() { return m_core.m_readers.Readers().at(m_key) == nullptr; }

}  // namespace zotest
