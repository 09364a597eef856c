// Read threads the system would not start, logged once per episode.
#include "threads/read_thread_refusals.h"

#include <wx/log.h>

void CReadThreadRefusals::Refused(uint32_t requestId, uint32_t pluginId)
{
    bool first;
    {
        pt::lock_guard hold(m_lock);
        first = !m_bOpen;
        m_bOpen = m_bSeen = true;
        if (!first)
            ++m_unlogged;
    }
    if (first)
        wxLogError("Could not start a read thread for request %u of the plugin with id %u.",
                   (unsigned)requestId, (unsigned)pluginId);
}

void CReadThreadRefusals::Watch(long now)
{
    uint64_t unlogged = 0;
    bool ended = false;
    {
        pt::lock_guard hold(m_lock);
        if (m_bSeen) {
            m_bSeen = false;
            m_lastRefusalTime = now;
        } else if (m_bOpen && now - m_lastRefusalTime > 59) {
            // A clock set back postpones the end, as it does for the queue's episodes.
            ended = true;
            unlogged = m_unlogged;
            m_bOpen = false;
            m_unlogged = 0;
        }
    }
    if (ended)
        wxLogMessage("Read threads start again; %llu more could not be started.",
                     static_cast<unsigned long long>(unlogged));
}

void CReadThreadRefusals::Finish()
{
    bool open;
    uint64_t unlogged;
    {
        pt::lock_guard hold(m_lock);
        open = m_bOpen;
        unlogged = m_unlogged;
        m_bOpen = m_bSeen = false;
        m_unlogged = 0;
    }
    if (open)
        wxLogMessage("Read threads could not be started until the stop; %llu more were refused.",
                     static_cast<unsigned long long>(unlogged));
}
