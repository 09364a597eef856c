// The throttling state machine: admission follows every reading at once, while
// the log lines and alarms of a low-memory episode come once at each end.
#include "core/dvrcore.h"

void dvrcore::Throttle(bool low, long now)
{
    m_bThrottling = low;
    if (low) {
        if (m_lowMemorySince == 0) {
            m_counters.ThrottleEpisode();
            Log("available system memory is low, throttling video");
            Alarm(now);
        }
        m_lowMemorySince = now;
        return;
    }
    // An episode ends only after a full 60 seconds without a low reading; a clock
    // set back therefore postpones the end until it passes the last low time again.
    if (m_lowMemorySince != 0 && now - m_lowMemorySince > 59) {
        Log("available system memory ok, not throttling video");
        Alarm(m_lowMemorySince);
        m_lowMemorySince = 0;
    }
}
