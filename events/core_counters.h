// The counters the event bus keeps for the counters segment, beside those its parts
// keep themselves (the queue's admitted and peak counts, the budget's refusals).
//
// Threads: dispatch alone writes the dispatch slots. It counts in plain 32-bit words
// of its own and adds what they gained to the slot's atomics at the end of each drain
// and at each timed event within one: on 32-bit x86 a 64-bit atomic store goes
// through the x87 unit, which per event cost a fifth of the throughput, and a 64-bit
// word costs two registers in a loop that has few. A call a receiver is given costs
// no counting at all: dispatch counts the events each receiver was offered once per
// flush, and the offers it passed by (no entry point, no matching mask, a reference
// that could not be prepared) where it passes them. Sender
// threads add to the refusal counters, on the refusal path only, where they meet
// the budget's own counter of the same refusals anyway; the scheduler reads them all
// and alone writes the throttling counters. The source map gives each sender id its
// row the first time any thread meets it (a plugin sends from Load on, before the
// core knows its id): a slot's key is claimed with one compare-and-swap, its row
// stored after, and a reader that finds the key waits for the row.
//
// Sampling: every Write and IOCTL call of one event in about kSampleEvery is timed
// with two readings of the monotonic clock; the gaps between timed events are drawn
// at random between half and one and a half kSampleEvery, so that no periodic
// pattern of events (two streams in turn, a message every 1024 events) keeps a
// plugin's calls out of the sample. Busy time is estimated from the timed calls and
// the call count. The slowest call and when it ended are those of the timed calls.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "base/stat_layout.h"
#include "zodvr/plugin.h"

// The hot paths' counting compiles out with -DZO_WITH_COUNTERS=0 (the cost yardstick).
#ifndef ZO_WITH_COUNTERS
#define ZO_WITH_COUNTERS 1
#endif

class CCoreCounters {
public:
    // Row 0 is the core's own; rows 1.. the senders and receivers in the order they
    // were first met. One past the rows is counted in the slot after them, which no
    // row shows.
    static const uint32_t kSlots = zo::stat::kMaxRows + 1;
    static const uint32_t kOverflow = zo::stat::kMaxRows;
    // Two clock readings cost about 40 ns, and a timed event flushes every row: the
    // calls of one event in 1024 keep that below 0.1 ns a call, where a delivery takes
    // some 20 ns (at 256 it was a percent of a flood's throughput).
    static const uint32_t kSampleEvery = 1024;
    CCoreCounters() = default;
    CCoreCounters(const CCoreCounters&) = delete;
    CCoreCounters& operator=(const CCoreCounters&) = delete;

    // The row of a sender or receiver id, given it at the first call for it;
    // kOverflow once the rows are used up, and for id 0, a request to the core
    // (a halt), which is no sender's. Any thread.
    uint32_t SlotOf(uint32_t id)
    {
        if (id == CORE_ID)
            return 0;
        if (id == 0)
            return kOverflow;
        for (uint32_t h = Hash(id);; h = (h + 1) % kHashSize) {
            const uint32_t key = m_keys[h].load(std::memory_order_acquire);
            if (key == id)
                return RowAt(h);
            if (key == 0)
                return Claim(h, id);
        }
    }
    // Rows given so far, the core's included, and the id of each.
    uint32_t Rows() const { return m_nextRow.load(std::memory_order_acquire); }
    uint32_t IdOf(uint32_t row) const { return m_rowIds[row].load(std::memory_order_acquire); }

    // Sender threads: an event refused with result. Of the -1 refusals, the queue's
    // budget counts those of a full queue and of the stop; the others found no memory.
    void Refused(int32_t result, uint32_t sourceId);
    // Sender threads: a read thread started for a request, or refused by the system.
    void ReadThread(bool started) { (started ? m_readStarted : m_readRefused).fetch_add(1, std::memory_order_relaxed); }
    // Scheduler: a low-memory episode began.
    void ThrottleEpisode() { Bump(m_throttleEpisodes); }

