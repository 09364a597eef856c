/*
 * Gathers counts kept all over the core into one Core record and one row per plugin id, and hands
 * them to the segment for readers outside the process. Create opens the segment and notes the
 * start time, Bind gives the rows their names and finds the plugins' own counter tables, and
 * Publish then refills the numbers on each pass until Unbind drops the tables. The slot that the
 * core's counters give an id is the index into m_rows, m_own and the dispatch slots alike, which
 * ties the three together.
 */
#include "core/stat_publisher.h"

#include <malloc.h>
#include <string.h>
#include <sys/time.h>

#include "core/dvrcore.h"

using zo::stat::Row;

static int64_t NowUs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Cuts a long name so that the terminator still fits: with room 8, a ten-byte name keeps 7 bytes
// and to[7] becomes 0. room must be at least 1, since room - 1 would wrap around at 0.
static void CopyName(char* to, size_t room, const std::string& from)
{
    const size_t n = from.size() < room - 1 ? from.size() : room - 1;
    memcpy(to, from.data(), n);
    to[n] = 0;
}

bool CStatPublisher::Create(const std::string& path)
{
    if (!m_segment.Create(path, CCoreCounters::kSampleEvery))
        return false;
    m_startUs = NowUs();
    return true;
}

void CStatPublisher::Bind(dvrcore& core)
{
    if (!Active())
        return;
    // Publish rewrites the numbers but not file, openCode, ownCount or the counter names, so
    // leftovers of an earlier binding have to go here.
    for (Row& row : m_rows)
        row = Row();
    for (Own& own : m_own)
        own = Own();
    CopyName(m_rows[0].file, sizeof(m_rows[0].file), "core");
    // Plugins in table order take the rows their ids were not given yet.
    for (size_t i = 0; i < core.m_plugins.Size(); ++i) {
        const PLUGININFO& plugin = core.m_plugins[i];
        const uint32_t slot = core.m_counters.SlotOf(plugin.loadParms.id);
        // A slot past the rows means the id has no row of its own; its plugin is left out here and
        // its counter table is not asked for.
        if (slot >= zo::stat::kMaxRows)
            continue;
        Row& row = m_rows[slot];
        row.openCode = plugin.openCode;
        CopyName(row.file, sizeof(row.file), plugin.fileName);
        Own& own = m_own[slot];
        if (plugin.library && plugin.PluginCounters) {
            uint32_t count = 0;
            own.table = plugin.PluginCounters(&count);
            // A null table counts as empty whatever count says, and a long one is cut to the room
            // in row.own. Publish loops up to this stored count without checking again.
            own.count = own.table ? (count < zo::stat::kMaxOwnCounters ? count : zo::stat::kMaxOwnCounters) : 0;
            row.ownCount = own.count;
            for (uint32_t c = 0; c < own.count; ++c)
                CopyName(row.own[c].name, sizeof(row.own[c].name), own.table[c].name ? own.table[c].name : "");
        }
    }
}

void CStatPublisher::Unbind()
{
    // The tables belong to the plugins and must not be read once those close. A count of 0 makes
    // Publish skip the loop over them.
    for (Own& own : m_own)
        own = Own();
}

