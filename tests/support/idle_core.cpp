/*
 * Builds a core inside a temporary directory and lets a test read what it has queued. The members
 * are built in the order directory, working directory, core, and go in reverse, so the old working
 * directory is back before the temporary one is removed.
 */
#include "support/idle_core.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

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

std::vector<QueuedEvent> TakeQueuedEvents(dvrcore& core)
{
    std::vector<QueuedEvent> events;
    for (const _EventParmsIn& e : core.m_eventQueue.TakeAll()) {
        QueuedEvent q;
        q.sourceId = e.sourceId;
        q.flags = e.flags;
        q.type = e.type;
        if (e.payload)
            q.payload.assign(static_cast<const char*>(e.payload), e.payloadSize);
        // The taken record owns its payload, so it is freed here once the bytes are copied.
        free(e.payload);
        events.push_back(q);
    }
    return events;
}

IdleCore::IdleCore() : cwd(dir.path()), core(wxFileName(dir / "zodvrserver"))
{
    core.m_eventQueue.CreateTrigger();
}

IdleCore::~IdleCore()
{
    TakeQueuedEvents(core);
    core.m_eventQueue.DeleteTrigger();
}

}  // namespace zotest
