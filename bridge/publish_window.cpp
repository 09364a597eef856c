// The window of durable exports awaiting the server's acknowledgement.
#include "publish_window.h"

namespace zobridge {

CPublishWindow::Entry* CPublishWindow::Find(uint64_t seq)
{
    // Checked before subtracting, which would wrap below m_first: with m_first 5 and three
    // entries, 5 to 7 are found, 4 and 8 are not.
    if (seq < m_first || seq - m_first >= m_entries.size())
        return nullptr;
    return &m_entries[seq - m_first];
}

size_t CPublishWindow::Sent(uint64_t seq, uint64_t end, const void* attempt)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (Entry* e = Find(seq)) {
        // Sending again keeps the entry's end and acked mark; only the attempt changes, so answers
        // to the earlier one no longer match.
        e->attempt = attempt;
        return m_entries.size();
    }
    if (m_entries.empty())
        m_first = seq;
    m_entries.push_back(Entry{end, attempt, false});
    return m_entries.size();
}

bool CPublishWindow::Acked(uint64_t seq, const void* attempt)
{
    std::lock_guard<std::mutex> hold(m_lock);
    Entry* e = Find(seq);
    if (!e || e->attempt != attempt)
        return false;
    e->acked = true;
    // Answers may come out of order: with 5, 6 and 7 waiting, 6 and 7 give false, then 5 gives
    // true and TakeAcked removes all three.
    return seq == m_first;
}

void CPublishWindow::Failed(uint64_t seq, const void* attempt)
{
    std::lock_guard<std::mutex> hold(m_lock);
    Entry* e = Find(seq);
    if (e && e->attempt == attempt && !e->acked) {
        e->attempt = nullptr;
        m_failed = true;
    }
}

size_t CPublishWindow::TakeAcked(uint64_t& end)
{
    std::lock_guard<std::mutex> hold(m_lock);
    size_t n = 0;
    while (!m_entries.empty() && m_entries.front().acked) {
        // Stays unwritten when the front is not acknowledged, so the caller may use end only if
        // the count is above 0.
        end = m_entries.front().end;
        m_entries.pop_front();
        ++m_first;
        ++n;
    }
    return n;
}

bool CPublishWindow::TakeFailed()
{
    std::lock_guard<std::mutex> hold(m_lock);
    const bool failed = m_failed;
    m_failed = false;
    return failed;
}

bool CPublishWindow::IsAcked(uint64_t seq)
{
    std::lock_guard<std::mutex> hold(m_lock);
    const Entry* e = Find(seq);
    return e && e->acked;
}

size_t CPublishWindow::Clear()
{
    std::lock_guard<std::mutex> hold(m_lock);
    const size_t n = m_entries.size();
    // Moves past the dropped numbers, so that late answers for them find no entry.
    m_first += n;
    m_entries.clear();
    m_failed = false;
    return n;
}

size_t CPublishWindow::Size()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_entries.size();
}

}  // namespace zobridge
