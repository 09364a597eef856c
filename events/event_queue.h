// The event queue between admission and the dispatch thread: the queued records,
// the trigger that wakes dispatch and the bound on the bytes they hold.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/alloc_fault.h"
#include "base/assert.h"
#include "events/queue_budget.h"
#include "pt/mutex.h"
#include "pt/nap.h"
#include "pt/sync.h"
#include "zodvr/plugin.h"

// Events accepted and not yet dispatched, oldest first. A queued record that carries
// a payload owns the heap copy admission made of it. Admission reserves an event's
// bytes in Budget() before it copies the payload, since a refusal must cost no
// allocation. The dispatch thread gives them back in bulk once it has used up the
// events that held them, not once per event: the budget's counter is shared with
// every sender, and each touch of it from the other side is a cache miss.
//
// Senders append to an incoming list of fixed-size chunks; the dispatch thread takes
// that list whole when it has used up the batch it took before, so sender and
// dispatcher meet on the queue's lock once per batch, not once per event. Used chunks
// go back to a small pool, so a steady flow queues without allocating, and memory
// beyond the records held is one chunk per list and the pool.
//
// Thread safety: any thread pushes (Push, under m_queueLock). One thread drains, the
// dispatch thread (TakeFront, SealIfDrained); a drain runs from its first TakeFront
// to the one that answers null, and Discard and TakeAll run only while none is
// under way, since the record dispatch was handed lives in a chunk they free. The
// main thread starts and stops dispatch (StopDispatch, AllowDispatch, DrainAndSeal,
// Seal, Unseal); observers (Size, Snapshot) take both locks, m_batchLock first.
// Neither lock is held while a plugin is called or anything waits.
//
// Invariants: the records before m_next in m_cursor's chunk, and the chunks before
// it, have left the queue; m_next <= m_spanEnd <= the chunk's records; m_takenBytes
// and what the budget holds beyond the queued events stay below kGiveBackBytes and
// one event; once sealed, no Push is taken until Unseal.
//
// Ordering: a sender writes its record under m_queueLock and posts the trigger after
// it unlocks; the dispatch thread takes the incoming list under m_queueLock, so it
// sees every record of the list it takes. Within the chunk under way the dispatch
// thread alone moves m_next, so it takes records without a lock: a locked
// instruction per event would wait for every store the dispatch of the event before
// has left in flight. It alone writes m_batch, m_cursor and m_spanEnd while a drain
// runs (under m_batchLock, for the observers), so it reads them without the lock.
class CEventQueue {
public:
    CEventQueue() = default;
    // No thread is left to race: the analysis need not see the locks taken. A core
    // whose plugins' code stays mapped is never destroyed, so its trigger, kept by
    // the stop for them, goes only with the queue.
    ~CEventQueue() NO_THREAD_SAFETY_ANALYSIS
    {
        Clear();
        DeleteTrigger();
    }
    static constexpr std::chrono::nanoseconds kDenseSpin = std::chrono::microseconds(5);

    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    // The auto-reset trigger lives from the start of the core to its stop, so every
    // call of the plugins' callback between them finds it. One a stop kept for code
    // left mapped stays the trigger of the next start: that code may still post it.
    void CreateTrigger()
    {
        if (!m_pEventTrigger)
            m_pEventTrigger = new pt::trigger(true, false);
    }
    void DeleteTrigger()
    {
        delete m_pEventTrigger;
        m_pEventTrigger = nullptr;
    }
    bool HasTrigger() const { return m_pEventTrigger != nullptr; }
    // A post made while dispatch is busy is kept for its next wait. Dispatch spins
    // for the next post while they come closer than kDenseSpin: a sender of large
    // payloads then never makes the system call that wakes it.
    void Post() { m_pEventTrigger->post(); }
    // The dispatch thread's wait for work.
    void Wait()
    {
        if (m_gather.count() == 0)
            m_pEventTrigger->wait(kDenseSpin);
        else
            WaitGathering();
    }
    // Gathering, off at zero: while events come, the dispatch thread naps until
    // gather has passed since it last woke, instead of sleeping on the trigger, and
    // takes what came meanwhile as one batch. A sender that finds nobody asleep on
    // the trigger makes no system call, so a steady flow costs each side one timed
    // sleep per interval rather than a wake-up per event, and every event waits up
    // to gather longer. A nap that found nothing puts the thread back on the
    // trigger, so an idle service sleeps until an event comes. Set before the
    // dispatch thread starts.
    void SetGather(std::chrono::microseconds gather) EXCLUDES(m_queueLock)
    {
        m_gather = gather;
        pt::lock_guard hold(m_queueLock);
        m_bGathering = gather.count() != 0;
    }

