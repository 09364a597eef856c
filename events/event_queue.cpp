// The cold operations of the event queue.
#include "events/event_queue.h"

#include <stdlib.h>

// One event at a time: taking the front allocates nothing, so the stop frees every
// event however short of memory the process is.
void CEventQueue::Discard()
{
    for (;;) {
        pthread_mutex_lock(&m_queueLock);
        if (m_eventQueue.empty()) {
            pthread_mutex_unlock(&m_queueLock);
            return;
        }
        const _EventParmsIn event = m_eventQueue.front();
        m_eventQueue.pop_front();
        pthread_mutex_unlock(&m_queueLock);
        m_queueBudget.Release(CQueueBudget::EventBytes(event.payloadSize));
        free(event.payload);
    }
}

size_t CEventQueue::Size()
{
    pthread_mutex_lock(&m_queueLock);
    const size_t n = m_eventQueue.size();
    pthread_mutex_unlock(&m_queueLock);
    return n;
}

std::vector<_EventParmsIn> CEventQueue::Snapshot()
{
    std::vector<_EventParmsIn> events;
    zo::CopyUnder(m_queueLock, [&] { events.assign(m_eventQueue.begin(), m_eventQueue.end()); });
    return events;
}

std::vector<_EventParmsIn> CEventQueue::TakeAll()
{
    std::vector<_EventParmsIn> events;
    zo::CopyUnder(m_queueLock, [&] {
        events.assign(m_eventQueue.begin(), m_eventQueue.end());
        m_eventQueue.clear();
    });
    for (const _EventParmsIn& event : events)
        m_queueBudget.Release(CQueueBudget::EventBytes(event.payloadSize));
    return events;
}
