/*
 * Drives hand-loaded plugins around a core object and sends event records to the plugin callback.
 * Add installs, loads and lists a copy, OpenAll opens what is listed, and Plugin and Symbol find
 * an entry by its file name. Shutdown takes this down in a fixed order: dispatch, plugins, their
 * threads, libraries, then the queue. The plugin table and event queue belong to the core, and
 * Queued and QueueSize hold the queue's lock while they read it.
 */
#include "support/probe_core.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <wx/dynlib.h>

#include "plugins/library.h"
#include "plugins/records.h"
#include "pt/sync.h"

namespace zotest {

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
    // The result starts at a recognisable value, so a callback that leaves it unwritten shows up
    // in the returned number.
    _EventParmsOut out = {sizeof out, 1, 0x7eadbeef};
    EXPECT_EQ(FlatPluginEvent(&in, &out), 0) << "The callback always returns 0.";
    return out.result;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
static std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Members initialise in declaration order, so the thread baseline is taken after core is built and
// includes any thread its constructor left running.
ProbeCore::ProbeCore() : core(wxFileName(dir / "zodvrserver")), m_threadsBefore(BaselineThreadCount())
{
    core.m_pEventTrigger = new pt::trigger(true, false);
}

ProbeCore::~ProbeCore()
{
    if (!m_shutDown)
        Shutdown();
}

std::string ProbeCore::Add(const std::string& fileName, const ProbeConfig& config, const std::string& library)
{
    const std::string path = InstallProbe(dir.path(), fileName, config, library);
    PLUGININFO info;
    EXPECT_TRUE(zo::LoadLibrary(path, info)) << "The test plugin " << path << " should load.";
    // The table keeps the bare file name, which is what Plugin compares with the last part of a
    // path.
    info.fileName = fileName;
    _LoadParmsIn in = zo::LoadRecord(&core, &FlatPluginEvent);
    info.loadParms = zo::NewRecord<_LoadParmsOut>();
    if (info.Load) {
        EXPECT_EQ(info.Load(&in, &info.loadParms), 0) << "The test plugin " << path << " should accept Load.";
    }
    pthread_mutex_lock(&core.m_pluginsLock);
    core.m_plugins.push_back(info);
    pthread_mutex_unlock(&core.m_pluginsLock);
    return path;
}

PLUGININFO& ProbeCore::Plugin(const std::string& path)
{
    for (auto& p : core.m_plugins)
        if (p.fileName == BaseName(path))
            return p;
    ADD_FAILURE() << "No plugin " << path << " in the table.";
    return core.m_plugins.front();
}

void* ProbeCore::Symbol(const std::string& path, const char* name)
{
    return Plugin(path).library->GetSymbol(name);
}

void ProbeCore::OpenAll()
{
    for (auto& p : core.m_plugins) {
        _OpenParmsIn in = zo::NewRecord<_OpenParmsIn>();
        _OpenParmsOut out = zo::NewRecord<_OpenParmsOut>();
        if (p.Open)
            p.Open(&in, &out);
    }
}

std::vector<_EventParmsIn> ProbeCore::Queued()
{
    pthread_mutex_lock(&core.m_queueLock);
    // The records are copied but their payload pointers are not followed: the queue still owns
    // those buffers, and Shutdown frees them.
    std::vector<_EventParmsIn> events(core.m_eventQueue.begin(), core.m_eventQueue.end());
    pthread_mutex_unlock(&core.m_queueLock);
    return events;
}

size_t ProbeCore::QueueSize()
{
    pthread_mutex_lock(&core.m_queueLock);
    const size_t n = core.m_eventQueue.size();
    pthread_mutex_unlock(&core.m_queueLock);
    return n;
}

static void OnShutdownHang(int)
{
    static const char text[] = "The stop sequence hangs.\n";
    // A signal handler may call just async-signal-safe functions, hence write and _exit instead of
    // streams and exit.
    if (write(2, text, sizeof text - 1) < 0) {
    }
    _exit(1);
}

void ProbeCore::Shutdown()
{
    // Set first, so that the destructor does not run the sequence again.
    m_shutDown = true;
    // A hang at stop ends the test binary with a message rather than stalling the run.
    signal(SIGALRM, &OnShutdownHang);
    // Longer than the 20 seconds WaitUntil allows by default, so threads that linger are reported
    // as a test failure below before the alarm ends the process.
    alarm(60);
    StopDispatch();
    for (auto& p : core.m_plugins) {
        _CloseParmsIn in = zo::NewRecord<_CloseParmsIn>();
        _CloseParmsOut out = zo::NewRecord<_CloseParmsOut>();
        if (p.Close)
            p.Close(&in, &out);
    }
    // A plugin's code must not go away under a thread that still returns through it.
    const bool ended = WaitUntil([&] { return ThreadCount() <= m_threadsBefore; });
    EXPECT_TRUE(ended) << "Every plugin thread should have ended once its plugin was closed.";
    // The ended threads' last unlocks happen before these locks: what they touched
    // may now be destroyed.
    core.m_pluginCalls.InProgress(nullptr, 0);
    for (pthread_mutex_t* lock : {&core.m_registryLock, &core.m_queueLock, &core.m_streamLock, &core.m_pluginsLock}) {
        pthread_mutex_lock(lock);
        pthread_mutex_unlock(lock);
    }
    for (auto& p : core.m_plugins) {
        _UnloadParmsIn in = zo::NewRecord<_UnloadParmsIn>();
        _UnloadParmsOut out = zo::NewRecord<_UnloadParmsOut>();
        if (p.Unload)
            p.Unload(&in, &out);
        // If threads are still running, the library stays loaded, because unmapping it would pull
        // the code from under them.
        if (ended && p.library)
            zo::ReleaseLibrary(p.library);
    }
    pthread_mutex_lock(&core.m_pluginsLock);
    core.m_plugins.clear();
    pthread_mutex_unlock(&core.m_pluginsLock);
    pthread_mutex_lock(&core.m_queueLock);
    // Dispatch has ended, so what is left in the queue has no other consumer to free its payload.
    for (auto& e : core.m_eventQueue)
        free(e.payload);
    core.m_eventQueue.clear();
    pthread_mutex_unlock(&core.m_queueLock);
    delete core.m_pEventTrigger;
    core.m_pEventTrigger = nullptr;
    alarm(0);
    signal(SIGALRM, SIG_DFL);
}

}  // namespace zotest
