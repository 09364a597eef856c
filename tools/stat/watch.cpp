#include "tools/stat/watch.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "tools/stat/report.h"

namespace zostat {

using zo::stat::Row;

namespace {

const Row* Before(const Snapshot* before, const Row& row)
{
    if (!before)
        return nullptr;
    for (const Row& r : before->rows)
        if (r.id == row.id)
            return &r;
    return nullptr;
}

// Per second, from a counter now and before (none: no rate).
double Rate(uint64_t now, const uint64_t* before, double interval)
{
    return before && interval > 0 && now >= *before ? (now - *before) / interval : 0.0;
}

}  // namespace

std::string WatchScreen(const Snapshot& now, const Snapshot* before, double interval, SortBy sort,
                        const std::string& directory)
{
    const zo::stat::Core& c = now.core;
    const zo::stat::Core* b = before ? &before->core : nullptr;
    char line[512];
    std::string out;
    uint64_t refused = 0, refusedBefore = 0;
    for (int k = 0; k < zo::stat::kRefusalKinds; ++k) {
        refused += c.refused[k];
        refusedBefore += b ? b->refused[k] : 0;
    }
    snprintf(line, sizeof(line), "zodvr-stat %s  process %" PRIu32 "  up %s  throttling %s\n", directory.c_str(),
             now.header.pid, Duration(c.uptimeUs).c_str(), c.throttling ? "ON" : "off");
    out += line;
    snprintf(line, sizeof(line),
             "events/s  admitted %.0f  refused %.0f  delivered %.0f   wake-ups/s %.0f (%.1f events each)\n",
             Rate(c.admitted, b ? &b->admitted : nullptr, interval), Rate(refused, b ? &refusedBefore : nullptr, interval),
             Rate(c.delivered, b ? &b->delivered : nullptr, interval), Rate(c.wakeUps, b ? &b->wakeUps : nullptr, interval),
             b && c.wakeUps > b->wakeUps ? static_cast<double>(c.dispatched - b->dispatched) / (c.wakeUps - b->wakeUps) : 0.0);
    out += line;
    snprintf(line, sizeof(line),
             "queue     %" PRIu64 " events  %s of %s  peak %" PRIu64 "   streams %" PRIu64 "  readers %" PRIu64
             "  kept %" PRIu64 " (%s)\n",
             c.queueEvents, Bytes(c.queueBytes).c_str(), c.queueBound ? Bytes(c.queueBound).c_str() : "-",
             c.queuePeakEvents, c.streamsOpen, c.readersActive, c.keptBuffers, Bytes(c.keptBytes).c_str());
    out += line;
    snprintf(line, sizeof(line), "\n%-10s %-24s %9s %8s %9s %7s %9s %9s %5s\n", "ID", "FILE", "SENT/s", "REFUSED", "CALLS/s",
             "BUSY%", "AVG", "SLOWEST", "KEPT");
    out += line;

    struct View {
        const Row* row;
        double sent, calls, busy;
    };
    std::vector<View> views;
    for (const Row& row : now.rows) {
        const Row* was = Before(before, row);
        const uint64_t calls = row.writeCalls + row.ioctlCalls;
        const uint64_t callsBefore = was ? was->writeCalls + was->ioctlCalls : 0;
        const uint64_t busy = BusyNs(row), busyBefore = was ? BusyNs(*was) : 0;
        views.push_back({&row, Rate(row.sent, was ? &was->sent : nullptr, interval),
                         Rate(calls, was ? &callsBefore : nullptr, interval),
                         Rate(busy, was ? &busyBefore : nullptr, interval) / 1e9 * 100});
    }
    std::stable_sort(views.begin(), views.end(), [sort](const View& x, const View& y) {
        switch (sort) {
        case SortBy::kBusy: return x.busy > y.busy;
        case SortBy::kSent: return x.sent > y.sent;
        case SortBy::kCalls: return x.calls > y.calls;
        default: return x.row->id < y.row->id;
        }
    });
    for (const View& v : views) {
        const Row& row = *v.row;
        const uint64_t calls = row.writeCalls + row.ioctlCalls;
        snprintf(line, sizeof(line), "%-10s %-24.24s %9.0f %8" PRIu64 " %9.0f %6.1f%% %7.1fus %7.1fus %5" PRIu64 "\n",
                 Id(row.id).c_str(), row.file, v.sent, row.refused, v.calls, v.busy,
                 calls ? BusyNs(row) / 1e3 / calls : 0.0, row.slowestNs / 1e3, row.keptBuffers);
        out += line;
        for (uint32_t i = 0; i < row.ownCount && i < zo::stat::kMaxOwnCounters; ++i) {
            const Row* was = Before(before, row);
            const uint64_t* prior = was && was->ownCount > i ? &was->own[i].value : nullptr;
            snprintf(line, sizeof(line), "%-10s   %-22s %9" PRIu64 "  %.0f/s\n", "", row.own[i].name, row.own[i].value,
                     Rate(row.own[i].value, prior, interval));
            out += line;
        }
    }
    return out;
}

}  // namespace zostat
