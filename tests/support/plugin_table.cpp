#include "support/plugin_table.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <stdexcept>

#include <wx/dynlib.h>

#include "pt/sync.h"

namespace zotest {

// The symbol, or null without the library's error message for a missing one.
static void* Symbol(const wxDynamicLibrary* lib, const char* name)
{
    return wxDynamicLibrary::RawGetSymbol(lib->GetLibHandle(), name);
}

TestCore::TestCore() : core(wxFileName("/nonexistent/zodvrserver"))
{
    core.m_eventQueue.CreateTrigger();
}

TestCore::~TestCore()
{
    // Plugins end their own threads in Close, which may still send releases.
    for (auto* lib : m_libraries) {
        auto close = reinterpret_cast<PI_Close>(Symbol(lib, "Close"));
        if (close) {
            _CloseParmsIn in = {sizeof in, 1, 0};
            _CloseParmsOut out = {sizeof out, 1, 0};
            close(&in, &out);
        }
    }
    for (auto* lib : m_libraries) {
        auto unload = reinterpret_cast<PI_Unload>(Symbol(lib, "Unload"));
        if (unload) {
            _UnloadParmsIn in = {sizeof in, 1};
            _UnloadParmsOut out = {sizeof out, 1, 0};
            unload(&in, &out);
        }
    }
    core.m_plugins.Clear();
    for (auto* lib : m_libraries)
        delete lib;
    core.m_eventQueue.Discard();
    core.m_eventQueue.DeleteTrigger();
}

size_t TestCore::AddPlugin(const std::string& path)
{
    auto* lib = new wxDynamicLibrary(path, wxDL_NOW);
    if (!lib->IsLoaded()) {
        delete lib;
        throw std::runtime_error("cannot load " + path);
    }
    m_libraries.push_back(lib);
    PLUGININFO info;
    info.library = lib;
    info.Load = reinterpret_cast<PI_Load>(Symbol(lib, "Load"));
    info.Unload = reinterpret_cast<PI_Unload>(Symbol(lib, "Unload"));
    info.Open = reinterpret_cast<PI_Open>(Symbol(lib, "Open"));
    info.Close = reinterpret_cast<PI_Close>(Symbol(lib, "Close"));
    info.Read = reinterpret_cast<PI_Read>(Symbol(lib, "Read"));
    info.Write = reinterpret_cast<PI_Write>(Symbol(lib, "Write"));
    info.Seek = reinterpret_cast<PI_Seek>(Symbol(lib, "Seek"));
    info.IOCTL = reinterpret_cast<PI_IOCTL>(Symbol(lib, "IOCTL"));
    if (!info.Load)
        throw std::runtime_error(path + " exports no Load");
    _LoadParmsIn in = {sizeof in, 3, &core, &FlatPluginEvent};
    memset(&info.loadParms, 0, sizeof info.loadParms);
    info.loadParms.size = sizeof info.loadParms;
    info.loadParms.version = 1;
    if (info.Load(&in, &info.loadParms) != 0 || info.loadParms.error != 0)
        throw std::runtime_error(path + " refused to load");
    info.fileName = path.substr(path.rfind('/') + 1);
    core.m_plugins.Append(info);
    return core.m_plugins.Size() - 1;
}

char* TestCore::Queue(_EventParmsIn event, const std::string& payload)
{
    char* buffer = nullptr;
    if (!payload.empty()) {
        buffer = static_cast<char*>(malloc(payload.size()));
        memcpy(buffer, payload.data(), payload.size());
    }
    event.payload = buffer;
    event.payloadSize = static_cast<uint32_t>(payload.size());
    core.m_eventQueue.Budget().Reserve(CQueueBudget::EventBytes(event.payloadSize));
    core.m_eventQueue.Push(event);
    return buffer;
}

int TestCore::Send(_EventParmsIn event, const std::string& payload)
{
    event.payload = payload.empty() ? nullptr : const_cast<char*>(payload.data());
    event.payloadSize = static_cast<uint32_t>(payload.size());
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

BufferWatch::BufferWatch(dvrcore& core, char* buffer) : m_core(core), m_key(g_nextWatchKey++)
{
    m_core.m_readers.Add(m_key, buffer);
}

BufferWatch::~BufferWatch() { m_core.m_readers.Remove(m_key); }

bool BufferWatch::Freed() { return m_core.m_readers.Readers().at(m_key) == nullptr; }

}  // namespace zotest
