// The reader-thread registry: read threads, halted requests and the buffer handoff
// that gives each read thread at most one buffer in flight.
#include "core/dvrcore.h"

#include "pt/thread.h"
#include "threads/stored_provider.h"

void dvrcore::ReadThread(unsigned long requestId, unsigned long threadId, bool add)
{
    if (requestId == 0)
        return;
    pthread_mutex_lock(&m_registryLock);
    auto it = m_readers.find(threadId);
    if (add) {
        if (it == m_readers.end())
            m_readers.emplace(threadId, new CStoredProvider);
    } else if (it != m_readers.end()) {
        delete it->second;
        m_readers.erase(it);
    }
    pthread_mutex_unlock(&m_registryLock);
}

void dvrcore::HaltRequest(uint32_t requestId)
{
    pthread_mutex_lock(&m_registryLock);
    m_haltedIds.insert(requestId);
    pthread_mutex_unlock(&m_registryLock);
}

void dvrcore::ResumeRequest(uint32_t requestId)
{
    pthread_mutex_lock(&m_registryLock);
    m_haltedIds.erase(requestId);
    pthread_mutex_unlock(&m_registryLock);
}

bool dvrcore::HandOff(uint32_t requestId, char* buffer)
{
    CStoredProvider* provider = nullptr;
    bool dispatchEnded;
    pthread_mutex_lock(&m_registryLock);
    if (m_haltedIds.count(requestId) == 0) {
        for (auto& reader : m_readers) {
            if (pt::pthrequal(reader.first)) {
                provider = reader.second;
                break;
            }
        }
    }
    dispatchEnded = m_bDispatchEnded;
    pthread_mutex_unlock(&m_registryLock);
    if (!provider)
        return false;
    // Once dispatch has ended nothing frees queued buffers until the queue is
    // discarded: waiting then would keep the plugin's Close from ending its Read.
    if (!buffer || dispatchEnded)
        return true;

    provider->handoff.wait();
    pthread_mutex_lock(&m_registryLock);
    if (m_bDispatchEnded) {
        // Woken by the end of dispatch, or it ended meanwhile: this buffer will be
        // discarded without a wake, so the reader stays free.
        provider->handoff.post();
    } else {
        provider->pending = buffer;
    }
    pthread_mutex_unlock(&m_registryLock);
    return true;
}

void dvrcore::WakeReaders(char* buffer)
{
    if (!buffer)
        return;
    pthread_mutex_lock(&m_registryLock);
    for (auto& reader : m_readers) {
        CStoredProvider* provider = reader.second;
        if (provider && provider->pending == buffer) {
            provider->pending = nullptr;
            provider->handoff.post();
        }
    }
    pthread_mutex_unlock(&m_registryLock);
}
