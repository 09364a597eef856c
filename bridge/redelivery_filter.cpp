// The import thread's record of the events it took.
#include "redelivery_filter.h"

namespace zobridge {

bool CRedeliveryFilter::Seen(const std::string& origin, uint64_t start, uint64_t seq) const
{
    const auto found = m_runs.find(Key(origin, start));
    // A start with no run yet has seen nothing. Past this test seq is at most highest, so the
    // unsigned subtraction below cannot wrap.
    if (found == m_runs.end() || seq > found->second.highest)
        return false;
    // With highest 5000, sequence 904 is 4096 behind and counts as seen, while 905 is 4095 behind
    // and still has its own bit.
    if (found->second.highest - seq >= kWindow)
        return true;
    const uint64_t bit = seq % kWindow;
    return (found->second.bits[bit / 64] >> (bit % 64)) & 1;
}

bool CRedeliveryFilter::Early(const std::string& origin, uint64_t start, uint64_t seq) const
{
    const auto found = m_runs.find(Key(origin, start));
    // With floor 10, event 11 is next and 12 is early until 11 is taken.
    return found != m_runs.end() && seq > found->second.floor + 1 && !Seen(origin, start, seq);
}

void CRedeliveryFilter::Take(const std::string& origin, uint64_t start, uint64_t seq)
{
    const Key key(origin, start);
    auto found = m_runs.find(key);
    if (found == m_runs.end()) {
        if (m_order.size() >= kRuns) {
            // Both containers drop the same key, so m_order keeps naming exactly the runs in
            // m_runs.
            m_runs.erase(m_order.front());
            m_order.pop_front();
        }
        m_order.push_back(key);
        found = m_runs.emplace(key, Run()).first;
        // Starting one below seq makes the code below treat it as the next in line, and floor ends
        // at seq.
        found->second.highest = found->second.floor = seq - 1;
    }
    Run& run = found->second;
    if (seq > run.highest) {
        // The sequences passed over become unseen slots of the window.
        if (seq - run.highest >= kWindow) {
            for (uint64_t& word : run.bits)
                word = 0;
        } else {
            // Going from 5000 to 5003 clears slots 905 and 906, which may still hold the bits of
            // sequences 905 and 906.
            for (uint64_t s = run.highest + 1; s < seq; ++s)
                run.bits[(s % kWindow) / 64] &= ~(uint64_t(1) << (s % 64));
        }
        run.highest = seq;
    } else if (run.highest - seq >= kWindow) {
        return;
    }
    const uint64_t bit = seq % kWindow;
    run.bits[bit / 64] |= uint64_t(1) << (bit % 64);
    // A gap that falls out of the window is given up, so later events stop waiting for it.
    if (run.highest - run.floor >= kWindow)
        run.floor = run.highest - kWindow + 1;
    // With floor 10 and 12 and 13 already taken, taking 11 moves floor to 13.
    while (run.floor < run.highest) {
        const uint64_t next = (run.floor + 1) % kWindow;
        if (!((run.bits[next / 64] >> (next % 64)) & 1))
            break;
        ++run.floor;
    }
}

}  // namespace zobridge
