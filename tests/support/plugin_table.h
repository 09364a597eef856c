// A core of a test's own whose plugin table is filled by hand with real plugin
// libraries, for the event bus without the loader and without starting the core.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "core/dvrcore.h"

namespace zotest {

class TestCore {
public:
    // A core with its own event trigger; neither its threads nor the scheduler run.
    TestCore();
    // Closes and unloads every plugin that was added, releases the libraries and
    // discards the events still queued.
    ~TestCore();
    TestCore(const TestCore&) = delete;
    TestCore& operator=(const TestCore&) = delete;

    // Loads the library at path, calls its Load with the core's callback and, when
    // it accepts, appends its record to the table as the loader would. The index.
    size_t AddPlugin(const std::string& path);
    PLUGININFO& Plugin(size_t index) { return core.m_plugins[index]; }

    // Queues a copy of event whose payload is a fresh heap copy of payload (no
    // payload when it is empty), as admission would; the buffer, or null.
    char* Queue(_EventParmsIn event, const std::string& payload);
    // Sends event through the plugins' callback on this thread; the result code.
    int Send(_EventParmsIn event, const std::string& payload);
    // Asks the core to release buffer for owner, as a plugin does; the result code.
    int Release(void* buffer, uint32_t owner);

    dvrcore core;

private:
    // Every plugin added, in order, with its entry points as resolved; their
    // libraries are released by the destructor.
    std::vector<PLUGININFO> m_added;
};

// An event record as a plugin fills it: size, version, the given fields, zero body.
_EventParmsIn MakeEvent(uint32_t sourceId, uint32_t flags, uint32_t type);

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
