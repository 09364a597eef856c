// Which imported events this core has taken already in this run: the durable
// consumer delivers again what was not acknowledged in time, and each event should
// reach the local receivers once.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <utility>

namespace zobridge {

// Keyed by the origin node and its start (each start of a core numbers its exports
// anew from 1), it keeps the highest sequence seen and which of the kWindow below it
// were seen, so that an event that arrives late behind later ones still gets in once.
// A sequence older than the window counts as seen. At most kRuns starts are kept;
// the oldest goes first. Used by the import thread alone, so it holds no lock.
class CRedeliveryFilter {
public:
    static const uint64_t kWindow = 4096;
    static const size_t kRuns = 1024;

    // Whether the event was taken already.
    bool Seen(const std::string& origin, uint64_t start, uint64_t seq) const;
    // Whether an earlier event of its origin's start is still missing: the origin
    // numbers its events without a gap, so an event behind a gap waits for the rest.
    // A start's first event taken sets where it begins.
    bool Early(const std::string& origin, uint64_t start, uint64_t seq) const;
    // Records that the event was taken.
    void Take(const std::string& origin, uint64_t start, uint64_t seq);

private:
    struct Run {
        uint64_t highest = 0;
        uint64_t floor = 0;  // every sequence up to it was taken (or lies past the window)
        uint64_t bits[kWindow / 64] = {};  // bit seq % kWindow: seq was seen
    };
    typedef std::pair<std::string, uint64_t> Key;

    std::map<Key, Run> m_runs;
    std::deque<Key> m_order;  // the runs as they came, oldest first
};

}  // namespace zobridge
