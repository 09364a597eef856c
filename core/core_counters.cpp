/*
 * Maps source ids to counter rows through an open-addressed hash table, and counts refused events
 * and sampled call times. The counters are relaxed atomics, so values read together need not
 * belong to one moment.
 */
#include "core/core_counters.h"

#include <sys/time.h>

void CCoreCounters::MapSources(const uint32_t* ids, uint32_t count)
{
    for (uint32_t h = 0; h < kHashSize; ++h)
        m_keys[h].store(0, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count && i + 1 < kOverflow; ++i) {
        // Zero marks a free slot, so it cannot be a key. A skipped id still uses up its row
        // number.
        if (ids[i] == 0 || ids[i] == CORE_ID)
            continue;
        uint32_t h = Hash(ids[i]);
        while (m_keys[h].load(std::memory_order_relaxed) != 0)
            h = (h + 1) % kHashSize;
        m_rows[h].store(i + 1, std::memory_order_relaxed);
        // The key is released after its row, so a thread that acquires the key also sees the row.
        m_keys[h].store(ids[i], std::memory_order_release);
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
    // Any result not listed above counts as out of memory.
    default: kind = zo::stat::kNoMemory; break;
    }
    m_refusals[kind].fetch_add(1, std::memory_order_relaxed);
    m_refusedBy[SlotOf(sourceId)].fetch_add(1, std::memory_order_relaxed);
}

void CCoreCounters::Sampled(Slot& slot, uint64_t ns)
{
    Bump(slot.sampledCalls);
    Bump(slot.sampledNs, ns);
    // The wall clock is read only for a new maximum, and dates it in microseconds since the epoch.
    if (ns > slot.slowestNs.load(std::memory_order_relaxed)) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        slot.slowestNs.store(ns, std::memory_order_relaxed);
        slot.slowestTime.store(static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec, std::memory_order_relaxed);
    }
}