    // What dispatch counts of one row: the atomics readers see, then its own words.
    struct alignas(64) Slot {
        std::atomic<uint64_t> sent{0};
        std::atomic<uint64_t> writeCalls{0};
        std::atomic<uint64_t> ioctlCalls{0};
        std::atomic<uint64_t> sampledCalls{0};
        std::atomic<uint64_t> sampledNs{0};
        std::atomic<uint64_t> slowestNs{0};
        std::atomic<int64_t> slowestTime{0};
        // Dispatch only: the counts as they run, in 32-bit words that one i386 register
        // holds, and as the last flush left them. Calls are the events offered less
        // those passed by. A word gains less than 2^32 between two flushes, so the
        // difference, taken mod 2^32, is exact.
        uint32_t sentNow = 0;
        uint32_t offeredNow = 0;
        uint32_t passedNow = 0;
        uint32_t ioctlCallsNow = 0;
        uint32_t sentFlushed = 0;
        uint32_t offeredFlushed = 0;
        uint32_t passedFlushed = 0;
        uint32_t ioctlCallsFlushed = 0;
        void Flush()
        {
            const uint32_t calls = (offeredNow - offeredFlushed) - (passedNow - passedFlushed);
            const uint32_t ioctls = ioctlCallsNow - ioctlCallsFlushed;
            Bump(sent, sentNow - sentFlushed);
            Bump(writeCalls, calls - ioctls);
            Bump(ioctlCalls, ioctls);
            sentFlushed = sentNow;
            offeredFlushed = offeredNow;
            passedFlushed = passedNow;
            ioctlCallsFlushed = ioctlCallsNow;
        }
    };
    Slot& DispatchSlot(uint32_t slot) { return m_slots[slot]; }
    const Slot& DispatchSlot(uint32_t slot) const { return m_slots[slot]; }
    // Dispatch: one wake-up.
    void Woke() { Bump(m_wakeUps); }

    // Dispatch: events until the next timed one (at least 1), kept across drains.
    uint32_t ToSample() const { return m_toSample; }
    void SetToSample(uint32_t events) { m_toSample = events; }
    // Dispatch: the gap to the timed event after this one, from kSampleEvery / 2 to
    // kSampleEvery * 3 / 2 (a mean of kSampleEvery).
    uint32_t NextGap()
    {
        m_gapSeed ^= m_gapSeed << 13;
        m_gapSeed ^= m_gapSeed >> 17;
        m_gapSeed ^= m_gapSeed << 5;
        return kSampleEvery / 2 + (m_gapSeed >> 8) % (kSampleEvery + 1);
    }
    // Dispatch, at a timed event: call() makes one receiver's call and answers its keep
    // word, which it is timed for.
    template <class Call> static uint32_t Timed(Slot& slot, Call call)
    {
        struct timespec before, after;
        clock_gettime(CLOCK_MONOTONIC, &before);
        const uint32_t keep = call();
        clock_gettime(CLOCK_MONOTONIC, &after);
        Sampled(slot, static_cast<uint64_t>((after.tv_sec - before.tv_sec) * 1000000000LL +
                                            (after.tv_nsec - before.tv_nsec)));
        return keep;
    }

    // For the publisher.
    uint64_t RefusedBy(zo::stat::Refusal kind) const { return m_refusals[kind].load(std::memory_order_relaxed); }
    uint64_t RefusedOf(uint32_t slot) const { return m_refusedBy[slot].load(std::memory_order_relaxed); }
    uint64_t ReadThreadsStarted() const { return m_readStarted.load(std::memory_order_relaxed); }
    uint64_t ReadThreadsRefused() const { return m_readRefused.load(std::memory_order_relaxed); }
    uint64_t ThrottleEpisodes() const { return m_throttleEpisodes.load(std::memory_order_relaxed); }
    uint64_t WakeUps() const { return m_wakeUps.load(std::memory_order_relaxed); }

    static void Bump(std::atomic<uint64_t>& c, uint64_t n = 1)
    {
        c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

private:
    static const uint32_t kHashSize = 256;  // more than twice the rows: short probes
    static uint32_t Hash(uint32_t id) { return (id * 0x9E3779B1u) >> 24; }
    uint32_t RowAt(uint32_t h);
    uint32_t Claim(uint32_t h, uint32_t id);
    static void Sampled(Slot& slot, uint64_t ns);

    std::atomic<uint32_t> m_keys[kHashSize] = {};  // 0: free (0 is never a sender)
    std::atomic<uint32_t> m_rows[kHashSize] = {};  // 0: being given (row 0 is the core's)
    std::atomic<uint32_t> m_nextRow{1};
    std::atomic<uint32_t> m_rowIds[kSlots] = {CORE_ID};

    alignas(64) std::atomic<uint64_t> m_refusals[zo::stat::kRefusalKinds] = {};
    std::atomic<uint64_t> m_readStarted{0};
    std::atomic<uint64_t> m_readRefused{0};
    std::atomic<uint64_t> m_refusedBy[kSlots] = {};

    alignas(64) std::atomic<uint64_t> m_throttleEpisodes{0};  // scheduler

    alignas(64) std::atomic<uint64_t> m_wakeUps{0};  // dispatch, from here on
    uint32_t m_gapSeed = 0x2545F491u;                 // xorshift: never 0
    uint32_t m_toSample = kSampleEvery;
    Slot m_slots[kSlots];
};
