// Read threads the system would not start, logged once per episode.
#include "threads/read_thread_refusals.h"

#include <wx/log.h>

void CReadThreadRefusals::Refused(uint32_t requestId, uint32_t pluginId)
{
    pthread_mutex_lock(&m_lock);
    const bool first = !m_bOpen;
    m_bOpen = m_bSeen = true;
    if (!first)
        ++m_unlogged;
    pthread_mutex_unlock(&m_lock);
    if (first)
        wxLogError("Could not start a read thread for request %u of the plugin with id %u.",
                   (unsigned)requestId, (unsigned)pluginId);
}

void CReadThreadRefusals::Watch(long now)
{
    pthread_mutex_lock(&m_lock);
    uint64_t unlogged = 0;
    bool ended = false;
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
    pthread_mutex_unlock(&m_lock);
    if (ended)
        wxLogMessage("Read threads start again; %llu more could not be started.",
                     static_cast<unsigned long long>(unlogged));
}

void CReadThreadRefusals::Finish()
{
    pthread_mutex_lock(&m_lock);
    const bool open = m_bOpen;
    const uint64_t unlogged = m_unlogged;
    m_bOpen = m_bSeen = false;
    m_unlogged = 0;
    pthread_mutex_unlock(&m_lock);
    if (open)
        wxLogMessage("Read threads could not be started until the stop; %llu more were refused.",
                     static_cast<unsigned long long>(unlogged));
}
