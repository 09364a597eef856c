// The cold operations of the event queue.
#include "events/event_queue.h"

#include <stdlib.h>

void CEventQueue::Discard()
{
    for (const _EventParmsIn& event : TakeAll())
        free(event.payload);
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
    pthread_mutex_lock(&m_queueLock);
    std::vector<_EventParmsIn> events(m_eventQueue.begin(), m_eventQueue.end());
    pthread_mutex_unlock(&m_queueLock);
    return events;
}

std::vector<_EventParmsIn> CEventQueue::TakeAll()
{
    pthread_mutex_lock(&m_queueLock);
    std::vector<_EventParmsIn> events(m_eventQueue.begin(), m_eventQueue.end());
    m_eventQueue.clear();
    pthread_mutex_unlock(&m_queueLock);
    for (const _EventParmsIn& event : events)
        m_queueBudget.Release(CQueueBudget::EventBytes(event.payloadSize));
    return events;
}
