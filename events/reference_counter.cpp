// Reference counts of payload buffers.
#include "events/reference_counter.h"

#include <stdint.h>

#include <new>

#include "base/assert.h"

CReferenceCounter::CReferenceCounter() : m_buckets(kBuckets, nullptr)
{
    // Held for a few loads and stores only: a thread that finds one taken spins a
    // while before it sleeps, so that releases and dispatch do not trade wake-ups.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    for (Stripe& stripe : m_stripes)
        pthread_mutex_init(&stripe.lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

CReferenceCounter::~CReferenceCounter()
{
    for (Holders* chain : m_buckets) {
        while (chain) {
            Holders* const next = chain->next;
            FreeHolders(chain);
            chain = next;
        }
    }
    FreeHolders(m_spare);
    for (Stripe& stripe : m_stripes)
        pthread_mutex_destroy(&stripe.lock);
}

// What can break is the counter itself: a release that arrives once the core is gone
// finds its lock destroyed, which the system answers with an error.
static void LockRefs(pthread_mutex_t* lock)
{
    const int locked = pthread_mutex_lock(lock);
    ZO_ASSERT(locked == 0);
}

bool CReferenceCounter::Holders::Holds(unsigned long owner)
{
    for (size_t i = 0; i < count; ++i)
        if (At(i) == owner)
            return true;
    return false;
}

bool CReferenceCounter::Holders::Reserve()
{
    if (count < Capacity())
        return true;
    try {
        spill.reserve(spill.capacity() ? 2 * spill.capacity() : kInline);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CReferenceCounter::Holders::Add(unsigned long owner)
{
    ZO_ASSERT(count < Capacity());
    if (count >= kInline)
        spill.push_back(owner);  // within the capacity reserved: no allocation
    else
        owners[count] = owner;
    ++count;
}

void CReferenceCounter::Holders::Drop(unsigned long owner)
{
    for (size_t i = 0; i < count; ++i) {
        if (At(i) != owner)
            continue;
        // Owners are held once each: the last one takes the dropped one's place.
        At(i) = At(count - 1);
        if (count > kInline)
            spill.pop_back();
        --count;
        return;
    }
}

size_t CReferenceCounter::Bucket(const char* buffer)
{
    // Heap addresses share their low bits; the multiplication spreads the others.
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & (kBuckets - 1);
}

pthread_mutex_t* CReferenceCounter::Lock(const char* buffer)
{
    pthread_mutex_t* const lock = &m_stripes[Bucket(buffer) % kStripes].lock;
    LockRefs(lock);
    return lock;
}

CReferenceCounter::Holders* CReferenceCounter::Find(const char* buffer)
{
    Holders* h = m_buckets[Bucket(buffer)];
    while (h && h->buffer != buffer)
        h = h->next;
    return h;
}

void CReferenceCounter::Insert(Holders* holders)
{
    Holders*& head = m_buckets[Bucket(holders->buffer)];
    holders->next = head;
    head = holders;
}

void CReferenceCounter::Erase(Holders* holders)
{
    Holders** link = &m_buckets[Bucket(holders->buffer)];
    while (*link != holders)
        link = &(*link)->next;
    *link = holders->next;
    FreeHolders(holders);
}

CReferenceCounter::Holders* CReferenceCounter::NewHolders(const char* buffer)
{
    if (zo::CAllocFault::Fails())
        return nullptr;
    Holders* const holders = new (std::nothrow) Holders;
    if (holders) {
        holders->buffer = buffer;
        holders->next = nullptr;
        holders->dispatching = false;
        holders->count = 0;
    }
    return holders;
}

void CReferenceCounter::FreeHolders(Holders* holders) { delete holders; }

bool CReferenceCounter::Increment(char* buffer, unsigned long owner)
{
    if (!buffer)
        return true;
    bool added = true;
    pthread_mutex_t* const lock = Lock(buffer);
    Holders* holders = Find(buffer);
    if (holders) {
        if (!holders->Holds(owner) && (added = holders->Reserve()))
            holders->Add(owner);
    } else if ((holders = NewHolders(buffer)) != nullptr) {
        holders->Add(owner);
        Insert(holders);
    } else {
        added = false;
    }
    pthread_mutex_unlock(lock);
    return added;
}

bool CReferenceCounter::Decrement(char* buffer, unsigned long owner)
{
    if (!buffer)
        return true;
    pthread_mutex_t* const lock = Lock(buffer);
    // The plugin being called releases what it was handed: its reference ends
    // here, whatever its keep word says. The core still holds the buffer.
    uint32_t word = m_callWord.load(std::memory_order_acquire);
    if ((word & kLive) && m_callOwner.load(std::memory_order_relaxed) == owner &&
        m_callBuffer.load(std::memory_order_relaxed) == buffer)
        m_callWord.compare_exchange_strong(word, word & ~kLive);
    bool last = false;
    Holders* const holders = Find(buffer);
    if (holders) {
        holders->Drop(owner);
        last = holders->Unheld();
        if (last)
            Erase(holders);
    }
    pthread_mutex_unlock(lock);
    return last;
}

void CReferenceCounter::DropOwner(unsigned long owner, const std::function<void(char*)>& orphan)
{
    for (size_t stripe = 0; stripe < kStripes; ++stripe) {
        Holders* unheld = nullptr;  // unlinked from the table, chained through next
        LockRefs(&m_stripes[stripe].lock);
        for (size_t b = stripe; b < kBuckets; b += kStripes) {
            for (Holders** link = &m_buckets[b]; *link;) {
                Holders* const holders = *link;
                holders->Drop(owner);
                if (!holders->Unheld()) {
                    link = &holders->next;
                    continue;
                }
                *link = holders->next;
                holders->next = unheld;
                unheld = holders;
            }
        }
        pthread_mutex_unlock(&m_stripes[stripe].lock);
        while (unheld) {
            Holders* const next = unheld->next;
            char* const buffer = const_cast<char*>(unheld->buffer);
            FreeHolders(unheld);
            orphan(buffer);
            unheld = next;
        }
    }
}

bool CReferenceCounter::BeginCall(char* buffer, unsigned long owner)
{
    ZO_ASSERT(buffer && owner <= UINT32_MAX);
    if (m_dispatched) {
        // A kept reference joins the buffer's entry, which may need room.
        ZO_ASSERT(m_dispatched->buffer == buffer);
        if (m_room == 0) {
            pthread_mutex_t* const lock = Lock(buffer);
            const bool room = m_dispatched->Reserve();
            m_room = m_dispatched->Capacity() - m_dispatched->count;
            pthread_mutex_unlock(lock);
            if (!room)
                return false;
        }
    } else if (!m_spare && !(m_spare = NewHolders(nullptr))) {
        // A kept reference makes a new entry.
        return false;
    }
    m_callBuffer.store(buffer, std::memory_order_relaxed);
    m_callOwner.store(static_cast<uint32_t>(owner), std::memory_order_relaxed);
    m_callWord.store(++m_generation * kGeneration | kLive, std::memory_order_release);
    return true;
}

void CReferenceCounter::EndCall(bool keep)
{
    const uint32_t idle = m_generation * kGeneration;
    if (!keep) {
        m_callWord.store(idle, std::memory_order_release);
        return;
    }
    char* const buffer = m_callBuffer.load(std::memory_order_relaxed);
    pthread_mutex_t* const lock = Lock(buffer);
    if (m_callWord.exchange(idle) & kLive) {
        const unsigned long owner = m_callOwner.load(std::memory_order_relaxed);
        if (!m_dispatched) {
            // Held by dispatch as well: the buffer outlives any release until
            // EndDispatch.
            Holders* const holders = m_spare;
            m_spare = nullptr;
            holders->buffer = buffer;
            holders->dispatching = true;
            Insert(holders);
            m_dispatched = holders;
            m_room = holders->Capacity();
        }
        if (!m_dispatched->Holds(owner)) {
            m_dispatched->Add(owner);
            --m_room;
        }
    }
    pthread_mutex_unlock(lock);
}

bool CReferenceCounter::EndDispatch(char* buffer)
{
    if (!m_dispatched)
        return true;
    ZO_ASSERT(m_dispatched->buffer == buffer);
    pthread_mutex_t* const lock = Lock(buffer);
    m_dispatched->dispatching = false;
    const bool last = m_dispatched->Unheld();
    if (last)
        Erase(m_dispatched);
    pthread_mutex_unlock(lock);
    m_dispatched = nullptr;
    return last;
}
