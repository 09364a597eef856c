// The bound on the memory held by queued events, and the operator's view of
// overload episodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "zodvr/plugin.h"

// Counts the bytes of the events waiting in the queue (their records and payload
// copies) against a bound. Admission reserves an event's bytes before it copies the
// payload and gives them back when the event is not queued after all; dispatch gives
// them back, many events' at once, when it has used up the events. A reservation that
// would pass the bound is refused and counted. Reserving and releasing take no lock.
//
// The stop closes the budget first: from then on every reservation is refused, so
// that what was accepted before can all be delivered, and those refusals are counted
// apart from the ones of a full queue.
class CQueueBudget {
public:
    CQueueBudget() = default;
    CQueueBudget(const CQueueBudget&) = delete;
    CQueueBudget& operator=(const CQueueBudget&) = delete;

    // The share of the process memory limit that queued events may hold.
    static size_t BoundFor(uint32_t memoryLimit) { return memoryLimit / 4; }

    // What one queued event holds: its record and its payload copy. Saturates, so
    // that a payload larger than the address space is simply too large.
    static size_t EventBytes(uint32_t payloadSize)
    {
        const size_t payload = payloadSize;  // wider than 32 bits only in the x86_64 build
        return payload > SIZE_MAX - sizeof(_EventParmsIn) ? SIZE_MAX : sizeof(_EventParmsIn) + payload;
    }

    // Set before events flow, and opens the budget; a lower bound than what is held
    // refuses until it drains.
    void SetBound(size_t bytes)
    {
        m_bound.store(bytes, std::memory_order_relaxed);
        m_closed.store(false, std::memory_order_relaxed);
    }
    // The bound of an open budget; 0 once closed.
    size_t Bound() const { return m_bound.load(std::memory_order_relaxed); }
    size_t Held() const { return m_held.load(std::memory_order_relaxed); }
    // Refusals of a full queue; those of a closed budget are StopRefusals.
    uint64_t Refusals() const { return m_refusals.load(std::memory_order_relaxed); }
    uint64_t StopRefusals() const { return m_stopRefusals.load(std::memory_order_relaxed); }

    // Takes bytes for one event; false, counted as a refusal, when they would pass the
    // bound or the budget is closed.
    bool Reserve(size_t bytes);
    void Release(size_t bytes) { m_held.fetch_sub(bytes, std::memory_order_relaxed); }

    // The start of the stop: every later reservation is refused. A bound of 0 does it
    // with no test on the reservation's path; the flag only tells the refusals apart.
    void Close()
    {
        m_closed.store(true, std::memory_order_relaxed);
        m_bound.store(0, std::memory_order_relaxed);
    }
    bool Closed() const { return m_closed.load(std::memory_order_relaxed); }
    // Counts an event refused because the stop had begun, past its reservation.
    void CountStopRefusal() { m_stopRefusals.fetch_add(1, std::memory_order_relaxed); }

    // Called by the scheduler on each wake-up: an overload episode starts with the
    // first refusal (one warning) and ends after a full minute without one (one
    // message with the number refused), as a low-memory episode does.
    void Watch(long now);
    // Called by the scheduler when an episode has been quiet for a minute.
    void Finish();
    // Called by the stop once no plugin is loaded: closes an episode still open with
    // its own line, and says how many events the stop refused.
    void FinishAtStop();

private:
    std::atomic<size_t> m_bound{SIZE_MAX};
    std::atomic<size_t> m_held{0};
    // Refused senders write these at full speed: on a line of their own, so that
    // they slow neither the senders still accepted nor dispatch giving bytes back.
    alignas(64) std::atomic<uint64_t> m_refusals{0};
    std::atomic<uint64_t> m_stopRefusals{0};
    std::atomic<bool> m_closed{false};

    // The episode: scheduler thread only, then the stop once the scheduler has ended.
    uint64_t m_reportedStopRefusals = 0;  // the stop's refusals said at earlier stops
    bool m_bOverloaded = false;
    long m_lastRefusalTime = 0;
    uint64_t m_seenRefusals = 0;     // refusals counted when last watched
    uint64_t m_episodeStart = 0;     // refusals counted before the episode began
};
