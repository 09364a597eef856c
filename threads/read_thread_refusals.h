// Read threads the system would not start, logged once per episode.
#pragma once

#include <stdint.h>

#include "pt/mutex.h"

// A burst of read requests past what the system lets the process start would log a
// line per thread refused, thousands in a second. The first refusal of an episode
// is logged with its request and plugin; the others are counted, and the episode
// ends with one line giving their number once a minute has passed without one, or
// at the stop. The request's result does not change. Refusals come from any
// sender's thread, rarely: one lock guards it all.
class CReadThreadRefusals {
public:
    CReadThreadRefusals() = default;
    CReadThreadRefusals(const CReadThreadRefusals&) = delete;
    CReadThreadRefusals& operator=(const CReadThreadRefusals&) = delete;

    // A sender's thread: a read thread for the request could not be started.
    void Refused(uint32_t requestId, uint32_t pluginId) EXCLUDES(m_lock);
    // The scheduler, on each wake-up.
    void Watch(long now) EXCLUDES(m_lock);
    // The stop, once the scheduler has ended: closes an episode still open.
    void Finish() EXCLUDES(m_lock);

private:
    pt::mutex m_lock;
    bool m_bOpen GUARDED_BY(m_lock) = false;         // an episode is under way
    bool m_bSeen GUARDED_BY(m_lock) = false;         // a refusal since the last Watch
    uint64_t m_unlogged GUARDED_BY(m_lock) = 0;      // the episode's refusals after its first
    long m_lastRefusalTime GUARDED_BY(m_lock) = 0;   // the Watch that last saw one
};