    CQueueBudget& Budget() { return m_queueBudget; }
    const CQueueBudget& Budget() const { return m_queueBudget; }

    // Appends a copy of in that carries payload and payloadSize instead of in's, its
    // bytes reserved by admission; false, with nothing queued, when the queue could
    // not grow. The record is written once, straight into the chunk.
    bool Push(const _EventParmsIn& in, void* payload, uint32_t payloadSize) EXCLUDES(m_queueLock)
    {
        pt::lock_guard hold(m_queueLock);
        if (m_bSealed)
            return false;
        if (!m_incoming.tail || m_incoming.tail->count == Chunk::kRecords) {
            Chunk* chunk = m_spare;
            if (chunk)
                m_spare = chunk->next, --m_spareCount;
            else if (!(chunk = NewChunk()))
                return false;
            m_incoming.Append(chunk);
        }
        _EventParmsIn& record = m_incoming.tail->records[m_incoming.tail->count++];
        record = in;
        record.payload = payload;
        record.payloadSize = payloadSize;
        ++m_incoming.size;
        ++m_pushed;
        if (m_bGathering)
            AskForNextRecord();
        return true;
    }
    // Takes the oldest event, in place: the record stays valid until the next call,
    // since senders only write the chunks of the incoming list and a chunk of the
    // batch is reused only once the batch is used up. Null when none is queued or a
    // stop of dispatch was asked for; the bytes of the events taken before are then
    // all given back, so an idle queue holds none. The dispatch thread's (see above).
    // Inline in the drain's loop, whatever its size: a call per event would cost more
    // than the body.
    __attribute__((always_inline)) const _EventParmsIn* TakeFront()
    {
        // The events taken before this call have been dispatched.
        if (m_takenBytes >= kGiveBackBytes)
            GiveBackTaken();
        // A stop ends the drain after the current event: senders that go on at full
        // speed would otherwise keep the queue from ever running empty.
        if (m_bStopDispatch.load(std::memory_order_relaxed)) {
            EndDrain();
            return nullptr;
        }
        const size_t next = m_next.load(std::memory_order_relaxed);
        const size_t spanEnd = DrainerSpanEnd();
        if (next >= spanEnd) {
            ZO_CHECK(next == spanEnd);  // the span stays within its chunk
            return TakeNextChunk();
        }
        m_next.store(next + 1, std::memory_order_relaxed);
        if (!m_bDraining.load(std::memory_order_relaxed))
            m_bDraining.store(true, std::memory_order_relaxed);
        const _EventParmsIn* event = &DrainerCursor()->records[next];
        m_takenBytes += CQueueBudget::EventBytes(event->payloadSize);
        if (m_gather.count() != 0)
            AskAhead(next + 1, spanEnd);
        return event;
    }
    // The bytes of dispatched events the dispatch thread gathers before it gives them
    // back: what the budget holds beyond the queued events stays below this and one
    // event, and a flow of small events touches the shared counter once per hundreds.
    static constexpr size_t kGiveBackBytes = 64 * 1024;

