// The reader-thread registry.
#include "threads/reader_registry.h"

#include "pt/thread.h"

bool CReaderRegistry::Add(unsigned long threadId, char* pending)
{
    CStoredProvider* provider = new (std::nothrow) CStoredProvider;
    if (!provider)
        return false;
    if (pending) {
        provider->handoff.wait();  // a fresh entry is free: this takes its one count
        provider->pending = pending;
    }
    bool added = true, fresh = false;
    {
        pt::lock_guard hold(m_registryLock);
        try {
            fresh = m_readers.emplace(threadId, provider).second;
            if (fresh && pending)
                m_pendingSlots.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::bad_alloc&) {
            added = false;
        }
    }
    if (!fresh)
        delete provider;
    return added;
}

void CReaderRegistry::Remove(unsigned long threadId)
{
    pt::lock_guard hold(m_registryLock);
    auto it = m_readers.find(threadId);
    if (it != m_readers.end()) {
        if (it->second && it->second->pending)
            m_pendingSlots.fetch_sub(1, std::memory_order_relaxed);
        delete it->second;
        m_readers.erase(it);
    }
}

bool CReaderRegistry::Halt(uint32_t requestId)
{
    pt::lock_guard hold(m_registryLock);
    try {
        // Past the bound a halt is answered as one that could not be recorded.
        if (m_haltedIds.size() >= kMaxHalts && m_haltedIds.count(requestId) == 0)
            return false;
        m_haltedIds.insert(requestId);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CReaderRegistry::Resume(uint32_t requestId)
{
    pt::lock_guard hold(m_registryLock);
    m_haltedIds.erase(requestId);
}

bool CReaderRegistry::HandOff(uint32_t requestId, char* buffer)
{
    CStoredProvider* provider = nullptr;
    bool dispatchEnded;
    {
        pt::lock_guard hold(m_registryLock);
        if (m_haltedIds.count(requestId) == 0) {
            for (auto& reader : m_readers) {
                if (pt::pthrequal(reader.first)) {
                    provider = reader.second;
                    break;
                }
            }
        }
        dispatchEnded = m_bDispatchEnded;
    }
    if (!provider)
        return false;
    // Once dispatch has ended nothing frees queued buffers until the queue is
    // discarded: waiting then would keep the plugin's Close from ending its Read.
    if (!buffer || dispatchEnded)
        return true;

    provider->handoff.wait();
    pt::lock_guard hold(m_registryLock);
    if (m_bDispatchEnded) {
        // Woken by the end of dispatch, or it ended meanwhile: this buffer will be
        // discarded without a wake, so the reader stays free.
        provider->handoff.post();
    } else {
        if (!provider->pending)
            m_pendingSlots.fetch_add(1, std::memory_order_relaxed);
        provider->pending = buffer;
    }
    return true;
}

void CReaderRegistry::WakePending(char* buffer)
{
    pt::lock_guard hold(m_registryLock);
    for (auto& reader : m_readers) {
        CStoredProvider* provider = reader.second;
        if (provider && provider->pending == buffer) {
            m_pendingSlots.fetch_sub(1, std::memory_order_relaxed);
            provider->pending = nullptr;
            provider->handoff.post();
        }
    }
}

void CReaderRegistry::BeginDispatch()
{
    pt::lock_guard hold(m_registryLock);
    m_bDispatchEnded = false;
}

void CReaderRegistry::EndDispatch()
{
    pt::lock_guard hold(m_registryLock);
    m_bDispatchEnded = true;
    for (auto& reader : m_readers) {
        CStoredProvider* provider = reader.second;
        if (provider && provider->pending) {
            m_pendingSlots.fetch_sub(1, std::memory_order_relaxed);
            provider->pending = nullptr;
            provider->handoff.post();
        }
    }
}

std::map<unsigned long, char*> CReaderRegistry::Readers()
{
    std::map<unsigned long, char*> readers;
    pt::lock_guard hold(m_registryLock);
    zo::CAllocFault::Check();
    for (const auto& reader : m_readers)
        readers.emplace(reader.first, reader.second ? reader.second->pending : nullptr);
    return readers;
}

std::map<unsigned long, const pt::semaphore*> CReaderRegistry::HandOffs()
{
    std::map<unsigned long, const pt::semaphore*> handoffs;
    pt::lock_guard hold(m_registryLock);
    zo::CAllocFault::Check();
    for (const auto& reader : m_readers)
        if (reader.second)
            handoffs.emplace(reader.first, &reader.second->handoff);
    return handoffs;
}

std::set<uint32_t> CReaderRegistry::HaltedIds()
{
    std::set<uint32_t> ids;
    pt::lock_guard hold(m_registryLock);
    zo::CAllocFault::Check();
    ids.insert(m_haltedIds.begin(), m_haltedIds.end());
    return ids;
}

size_t CReaderRegistry::Count()
{
    pt::lock_guard hold(m_registryLock);
    return m_readers.size();
}
