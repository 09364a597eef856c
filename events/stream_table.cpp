// Stream tracking.
#include "events/stream_table.h"

#include "zodvr/plugin.h"

// Keeps one map entry per open stream, its value the continuations since the last start. Only
// Track adds entries or changes counts; a continuation after Close finds none and is refused until
// a new start.
int32_t CStreamTable::Track(uint32_t sourceId, bool start, bool throttling)
{
    int32_t result = EVENT_RESULT_OK;
    pt::lock_guard hold(m_streamLock);
    auto stream = m_streams.find(sourceId);
    if (start) {
        if (stream != m_streams.end()) {
            stream->second = 0;
        } else {
            try {
                stream = m_streams.emplace(sourceId, 0).first;
            } catch (const std::bad_alloc&) {
                // Throttling would have closed the new stream at once anyway.
                return throttling ? EVENT_RESULT_THROTTLED : EVENT_RESULT_NO_MEMORY;
            }
        }
    } else if (stream == m_streams.end()) {
        // 765 is the last count let through, becoming 766; the 767th continuation finds 766 and
        // closes the stream.
        result = EVENT_RESULT_NO_STREAM;
    } else if (stream->second > kContinuations) {
        m_streams.erase(stream);
        result = EVENT_RESULT_STREAM_LIMIT;
    } else {
        ++stream->second;
    }
    // Only an OK result leaves the iterator on a live entry; the refusals above leave it at end()
    // or erased.
    if (result == EVENT_RESULT_OK && throttling) {
        m_streams.erase(stream);
        result = EVENT_RESULT_THROTTLED;
    }
    return result;
}

void CStreamTable::Close(uint32_t sourceId)
{
    pt::lock_guard hold(m_streamLock);
    m_streams.erase(sourceId);
}

long CStreamTable::Continuations(uint32_t sourceId)
{
    pt::lock_guard hold(m_streamLock);
    auto it = m_streams.find(sourceId);
    // 0 means started with no continuation yet.
    return it == m_streams.end() ? -1 : static_cast<long>(it->second);
}

size_t CStreamTable::Open()
{
    pt::lock_guard hold(m_streamLock);
    return m_streams.size();
}