    // Frees every event still queued, oldest first, with its payload copy; they are
    // never dispatched. Like TakeAll, only while no drain is under way: the record
    // the dispatch thread was handed lives in a chunk this frees. onEach sees each
    // record before it goes, under the queue's locks: it must not throw or block.
    void Discard() EXCLUDES(m_batchLock, m_queueLock);
    template <class OnEach> void Discard(OnEach onEach) EXCLUDES(m_batchLock, m_queueLock);

    // The stop of the dispatch thread ends the drain under way and every later one
    // at once; the start of the core allows them again.
    void StopDispatch()
    {
        m_bStopDispatch = true;
        m_nap.wake();
    }
    void AllowDispatch() { m_bStopDispatch = false; }

    // The stop's drain. Once the stop has closed the budget no new event comes, and
    // the dispatch thread runs the queue empty; the first time it finds it empty it
    // seals it, and a Push after the seal is refused. So every event pushed before
    // the seal is delivered, and one pushed after it is refused, never dropped.
    //
    // The main thread: asks for the seal and waits for it at most timeoutMs
    // milliseconds (negative: without limit); false when it did not come in time,
    // or at once when dispatch was told to stop.
    bool DrainAndSeal(int timeoutMs);
    // The dispatch thread, each time it has run the queue empty: one relaxed load
    // unless a drain was asked for.
    void SealIfDrained()
    {
        if (m_bDrainAsked.load(std::memory_order_relaxed))
            SealIfEmpty();
    }
    // Seals the queue whatever it holds: for a stop whose drain cannot run or ran
    // out of time.
    void Seal() EXCLUDES(m_queueLock);
    // Opens the queue at the start of the core.
    void Unseal() EXCLUDES(m_queueLock);

    size_t Size() EXCLUDES(m_batchLock, m_queueLock);
    bool Empty() { return Size() == 0; }
    // For the counters: events queued since the core was made; the most events, and
    // bytes, dispatch found waiting when it took a batch.
    uint64_t Pushed() EXCLUDES(m_queueLock);
    uint64_t PeakEvents() const { return m_peakEvents.load(std::memory_order_relaxed); }
    uint64_t PeakBytes() const { return m_peakBytes.load(std::memory_order_relaxed); }
    // For tests and tools: copies of the queued records in order, payload pointers
    // as queued. A copy that cannot be allocated throws std::bad_alloc with the lock
    // left free and the queue unchanged.
    std::vector<_EventParmsIn> Snapshot() EXCLUDES(m_batchLock, m_queueLock);
    // For tests and tools: takes every queued record in order, giving back their
    // bytes; the caller owns their payload copies. Throws as Snapshot does.
    std::vector<_EventParmsIn> TakeAll() EXCLUDES(m_batchLock, m_queueLock);

private:
    // Frees the record's payload and gives back its bytes; Discard's, for the
    // records it frees under both locks.
    void Drop(const _EventParmsIn& event)
    {
        m_queueBudget.Release(CQueueBudget::EventBytes(event.payloadSize));
        free(event.payload);
    }

    struct Chunk {
        // As many records as fill 48 KiB, one of the allocator's size classes: a
        // chunk just over it would take the next class and leave 8 KiB of it unused.
        static const size_t kRecords = (48 * 1024 - 2 * sizeof(void*)) / sizeof(_EventParmsIn);
        Chunk* next;
        size_t count;  // records written
        _EventParmsIn records[kRecords];
    };
    static_assert(sizeof(Chunk) <= 48 * 1024, "a chunk fills its size class");
    // Chunks in order; size counts the records not yet taken.
    struct List {
        Chunk* head = nullptr;
        Chunk* tail = nullptr;
        size_t size = 0;
        void Append(Chunk* chunk)
        {
            chunk->next = nullptr;
            chunk->count = 0;
            (tail ? tail->next : head) = chunk;
            tail = chunk;
        }
    };
    // Chunks kept for reuse beyond the ones in use: a steady flow needs two or three.
    static const size_t kSpareChunks = 8;

