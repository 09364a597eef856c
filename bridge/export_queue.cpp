// The bounded export queue's waiting side.
#include "export_queue.h"

namespace zobridge {

void CExportQueue::Note(unsigned bits)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_notes |= bits;
    }
    m_ready.notify_one();
}

void CExportQueue::Stop()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopped = true;
    }
    m_ready.notify_one();
}

bool CExportQueue::Take(std::deque<ExportRecord>& batch, unsigned& notes)
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_waiting = true;
    m_ready.wait(hold, [this] { return m_stopped || m_notes || !m_records.empty(); });
    m_waiting = false;
    if (m_stopped)
        return false;
    batch.swap(m_records);
    m_records.clear();
    m_held = 0;
    notes = m_notes;
    m_notes = 0;
    return true;
}

}  // namespace zobridge
