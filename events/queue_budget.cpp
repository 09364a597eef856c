/*
 * Admits events by a compare-and-swap on the held byte count and turns the running refusal totals
 * into log lines. Reserve only adds to the counters; Watch compares them with what it last saw to
 * open or prolong an episode, and Finish or FinishAtStop closes it. No total is reset here, so
 * each report is the difference of two readings.
 */
#include "events/queue_budget.h"

#include <wx/log.h>

bool CQueueBudget::Reserve(size_t bytes)
{
    const size_t bound = m_bound.load(std::memory_order_relaxed);
    size_t held = m_held.load(std::memory_order_relaxed);
    // held never passes the bound, so the sum cannot wrap once bytes fits in it.
    while (bytes <= bound && held <= bound - bytes) {
        // A failed exchange reloads held, so the bound is tested again: with bound 1000 and bytes
        // 300, held 700 passes and 701 is refused.
        if (m_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed))
            return true;
    }
    if (Closed())
        CountStopRefusal();
    else
        m_refusals.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void CQueueBudget::Watch(long now)
{
    // Once the stop has closed the budget, FinishAtStop ends the episode.
    if (Closed())
        return;
    const uint64_t refusals = Refusals();
    if (refusals != m_seenRefusals) {
        if (!m_bOverloaded) {
            m_bOverloaded = true;
            // Taken before m_seenRefusals moves on, so the refusals that opened the episode count:
            // seen 5, now 8, 10 at the end reports 5.
            m_episodeStart = m_seenRefusals;
            wxLogWarning("The event queue is full (%lu bytes queued, at most %lu): refusing events until it drains.",
                         static_cast<unsigned long>(Held()), static_cast<unsigned long>(Bound()));
        }
        m_seenRefusals = refusals;
        m_lastRefusalTime = now;
        return;
    }
    // A clock set back postpones the end, as it does for a low-memory episode.
    if (m_bOverloaded && now - m_lastRefusalTime > 59)
        Finish();
}

void CQueueBudget::Finish()
{
    // Takes in refusals since the last Watch, so they do not open another episode.
    m_seenRefusals = Refusals();
    if (!m_bOverloaded)
        return;
    m_bOverloaded = false;
    wxLogMessage("The event queue accepts events again; %llu events were refused.",
                 static_cast<unsigned long long>(m_seenRefusals - m_episodeStart));
}

void CQueueBudget::FinishAtStop()
{
    m_seenRefusals = Refusals();
    if (m_bOverloaded) {
        m_bOverloaded = false;
        wxLogMessage("The event queue was full until the stop; %llu events were refused.",
                     static_cast<unsigned long long>(m_seenRefusals - m_episodeStart));
    }
    const uint64_t stopRefusals = StopRefusals();
    if (stopRefusals != m_reportedStopRefusals)
        wxLogMessage("The stop refused %llu events sent after it began.",
                     static_cast<unsigned long long>(stopRefusals - m_reportedStopRefusals));
    // Kept for the next stop: totals of 7, then 10, report 7, then 3.
    m_reportedStopRefusals = stopRefusals;
}