    // Push, while gathering: the next record's lines were last read by the dispatch
    // thread, in the chunk's earlier use; asked for now, the next send's writes find
    // them owned, and the unlock or the lock after its copy need not wait for them.
    // Without gathering the dispatch thread takes the chunk at once, and the next
    // send starts another.
    void AskForNextRecord() REQUIRES(m_queueLock) __attribute__((noinline));
    // A new chunk; null when it could not be allocated.
    static Chunk* NewChunk();
    // TakeFront at the end of the chunk under way: moves on to the next chunk of the
    // batch, or to a new batch, and takes its first record. Takes m_batchLock.
    const _EventParmsIn* TakeNextChunk() EXCLUDES(m_batchLock, m_queueLock);
    // Gives the used-up batch's chunks to the pool and takes m_incoming as the batch.
    void Refill() REQUIRES(m_batchLock) EXCLUDES(m_queueLock);
    // Wait with gathering on. A stop, or the stop's drain, is never kept waiting
    // out a nap: both wake it.
    void WaitGathering();
    // A dispatch thread that keeps up with a dense stream would take each record
    // just after its sender wrote it, and the two would trade the queue's lock, its
    // list and the chunk's cache lines at every event: across processors that cost
    // the sender several times its copy of a 4 KiB payload. So when the last two
    // refills both found events, the last fewer than kFewRecords, the next waits
    // kGather first, and the senders meanwhile fill their chunk undisturbed. Sparse
    // events never wait: the refill after a sleep's first one finds none. Nor does a
    // gathering dispatch thread: after each nap's batch the refill finds the few
    // events that came during it, and waiting for more cost a spin per nap.
    static const size_t kFewRecords = 16;
    static constexpr std::chrono::nanoseconds kGather = std::chrono::microseconds(2);
    // The drain under way has ended: what it took is given back.
    void EndDrain()
    {
        GiveBackTaken();
        if (m_bDraining.load(std::memory_order_relaxed))
            m_bDraining.store(false, std::memory_order_relaxed);
    }
    // A record and its payload were written by a sender, most often on another
    // processor: while the event before is dispatched, the drain asks for the
    // payload of the next record (whose lines it asked for one event earlier) and for
    // the lines of the record after it. Within the chunk under way only, and only
    // while gathering, whose batches are long. Out of line, as AskForNextRecord is,
    // so that the service without gathering inlines what it did.
    void AskAhead(size_t coming, size_t spanEnd) const __attribute__((noinline));
    // The payload bytes asked for ahead: what receivers of small events read.
    static const size_t kAskedPayload = 256;
    // The dispatch thread's reads of what only it writes while it drains (see above).
    size_t DrainerSpanEnd() const NO_THREAD_SAFETY_ANALYSIS { return m_spanEnd; }
    const Chunk* DrainerCursor() const NO_THREAD_SAFETY_ANALYSIS { return m_cursor; }
    size_t DrainerBatchSize() const NO_THREAD_SAFETY_ANALYSIS { return m_batch.size; }
    // Gives back the bytes of the events taken so far. The dispatch thread's, or
    // Discard's and TakeAll's while no drain is under way.
    void GiveBackTaken()
    {
        if (m_takenBytes != 0) {
            m_queueBudget.Release(m_takenBytes);
            m_takenBytes = 0;
        }
    }
    // Calls visit on every record not yet taken, oldest first.
    template <class Visit> void ForEachRecord(Visit visit) const REQUIRES(m_batchLock, m_queueLock)
    {
        size_t from = m_next.load(std::memory_order_relaxed);
        for (const Chunk* chunk = BatchLeft() ? m_cursor : nullptr; chunk; chunk = chunk->next, from = 0)
            for (size_t i = from; i < chunk->count; ++i)
                visit(chunk->records[i]);
        for (const Chunk* chunk = m_incoming.head; chunk; chunk = chunk->next)
            for (size_t i = 0; i < chunk->count; ++i)
                visit(chunk->records[i]);
    }
    // The batch's records not yet taken.
    size_t BatchLeft() const REQUIRES(m_batchLock) { return m_batch.size + (m_spanEnd - m_next.load(std::memory_order_relaxed)); }
    // Every record not yet taken, oldest first.
    std::vector<_EventParmsIn> Records() const REQUIRES(m_batchLock, m_queueLock);
    // Frees every chunk of both lists and the pool.
    void Clear() REQUIRES(m_batchLock, m_queueLock);
    // SealIfDrained's work once a drain was asked for.
    void SealIfEmpty() EXCLUDES(m_batchLock, m_queueLock);

