// A core that is constructed but not started, for tests of its operations: its own
// temporary and working directory and trigger, a plugin table filled by hand with
// real plugin libraries, and one stop sequence that ends every plugin it closes.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "core/core_test_peer.h"
#include "support/probe.h"
#include "support/test_support.h"

namespace zotest {

// Makes path the working directory for the object's life, since the core names
// its files relative to it.
class ScopedWorkingDir {
public:
    explicit ScopedWorkingDir(const std::string& path);
    ~ScopedWorkingDir();
    ScopedWorkingDir(const ScopedWorkingDir&) = delete;
    ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

private:
    std::string m_previous;
};

// An event record as a plugin fills it: size and version, the given fields, the
// rest zero.
_EventParmsIn MakeEvent(uint32_t sourceId, uint32_t flags, uint32_t type = 0, const void* payload = nullptr,
                        uint32_t payloadSize = 0, uint32_t requestId = 0);

// Sends event through the plugins' callback on the calling thread, as a plugin
// does, and answers the result written; with payload, event carries it (none when
// it is empty).
int32_t Send(const _EventParmsIn& event);
int32_t Send(_EventParmsIn event, const std::string& payload);
// Asks the core to release buffer for owner, as a plugin does; the result code.
int32_t Release(void* buffer, uint32_t owner);

// One event as admission queued it.
struct QueuedEvent {
    uint32_t sourceId = 0;
    uint32_t flags = 0;
    uint32_t type = 0;
    std::string payload;
};

// Takes every event waiting in the core's queue, freeing their payload copies and
// giving back their bytes.
std::vector<QueuedEvent> TakeQueuedEvents(dvrcore& core);

// A core whose executable would be dir/zodvrserver, working in dir. Nothing
// dispatches its events unless the test starts dispatch or drains the queue.
class TestCore {
public:
    TestCore();
    // Shuts down if the test did not.
    ~TestCore();
    TestCore(const TestCore&) = delete;
    TestCore& operator=(const TestCore&) = delete;

    // Loads the library at path, calls its Load with the core's callback and
    // appends its record to the table as the loader would; throws when the library
    // cannot be loaded or refuses. The record's index.
    size_t AddPlugin(const std::string& path);
    // Installs a copy of a test plugin as dir/fileName with its configuration and
    // adds it; the copy's path.
    std::string Add(const std::string& fileName, const ProbeConfig& config, const std::string& library = "probe");
    PLUGININFO& Plugin(size_t index) { return CCoreTestPeer(core).m_plugins[index]; }
    // The table entry of the library at path (matched by file name).
    PLUGININFO& Plugin(const std::string& path);
    // A function the library at path exports beyond the plugin interface.
    template <class F> F Hook(const std::string& path, const char* name) { return reinterpret_cast<F>(Symbol(path, name)); }
    void OpenAll();

    // Queues a copy of event whose payload is a fresh heap copy of payload (none
    // when it is empty), reserving its bytes as admission would; the buffer, or null.
    char* Queue(_EventParmsIn event, const std::string& payload);
    // The queued records in order (payload pointers as queued).
    std::vector<_EventParmsIn> Queued() { return CCoreTestPeer(core).m_eventQueue.Snapshot(); }
    size_t QueueSize() { return CCoreTestPeer(core).m_eventQueue.Size(); }

    bool StartDispatch() { return core.InitEventHandler(); }
    bool StopDispatch() { return core.CleanupEventHandler(); }
    // Dispatches what is queued on the calling thread.
    void Drain() { core.ProcessEvents(); }

    // The core's own stop (dvrcore::Stop): it delivers what is queued, ends
    // dispatch, closes and unloads every plugin of the table, releases their
    // libraries and frees what is left; then, when there were plugins, every thread
    // started since construction should have ended. A library a test took out of
    // its table entry stays the test's.
    void Shutdown();

    TempDir dir;
    ScopedWorkingDir cwd;
    dvrcore core;

private:
    void* Symbol(const std::string& path, const char* name);

    std::set<pid_t> m_threadsBefore;
    bool m_shutDown = false;
};

// A reader slot watching buffer, registered under a thread id no thread has, so
// that a test sees when the last reference to the buffer goes: the core then
// clears the slot before it frees the buffer.
class BufferWatch {
public:
    BufferWatch(dvrcore& core, char* buffer);
    ~BufferWatch();
    BufferWatch(const BufferWatch&) = delete;
    BufferWatch& operator=(const BufferWatch&) = delete;
    // True once the core dropped the last reference to the buffer.
    bool Freed();

private:
    dvrcore& m_core;
    unsigned long m_key;
};

}  // namespace zotest
