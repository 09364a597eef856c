// The table of tracked streams: each source's continuations since its last start.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <map>

#include "base/alloc_fault.h"

// Tracks the streams of sources that send tracked events: a start opens (or
// restarts) the source's stream, each continuation counts, and a stream that ran
// too long without a start, or meets throttling, is closed.
class CStreamTable {
public:
    CStreamTable() { pthread_mutex_init(&m_streamLock, nullptr); }
    ~CStreamTable() { pthread_mutex_destroy(&m_streamLock); }
    CStreamTable(const CStreamTable&) = delete;
    CStreamTable& operator=(const CStreamTable&) = delete;

    // A tracked stream admits this many continuations after each start, and one more.
    static const uint32_t kContinuations = 765;

    // The tracking step for one tracked event of sourceId; start tells a start from a
    // continuation. Answers EVENT_RESULT_OK, or the refusal: no stream, the limit
    // passed (closes it), throttling (closes it) or no memory for a new stream.
    int32_t Track(uint32_t sourceId, bool start, bool throttling);
    // Closes the stream of sourceId, if one is open.
    void Close(uint32_t sourceId);
    // The continuations the open stream of sourceId has counted; -1 when none is open.
    long Continuations(uint32_t sourceId);
    // The streams open now.
    size_t Open();

private:
    pthread_mutex_t m_streamLock;             // guards m_streams
    // m_streamLock: source id -> continuations.
    std::map<uint32_t, uint32_t, std::less<uint32_t>, zo::FaultAllocator<std::pair<const uint32_t, uint32_t>>> m_streams;
};