    // The dispatch thread's side and the senders' side each have cache lines of
    // their own, so that taking one event does not pull in the line a send writes.
    alignas(64) pt::mutex m_batchLock ACQUIRED_BEFORE(m_queueLock);
    // The older events, taken from m_incoming at once; m_batch.size counts the
    // records of the chunks not yet under way.
    List m_batch GUARDED_BY(m_batchLock);
    Chunk* m_cursor GUARDED_BY(m_batchLock) = nullptr;
    // The end of the records of m_cursor's chunk, which m_next moves up to.
    size_t m_spanEnd GUARDED_BY(m_batchLock) = 0;
    std::atomic<size_t> m_next{0};
    // The dispatch thread's: the bytes of the events taken, not yet given back.
    size_t m_takenBytes = 0;
    // The dispatch thread's: the records the last refill took, and whether the next waits.
    size_t m_lastTook = 0;
    bool m_bGather = false;
    // Gathering (see SetGather); the rest the dispatch thread's: whether a refill
    // found events since its last wait, and when that wait ended.
    std::chrono::nanoseconds m_gather{0};
    bool m_bFoundEvents = false;
    std::chrono::steady_clock::time_point m_wokeAt;
    pt::nap m_nap;
    // Written by the dispatch thread at each refill, read by the counters.
    std::atomic<uint64_t> m_peakEvents{0};
    std::atomic<uint64_t> m_peakBytes{0};
    // The drain under way ends after its current event; lock-free.
    std::atomic<bool> m_bStopDispatch{false};
    // Written by the dispatch thread as a drain starts and ends, read by Discard and
    // TakeAll to check that none is under way.
    std::atomic<bool> m_bDraining{false};
    alignas(64) pt::mutex m_queueLock;
    List m_incoming GUARDED_BY(m_queueLock);  // the newer events, in the order they came
    Chunk* m_spare GUARDED_BY(m_queueLock) = nullptr;  // the pool, linked through next
    size_t m_spareCount GUARDED_BY(m_queueLock) = 0;
    // No Push is taken any more (see DrainAndSeal).
    bool m_bSealed GUARDED_BY(m_queueLock) = false;
    bool m_bGathering GUARDED_BY(m_queueLock) = false;  // SetGather's, for the senders' side
    uint64_t m_pushed GUARDED_BY(m_queueLock) = 0;  // every record appended
    // Set by DrainAndSeal, cleared by Unseal.
    std::atomic<bool> m_bDrainAsked{false};
    // The drain's handshake: the dispatch thread takes m_drainLock after it has
    // sealed, so that the main thread's wait cannot miss the news.
    std::mutex m_drainLock;
    std::condition_variable m_drained;
    bool m_bSealedNews = false;  // m_drainLock: the seal has come
    // Set and cleared by the core's start and stop only.
    pt::trigger* m_pEventTrigger = nullptr;
    // The bytes the queued events hold, against a share of the process memory limit set
    // at start; lock-free.
    alignas(64) CQueueBudget m_queueBudget;
};

template <class OnEach> void CEventQueue::Discard(OnEach onEach)
{
    ZO_CHECK(!m_bDraining.load(std::memory_order_relaxed));  // no drain under way
    pt::lock_guard holdBatch(m_batchLock);
    pt::lock_guard holdQueue(m_queueLock);
    GiveBackTaken();
    ForEachRecord([this, &onEach](const _EventParmsIn& event) {
        onEach(event);
        Drop(event);
    });
    Clear();
}
