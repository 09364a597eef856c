// Read threads the system would not start, logged once per episode.
#pragma once

#include <pthread.h>
#include <stdint.h>

// A burst of read requests past what the system lets the process start would log a
// line per thread refused, thousands in a second. The first refusal of an episode
// is logged with its request and plugin; the others are counted, and the episode
// ends with one line giving their number once a minute has passed without one, or
// at the stop. The request's result does not change. Refusals come from any
// sender's thread, rarely: one lock guards it all.
class CReadThreadRefusals {
public:
    CReadThreadRefusals() { pthread_mutex_init(&m_lock, nullptr); }
    ~CReadThreadRefusals() { pthread_mutex_destroy(&m_lock); }
    CReadThreadRefusals(const CReadThreadRefusals&) = delete;
    CReadThreadRefusals& operator=(const CReadThreadRefusals&) = delete;

    // A sender's thread: a read thread for the request could not be started.
    void Refused(uint32_t requestId, uint32_t pluginId);
    // The scheduler, on each wake-up.
    void Watch(long now);
    // The stop, once the scheduler has ended: closes an episode still open.
    void Finish();

private:
    pthread_mutex_t m_lock;
    bool m_bOpen = false;         // m_lock: an episode is under way
    bool m_bSeen = false;         // m_lock: a refusal since the last Watch
    uint64_t m_unlogged = 0;      // m_lock: the episode's refusals after its first
    long m_lastRefusalTime = 0;   // m_lock: the Watch that last saw one
};