void CStatPublisher::Publish(dvrcore& core)
{
    if (!Active())
        return;
    CCoreCounters& counters = core.m_counters;
    CEventQueue& queue = core.m_eventQueue;
    const CQueueBudget& budget = queue.Budget();
    zo::stat::Core& c = m_core;
    const int64_t now = NowUs();
    c.updatedTime = now;
    c.uptimeUs = static_cast<uint64_t>(now - m_startUs);
    c.admitted = queue.Pushed();
    c.refusedFullQueue = budget.Refusals();
    c.refusedStopping = budget.StopRefusals();
    for (int kind = 0; kind < zo::stat::kRefusalKinds; ++kind)
        c.refused[kind] = counters.RefusedBy(static_cast<zo::stat::Refusal>(kind));
    // Read after the budget's counts, which come first in the refusal path.
    const uint64_t noMemory = counters.RefusedBy(zo::stat::kNoMemory);
    // Full-queue and stop refusals are also counted as kNoMemory, so what remains after
    // subtracting them are the failed copies: 10 less 6 and 1 leaves 3. A refusal may have reached
    // the budget's count but not yet the other, and then the difference is held at 0 instead of
    // wrapping.
    const uint64_t causes = c.refusedFullQueue + c.refusedStopping;
    c.refusedCopyFailed = noMemory > causes ? noMemory - causes : 0;
    c.skipped = core.m_skippedDeliveries.load(std::memory_order_relaxed);
    c.queueEvents = queue.Size();
    c.queueBytes = budget.Held();
    // SIZE_MAX stands for a queue without a bound and is published as 0.
    c.queueBound = budget.Bound() == SIZE_MAX ? 0 : budget.Bound();
    c.queuePeakEvents = queue.PeakEvents();
    c.queuePeakBytes = queue.PeakBytes();
    c.wakeUps = counters.WakeUps();
    c.streamsOpen = core.m_streams.Open();
    c.throttling = core.m_bThrottling.load(std::memory_order_relaxed) ? 1 : 0;
    c.throttleEpisodes = counters.ThrottleEpisodes();
    c.readersActive = core.m_readers.Count();
    c.readThreadsStarted = counters.ReadThreadsStarted();
    c.readThreadsRefused = counters.ReadThreadsRefused();

    // m_core lives on between passes, so these two sums must restart or each pass would add the
    // whole totals again.
    c.delivered = 0;
    c.dispatched = 0;
    // Rows of ids no plugin of the table had at the start keep an empty file name.
    const uint32_t given = counters.Rows();
    m_rowCount = given < zo::stat::kMaxRows ? given : zo::stat::kMaxRows;
    for (uint32_t r = 0; r < m_rowCount; ++r) {
        Row& row = m_rows[r];
        row.id = counters.IdOf(r);
        const CCoreCounters::Slot& slot = counters.DispatchSlot(r);
        row.sent = slot.sent.load(std::memory_order_relaxed);
        row.refused = counters.RefusedOf(r);
        row.writeCalls = slot.writeCalls.load(std::memory_order_relaxed);
        row.ioctlCalls = slot.ioctlCalls.load(std::memory_order_relaxed);
        row.sampledCalls = slot.sampledCalls.load(std::memory_order_relaxed);
        row.sampledNs = slot.sampledNs.load(std::memory_order_relaxed);
        row.slowestNs = slot.slowestNs.load(std::memory_order_relaxed);
        row.slowestTime = slot.slowestTime.load(std::memory_order_relaxed);
        c.delivered += row.writeCalls + row.ioctlCalls;
        c.dispatched += row.sent;
        const Own& own = m_own[r];
        // The plugin may be counting meanwhile; the atomic load takes each value whole. A counter
        // without an address shows 0.
        for (uint32_t i = 0; i < own.count; ++i)
            row.own[i].value = own.table[i].value ? __atomic_load_n(own.table[i].value, __ATOMIC_RELAXED) : 0;
    }
    // Past the rows: still delivered.
    const CCoreCounters::Slot& overflow = counters.DispatchSlot(CCoreCounters::kOverflow);
    c.delivered += overflow.writeCalls.load(std::memory_order_relaxed) + overflow.ioctlCalls.load(std::memory_order_relaxed);
    c.dispatched += overflow.sent.load(std::memory_order_relaxed);

    // Turns 0, 10, 20 and so on do the walk, so the first pass already has figures. In between,
    // the rows and m_core keep those of the last walk.
    if (m_walkTurn++ % kWalkEvery == 0) {
        for (uint32_t r = 0; r < m_rowCount; ++r)
            m_rows[r].keptBuffers = m_rows[r].keptBytes = 0;
        uint64_t buffers = 0, bytes = 0;
        const char* last = nullptr;
        core.m_bufferRefs.ForEachHeld([&](const char* buffer, unsigned long owner) {
            // The buffer stays allocated while it is held.
            const size_t size = malloc_usable_size(const_cast<char*>(buffer));
            // The callback gets a buffer once per owner, and comparing with the last one counts it
            // once as long as its owners come in succession. A 100-byte buffer with two owners
            // adds 100 to the total and 100 to each owner's row, so the rows may sum to more than
            // the total.
            if (buffer != last) {
                ++buffers;
                bytes += size;
                last = buffer;
            }
            const uint32_t slot = counters.SlotOf(static_cast<uint32_t>(owner));
            if (slot < m_rowCount) {
                ++m_rows[slot].keptBuffers;
                m_rows[slot].keptBytes += size;
            }
        });
        c.keptBuffers = buffers;
        c.keptBytes = bytes;
    }
    m_segment.Publish(c, m_rows, m_rowCount);
}
