// A core that is constructed but not started, for tests of its operations: it has
// its own trigger and working directory, and what it sends stays in its queue.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "core/dvrcore.h"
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

// One event as admission queued it.
struct QueuedEvent {
    uint32_t sourceId = 0;
    uint32_t flags = 0;
    uint32_t type = 0;
    std::string payload;
};

// Takes every event waiting in the core's queue, freeing their payload copies.
std::vector<QueuedEvent> TakeQueuedEvents(dvrcore& core);

// A core whose executable would be dir/zodvrserver, working in dir. Nothing
// dispatches its events; the destructor frees those still queued.
class IdleCore {
public:
    IdleCore();
    ~IdleCore();
    IdleCore(const IdleCore&) = delete;
    IdleCore& operator=(const IdleCore&) = delete;

    TempDir dir;
    ScopedWorkingDir cwd;
    dvrcore core;
};

}  // namespace zotest
