/*
 * Gives each plugin id a row in a lock-free hash table and counts refusals and call times. Claim
 * probes from slot to slot, wins a free key by compare-and-swap, then draws a row number and
 * stores it, while RowAt makes other threads wait for that store. A key of 0 means free and a row
 * of 0 means not stored yet.
 */
#include "events/core_counters.h"

#include <sys/time.h>

uint32_t CCoreCounters::RowAt(uint32_t h)
{
    uint32_t row;
    // The claimer stores the row right after its swap.
    while ((row = m_rows[h].load(std::memory_order_acquire)) == 0)
        __builtin_ia32_pause();
    return row;
}

// id must not be 0: it would equal a free key and be left waiting in RowAt.
uint32_t CCoreCounters::Claim(uint32_t h, uint32_t id)
{
    for (;; h = (h + 1) % kHashSize) {
        uint32_t key = m_keys[h].load(std::memory_order_acquire);
        if (key == id)
            return RowAt(h);
        if (key != 0)
            continue;
        // Rows used up: the id stays out of the map, which keeps free slots for probes to end on.
        if (m_nextRow.load(std::memory_order_relaxed) >= kOverflow)
            return kOverflow;
        // A lost swap leaves the winner's id in key: the same id shares its row, another sends the
        // probe onward.
        if (!m_keys[h].compare_exchange_strong(key, id, std::memory_order_acq_rel)) {
            if (key == id)
                return RowAt(h);
            continue;
        }
        uint32_t row = m_nextRow.fetch_add(1, std::memory_order_acq_rel);
        // Two threads may both pass the check above with one row left; the later one draws
        // kOverflow or more and is sent to the shared overflow row. That is stored too, or waiters
        // in RowAt would never return.
        if (row >= kOverflow) {
            row = kOverflow;
        } else {
            m_rowIds[row].store(id, std::memory_order_relaxed);
        }
        m_rows[h].store(row, std::memory_order_release);
        return row;
    }
}

void CCoreCounters::Refused(int32_t result, uint32_t sourceId)
{
    zo::stat::Refusal kind;
    switch (result) {
    case EVENT_RESULT_HALTED: kind = zo::stat::kHalted; break;
    case EVENT_RESULT_NO_STREAM: kind = zo::stat::kNoStream; break;
    case EVENT_RESULT_STREAM_LIMIT: kind = zo::stat::kStreamLimit; break;
    case EVENT_RESULT_THROTTLED: kind = zo::stat::kThrottled; break;
    // Result codes without a case of their own count as kNoMemory, so each refusal lands in
    // exactly one kind.
    default: kind = zo::stat::kNoMemory; break;
    }
    m_refusals[kind].fetch_add(1, std::memory_order_relaxed);
    m_refusedBy[SlotOf(sourceId)].fetch_add(1, std::memory_order_relaxed);
}

void CCoreCounters::Sampled(Slot& slot, uint64_t ns)
{
    Bump(slot.sampledCalls);
    Bump(slot.sampledNs, ns);
    // The clock is read only for a new maximum: of 300, 500 and 400 ns, the third leaves time and
    // value alone.
    if (ns > slot.slowestNs.load(std::memory_order_relaxed)) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        slot.slowestNs.store(ns, std::memory_order_relaxed);
        slot.slowestTime.store(static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec, std::memory_order_relaxed);
    }
}
