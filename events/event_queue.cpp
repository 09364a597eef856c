// The cold operations of the event queue.
#include "events/event_queue.h"

#include <stdlib.h>

#include <chrono>

// Walks the chunks in place and allocates nothing, so the stop frees every event
// however short of memory the process is.
void CEventQueue::Discard()
{
    pthread_mutex_lock(&m_batchLock);
    pthread_mutex_lock(&m_queueLock);
    GiveBackTaken();
    ForEachRecord([this](const _EventParmsIn& event) {
        m_queueBudget.Release(CQueueBudget::EventBytes(event.payloadSize));
        free(event.payload);
    });
    Clear();
    pthread_mutex_unlock(&m_queueLock);
    pthread_mutex_unlock(&m_batchLock);
}

CEventQueue::Chunk* CEventQueue::NewChunk()
{
    try {
        return zo::FaultAllocator<Chunk>().allocate(1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const _EventParmsIn* CEventQueue::TakeNextChunk()
{
    const _EventParmsIn* event = nullptr;
    if (m_batch.size == 0 && m_bGather) {
        // Touches nothing a sender writes meanwhile.
        typedef std::chrono::steady_clock Clock;
        const Clock::time_point until = Clock::now() + kGather;
        while (Clock::now() < until) {
            for (int i = 0; i < 8; ++i)
                __builtin_ia32_pause();
        }
    }
    pthread_mutex_lock(&m_batchLock);
    if (m_batch.size == 0)
        Refill();
    if (m_batch.size != 0) {
        if (m_spanEnd != 0)
            m_cursor = m_cursor->next;
        m_spanEnd = m_cursor->count;
        m_batch.size -= m_spanEnd;
        m_next.store(1, std::memory_order_relaxed);
        event = &m_cursor->records[0];
        m_takenBytes += CQueueBudget::EventBytes(event->payloadSize);
    }
    pthread_mutex_unlock(&m_batchLock);
    if (!event)
        GiveBackTaken();
    return event;
}

void CEventQueue::Refill()
{
    // Once the batch is used up, every chunk of it is, and so are its events.
    GiveBackTaken();
    Chunk* used = m_batch.head;
    pthread_mutex_lock(&m_queueLock);
    while (used) {
        Chunk* const next = used->next;
        if (m_spareCount < kSpareChunks) {
            used->next = m_spare;
            m_spare = used;
            ++m_spareCount;
        } else {
            zo::FaultAllocator<Chunk>().deallocate(used, 1);
        }
        used = next;
    }
    m_batch = m_incoming;
    m_incoming = List();
    pthread_mutex_unlock(&m_queueLock);
    const size_t took = m_batch.size;
    m_bGather = took != 0 && took < kFewRecords && m_lastTook != 0;
    m_lastTook = took;
    // The first chunk is not under way yet: TakeNextChunk starts it.
    m_cursor = m_batch.head;
    m_spanEnd = 0;
    m_next.store(0, std::memory_order_relaxed);
}

std::vector<_EventParmsIn> CEventQueue::Records() const
{
    std::vector<_EventParmsIn> events;
    events.reserve(BatchLeft() + m_incoming.size);
    ForEachRecord([&events](const _EventParmsIn& event) { events.push_back(event); });
    return events;
}

void CEventQueue::Clear()
{
    for (Chunk* chunk : {m_batch.head, m_incoming.head, m_spare}) {
        while (chunk) {
            Chunk* const next = chunk->next;
            zo::FaultAllocator<Chunk>().deallocate(chunk, 1);
            chunk = next;
        }
    }
    m_batch = List();
    m_incoming = List();
    m_spare = nullptr;
    m_spareCount = 0;
    m_cursor = nullptr;
    m_spanEnd = 0;
    m_next.store(0, std::memory_order_relaxed);
    m_lastTook = 0;
    m_bGather = false;
}

size_t CEventQueue::Size()
{
    pthread_mutex_lock(&m_batchLock);
    pthread_mutex_lock(&m_queueLock);
    const size_t n = BatchLeft() + m_incoming.size;
    pthread_mutex_unlock(&m_queueLock);
    pthread_mutex_unlock(&m_batchLock);
    return n;
}

std::vector<_EventParmsIn> CEventQueue::Snapshot()
{
    std::vector<_EventParmsIn> events;
    zo::CopyUnder(m_batchLock, [&] { zo::CopyUnder(m_queueLock, [&] { events = Records(); }); });
    return events;
}

std::vector<_EventParmsIn> CEventQueue::TakeAll()
{
    std::vector<_EventParmsIn> events;
    zo::CopyUnder(m_batchLock, [&] {
        zo::CopyUnder(m_queueLock, [&] {
            events = Records();
            GiveBackTaken();
            Clear();
        });
    });
    for (const _EventParmsIn& event : events)
        m_queueBudget.Release(CQueueBudget::EventBytes(event.payloadSize));
    return events;
}
