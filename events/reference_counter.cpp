// Reference counts of payload buffers.
#include "events/reference_counter.h"

#include <iterator>

#include "base/assert.h"

CReferenceCounter::CReferenceCounter() { pthread_mutex_init(&m_lock, nullptr); }

CReferenceCounter::~CReferenceCounter() { pthread_mutex_destroy(&m_lock); }

// A count is the number of entries, so it cannot go below zero; what can break is the
// counter itself: a release that arrives once the core is gone finds its lock
// destroyed, which the system answers with an error.
static void LockRefs(pthread_mutex_t* lock)
{
    const int locked = pthread_mutex_lock(lock);
    ZO_ASSERT(locked == 0);
}

bool CReferenceCounter::Increment(char* buffer, unsigned long owner)
{
    if (!buffer)
        return true;
    bool added = true;
    LockRefs(&m_lock);
    // Equal keys go behind the existing ones, so a buffer's entries stay in order.
    try {
        m_refs.emplace(buffer, owner);
    } catch (const std::bad_alloc&) {
        added = false;
    }
    pthread_mutex_unlock(&m_lock);
    return added;
}

bool CReferenceCounter::Decrement(char* buffer, unsigned long owner)
{
    if (!buffer)
        return true;
    LockRefs(&m_lock);
    auto range = m_refs.equal_range(buffer);
    if (range.first == range.second) {
        pthread_mutex_unlock(&m_lock);
        return false;
    }
    for (auto it = range.first; it != range.second;) {
        if (it->second == owner)
            it = m_refs.erase(it);
        else
            ++it;
    }
    const bool last = m_refs.find(buffer) == m_refs.end();
    pthread_mutex_unlock(&m_lock);
    return last;
}

std::vector<char*> CReferenceCounter::DropOwner(unsigned long owner)
{
    std::vector<char*> orphans;
    LockRefs(&m_lock);
    for (auto it = m_refs.begin(); it != m_refs.end();) {
        if (it->second != owner) {
            ++it;
            continue;
        }
        char* const buffer = const_cast<char*>(it->first);
        it = m_refs.erase(it);
        // Entries of one buffer are adjacent: it is orphaned when none is left.
        const bool before = it != m_refs.begin() && std::prev(it)->first == buffer;
        const bool after = it != m_refs.end() && it->first == buffer;
        if (!before && !after)
            orphans.push_back(buffer);
    }
    pthread_mutex_unlock(&m_lock);
    return orphans;
}
