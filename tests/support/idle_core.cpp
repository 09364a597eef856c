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
    pthread_mutex_lock(&core.m_queueLock);
    for (const _EventParmsIn& e : core.m_eventQueue) {
        QueuedEvent q;
        q.sourceId = e.sourceId;
        q.flags = e.flags;
        q.type = e.type;
        if (e.payload)
            q.payload.assign(static_cast<const char*>(e.payload), e.payloadSize);
        free(e.payload);
        core.m_queueBudget.Release(CQueueBudget::EventBytes(e.payloadSize));
        events.push_back(q);
    }
    core.m_eventQueue.clear();
    pthread_mutex_unlock(&core.m_queueLock);
    return events;
}

IdleCore::IdleCore() : cwd(dir.path()), core(wxFileName(dir / "zodvrserver"))
{
    core.m_pEventTrigger = new pt::trigger(true, false);
}

IdleCore::~IdleCore()
{
    TakeQueuedEvents(core);
    delete core.m_pEventTrigger;
    core.m_pEventTrigger = nullptr;
}

}  // namespace zotest
