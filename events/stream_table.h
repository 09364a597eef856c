// The table of tracked streams: each source's continuations since its last start.
#pragma once

#include <stdint.h>

#include <map>

#include "base/alloc_fault.h"
#include "pt/mutex.h"

// Tracks the streams of sources that send tracked events: a start opens (or
// restarts) the source's stream, each continuation counts, and a stream that ran
// too long without a start, or meets throttling, is closed.
//
// Thread safety: any thread that sends an event calls Track and Close, any thread
// Continuations; each takes m_streamLock for the look-up and the change, and no
// other lock while it holds it, so the table's lock is a leaf of every path.
//
// Invariants: at most one stream per source id; a stream's count is at most
// kContinuations + 1 (the call that would pass it closes the stream instead).
class CStreamTable {
public:
    CStreamTable() = default;
    CStreamTable(const CStreamTable&) = delete;
    CStreamTable& operator=(const CStreamTable&) = delete;

    // A tracked stream admits this many continuations after each start, and one more.
    static const uint32_t kContinuations = 765;

    // The tracking step for one tracked event of sourceId; start tells a start from a
    // continuation. Answers EVENT_RESULT_OK, or the refusal: no stream, the limit
    // passed (closes it), throttling (closes it) or no memory for a new stream.
    int32_t Track(uint32_t sourceId, bool start, bool throttling) EXCLUDES(m_streamLock);
    // Closes the stream of sourceId, if one is open.
    void Close(uint32_t sourceId) EXCLUDES(m_streamLock);
    // The continuations the open stream of sourceId has counted; -1 when none is open.
    long Continuations(uint32_t sourceId) EXCLUDES(m_streamLock);
    // The streams open now.
    size_t Open() EXCLUDES(m_streamLock);

private:
    pt::mutex m_streamLock;
    // Source id -> continuations.
    std::map<uint32_t, uint32_t, std::less<uint32_t>, zo::FaultAllocator<std::pair<const uint32_t, uint32_t>>>
        m_streams GUARDED_BY(m_streamLock);
};
