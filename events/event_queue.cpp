// The event queue's operations kept out of line: the cold ones, and the asks ahead
// of a gathering queue.
#include "events/event_queue.h"

#include <stdlib.h>

#include <chrono>

#include "events/prefetch.h"

// Walks the chunks in place and allocates nothing, so the stop frees every event
// however short of memory the process is.
void CEventQueue::Discard()
{
    Discard([](const _EventParmsIn&) {});
}

bool CEventQueue::DrainAndSeal(int timeoutMs)
{
    // A dispatch told to stop takes nothing more.
    if (m_bStopDispatch.load(std::memory_order_relaxed))
        return false;
    m_bDrainAsked.store(true, std::memory_order_relaxed);
    // A dispatch thread asleep on an empty queue, or napping, looks at once.
    Post();
    m_nap.wake();
    std::unique_lock<std::mutex> lock(m_drainLock);
    const auto sealed = [this] { return m_bSealedNews; };
    if (timeoutMs < 0) {
        m_drained.wait(lock, sealed);
        return true;
    }
    return m_drained.wait_for(lock, std::chrono::milliseconds(timeoutMs), sealed);
}

void CEventQueue::SealIfEmpty()
{
    bool sealedNow;
    {
        pt::lock_guard holdBatch(m_batchLock);
        pt::lock_guard holdQueue(m_queueLock);
        // A sender may have pushed since the drain found the queue empty; its post
        // brings the dispatch thread back for it.
        const bool empty = BatchLeft() == 0 && m_incoming.size == 0;
        sealedNow = empty && !m_bSealed;
        if (empty)
            m_bSealed = true;
    }
    if (sealedNow) {
        std::lock_guard<std::mutex> lock(m_drainLock);
        m_bSealedNews = true;
        m_drained.notify_all();
    }
}

void CEventQueue::Seal()
{
    pt::lock_guard hold(m_queueLock);
    m_bSealed = true;
}

void CEventQueue::Unseal()
{
    {
        pt::lock_guard hold(m_queueLock);
        m_bSealed = false;
    }
    m_bDrainAsked.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m_drainLock);
    m_bSealedNews = false;
}

void CEventQueue::AskForNextRecord()
{
    if (m_incoming.tail->count != Chunk::kRecords)
        zo::PrefetchRangeForWrite(&m_incoming.tail->records[m_incoming.tail->count], sizeof(_EventParmsIn));
}

void CEventQueue::AskAhead(size_t coming, size_t spanEnd) const
{
    if (coming >= spanEnd)
        return;
    const _EventParmsIn& record = DrainerCursor()->records[coming];
    if (record.payload && record.payloadSize != 0)
        zo::PrefetchRangeForRead(record.payload, record.payloadSize < kAskedPayload ? record.payloadSize : kAskedPayload);
    if (coming + 1 < spanEnd)
        zo::PrefetchRangeForRead(&record + 1, sizeof(_EventParmsIn));
}

CEventQueue::Chunk* CEventQueue::NewChunk()
{
    // Push calls this holding m_queueLock and unlocks it by hand, so an exception passing through
    // would leave the queue locked.
    try {
        return zo::FaultAllocator<Chunk>().allocate(1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CEventQueue::WaitGathering()
{
    typedef std::chrono::steady_clock Clock;
    const bool found = m_bFoundEvents;
    m_bFoundEvents = false;
    // A stop that comes after these looks wakes the nap.
    if (found && !m_bStopDispatch.load() && !m_bDrainAsked.load())
        m_nap.sleep_for(m_wokeAt + m_gather - Clock::now());
    else
        m_pEventTrigger->wait(kDenseSpin);
    m_wokeAt = Clock::now();
}

const _EventParmsIn* CEventQueue::TakeNextChunk()
{
    const _EventParmsIn* event = nullptr;
    if (DrainerBatchSize() == 0 && m_bGather) {
        // Touches nothing a sender writes meanwhile.
        typedef std::chrono::steady_clock Clock;
        const Clock::time_point until = Clock::now() + kGather;
        while (Clock::now() < until) {
            for (int i = 0; i < 8; ++i)
                __builtin_ia32_pause();
        }
    }
    {
        pt::lock_guard hold(m_batchLock);
        if (m_batch.size == 0)
            Refill();
        if (m_batch.size != 0) {
            if (m_spanEnd != 0)
                m_cursor = m_cursor->next;
            m_spanEnd = m_cursor->count;
            ZO_CHECK(m_spanEnd != 0 && m_spanEnd <= Chunk::kRecords && m_spanEnd <= m_batch.size);
            m_batch.size -= m_spanEnd;
            m_next.store(1, std::memory_order_relaxed);
            event = &m_cursor->records[0];
            m_takenBytes += CQueueBudget::EventBytes(event->payloadSize);
        }
    }
    if (!event) {
        EndDrain();
        return nullptr;
    }
    if (!m_bDraining.load(std::memory_order_relaxed))
        m_bDraining.store(true, std::memory_order_relaxed);
    return event;
}

void CEventQueue::Refill()
{
    // Once the batch is used up, every chunk of it is, and so are its events.
    GiveBackTaken();
    Chunk* used = m_batch.head;
    pt::lock_guard hold(m_queueLock);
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
    const size_t took = m_batch.size;
    if (took > m_peakEvents.load(std::memory_order_relaxed))
        m_peakEvents.store(took, std::memory_order_relaxed);
    // The bytes the budget holds now are the batch's, and those being reserved.
    const uint64_t held = m_queueBudget.Held();
    if (held > m_peakBytes.load(std::memory_order_relaxed))
        m_peakBytes.store(held, std::memory_order_relaxed);
    // A drain after a nap takes what came during it at once: the next nap gathers anyway.
    m_bGather = m_gather.count() == 0 && took != 0 && took < kFewRecords && m_lastTook != 0;
    if (took != 0)
        m_bFoundEvents = true;
    m_lastTook = took;
    // The first chunk is not under way yet: TakeNextChunk starts it.
    m_cursor = m_batch.head;
    m_spanEnd = 0;
    m_next.store(0, std::memory_order_relaxed);
}

std::vector<_EventParmsIn> CEventQueue::Records() const
{
    std::vector<_EventParmsIn> events;
    // Reserving the exact count puts a failed allocation before any copy, and in TakeAll before
    // anything is cleared.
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
    pt::lock_guard holdBatch(m_batchLock);
    pt::lock_guard holdQueue(m_queueLock);
    return BatchLeft() + m_incoming.size;
}

uint64_t CEventQueue::Pushed()
{
    pt::lock_guard hold(m_queueLock);
    return m_pushed;
}

std::vector<_EventParmsIn> CEventQueue::Snapshot()
{
    pt::lock_guard holdBatch(m_batchLock);
    pt::lock_guard holdQueue(m_queueLock);
    zo::CAllocFault::Check();
    return Records();
}

std::vector<_EventParmsIn> CEventQueue::TakeAll()
{
    ZO_CHECK(!m_bDraining.load(std::memory_order_relaxed));  // no drain under way
    std::vector<_EventParmsIn> events;
    {
        pt::lock_guard holdBatch(m_batchLock);
        pt::lock_guard holdQueue(m_queueLock);
        zo::CAllocFault::Check();
        events = Records();
        GiveBackTaken();
        Clear();
    }
    for (const _EventParmsIn& event : events)
        m_queueBudget.Release(CQueueBudget::EventBytes(event.payloadSize));
    return events;
}
