/*
 * Builds a core that is not started and lets a test drive it by hand: load plugins, send or queue
 * events, dispatch them and stop. Send goes through FlatPluginEvent, the same callback that
 * AddPlugin hands to a plugin's Load, while Queue puts an event straight into the core's queue.
 * The core's inner state is reached through CCoreTestPeer. OpenAll opens only what was added
 * before it, and a BufferWatch must end before its core, because its destructor still edits the
 * core's reader table.
 */
#include "support/core_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>
#include <wx/dynlib.h>

#include "plugins/library.h"
#include "plugins/records.h"
#include "pt/sync.h"

namespace zotest {

ScopedWorkingDir::ScopedWorkingDir(const std::string& path)
{
    char buf[4096];
    if (!getcwd(buf, sizeof buf))
        throw std::runtime_error("getcwd failed");
    m_previous = buf;
    if (chdir(path.c_str()) != 0)
        throw std::runtime_error("chdir failed: " + path);
}

ScopedWorkingDir::~ScopedWorkingDir()
{
    if (chdir(m_previous.c_str()) != 0) {
    }
}

_EventParmsIn MakeEvent(uint32_t sourceId, uint32_t flags, uint32_t type, const void* payload,
                        uint32_t payloadSize, uint32_t requestId)
{
    _EventParmsIn e;
    memset(&e, 0, sizeof e);
    e.size = sizeof e;
    e.version = 1;
    e.sourceId = sourceId;
    e.flags = flags;
    e.type = type;
    e.payload = const_cast<void*>(payload);
    e.payloadSize = payloadSize;
    e.requestId = requestId;
    return e;
}

int32_t Send(const _EventParmsIn& event)
{
    _EventParmsIn in = event;
    // The result starts nonzero, so a callback that leaves it unwritten is not mistaken for one
    // that answered 0.
    _EventParmsOut out = {sizeof out, 1, 0x7eadbeef};
    EXPECT_EQ(FlatPluginEvent(&in, &out), 0) << "The callback always returns 0.";
    return out.result;
}

int32_t Send(_EventParmsIn event, const std::string& payload)
{
    // The event borrows the string's bytes for this call only, and the size leaves out the
    // terminator: "abc" goes as 3 bytes.
    event.payload = payload.empty() ? nullptr : const_cast<char*>(payload.data());
    event.payloadSize = static_cast<uint32_t>(payload.size());
    return Send(event);
}

int32_t Release(void* buffer, uint32_t owner)
{
    return Send(MakeEvent(owner, EVENT_RELEASE, 0, buffer));
}

std::vector<QueuedEvent> TakeQueuedEvents(dvrcore& core)
{
    std::vector<QueuedEvent> events;
    for (const _EventParmsIn& e : CCoreTestPeer(core).m_eventQueue.TakeAll()) {
        QueuedEvent q;
        q.sourceId = e.sourceId;
        q.flags = e.flags;
        q.type = e.type;
        if (e.payload)
            q.payload.assign(static_cast<const char*>(e.payload), e.payloadSize);
        free(e.payload);
        events.push_back(q);
    }
    return events;
}

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept; "dir/a.so"
// gives "a.so".
static std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Members are built in declaration order: the directory exists before it is entered, and the
// thread baseline is taken after the core is built, so a thread started by the core's constructor
// would not count as a plugin's.
TestCore::TestCore() : cwd(dir.path()), core(wxFileName(dir / "zodvrserver")), m_threadsBefore(BaselineThreadIds())
{
    CCoreTestPeer(core).m_eventQueue.CreateTrigger();
}

TestCore::~TestCore()
{
    if (!m_shutDown)
        Shutdown();
}

size_t TestCore::AddPlugin(const std::string& path)
{
    PLUGININFO info;
    if (!zo::LoadLibrary(path, info))
        throw std::runtime_error("cannot load " + path);
    info.fileName = BaseName(path);
    info.loadParms = zo::NewRecord<_LoadParmsOut>();
    // Stays -1 when the library has no Load, which then counts as a refusal below.
    int result = -1;
    if (info.Load) {
        _LoadParmsIn in = zo::LoadRecord(&core, &FlatPluginEvent);
        result = info.Load(&in, &info.loadParms);
    }
    // In the table even when refused, so that the stop releases the library.
    CCoreTestPeer(core).m_plugins.Append(info);
    if (result != 0 || info.loadParms.error != 0)
        throw std::runtime_error(path + " refused to load");
    return CCoreTestPeer(core).m_plugins.Size() - 1;
}

std::string TestCore::Add(const std::string& fileName, const ProbeConfig& config, const std::string& library)
{
    const std::string path = InstallProbe(dir.path(), fileName, config, library);
    AddPlugin(path);
    return path;
}

PLUGININFO& TestCore::Plugin(const std::string& path)
{
    for (auto& p : CCoreTestPeer(core).m_plugins)
        if (p.fileName == BaseName(path))
            return p;
    throw std::runtime_error("no plugin " + path + " in the table");
}

void* TestCore::Symbol(const std::string& path, const char* name)
{
    return Plugin(path).library->GetSymbol(name);
}

void TestCore::OpenAll()
{
    for (auto& p : CCoreTestPeer(core).m_plugins) {
        _OpenParmsIn in = zo::NewRecord<_OpenParmsIn>();
        _OpenParmsOut out = zo::NewRecord<_OpenParmsOut>();
        if (p.Open)
            p.Open(&in, &out);
    }
}

char* TestCore::Queue(_EventParmsIn event, const std::string& payload)
{
    char* buffer = nullptr;
    if (!payload.empty()) {
        // Allocated with malloc because the payload is released with free once the event leaves
        // the queue, as in TakeQueuedEvents.
        buffer = static_cast<char*>(malloc(payload.size()));
        memcpy(buffer, payload.data(), payload.size());
    }
    event.payload = buffer;
    event.payloadSize = static_cast<uint32_t>(payload.size());
    CCoreTestPeer(core).m_eventQueue.Budget().Reserve(CQueueBudget::EventBytes(event.payloadSize));
    CCoreTestPeer(core).m_eventQueue.Push(event, event.payload, event.payloadSize);
    return buffer;
}

static void OnShutdownHang(int) { EndHungBinary("The stop sequence hangs."); }

void TestCore::Shutdown()
{
    // Set first, so the destructor does not stop the core again even if something below throws.
    m_shutDown = true;
    // A hang at stop ends the test binary with a message rather than stalling the run.
    signal(SIGALRM, &OnShutdownHang);
    alarm(kHangDeadline.count());
    // The service's own stop sequence, so that the tests that shut down run it.
    const bool hadPlugins = !CCoreTestPeer(core).m_plugins.Empty();
    // hadPlugins has to be read before this call, since the stop unloads the plugins of the table.
    core.Stop();
    if (hadPlugins) {
        EXPECT_TRUE(WaitUntil([&] { return NewThreadIds(m_threadsBefore).empty(); }))
            << "Every plugin thread should have ended once its plugin was closed.";
    }
    // The alarm is cancelled before the default action comes back, because that action would kill
    // the process on a late alarm.
    alarm(0);
    signal(SIGALRM, SIG_DFL);
}

// The shared counter gives each watch its own key, so several can watch one core at once.
static std::atomic<unsigned long> g_nextWatchKey{1};

BufferWatch::BufferWatch(dvrcore& core, char* buffer) : m_core(core), m_key(g_nextWatchKey++)
{
    CCoreTestPeer(m_core).m_readers.Add(m_key, buffer);
}

BufferWatch::~BufferWatch() { CCoreTestPeer(m_core).m_readers.Remove(m_key); }

bool BufferWatch::Freed() { return CCoreTestPeer(m_core).m_readers.Readers().at(m_key) == nullptr; }

}  // namespace zotest
