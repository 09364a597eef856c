// Reference counts of payload buffers.
#include "events/reference_counter.h"

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <new>

#include "base/assert.h"
#include "events/prefetch.h"

CReferenceCounter::CReferenceCounter() = default;

// No thread is left to race: the analysis need not see the stripes' pools taken.
CReferenceCounter::~CReferenceCounter() NO_THREAD_SAFETY_ANALYSIS
{
    for (Stripe& stripe : m_stripes) {
        for (Holders* chain : stripe.buckets) {
            while (chain) {
                Holders* const next = chain->next;
                FreeHolders(chain);
                chain = next;
            }
        }
        for (size_t i = 0; i < stripe.pooled; ++i)
            FreeHolders(stripe.pool[i]);
    }
    FreeHolders(m_spare);
    if (m_kept != m_inlineKept)
        delete[] m_kept;
}

bool CReferenceCounter::Holders::Holds(unsigned long owner)
{
    for (size_t i = 0; i < count; ++i)
        if (At(i) == owner)
            return true;
    return false;
}

bool CReferenceCounter::Holders::Reserve(size_t owners)
{
    if (owners <= Capacity())
        return true;
    try {
        spill.reserve(std::max(owners - kInline, 2 * spill.capacity()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CReferenceCounter::Holders::Add(unsigned long owner)
{
    ZO_CHECK(count < Capacity());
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

size_t CReferenceCounter::Hash(const char* buffer)
{
    // Heap addresses share their low bits; the multiplication spreads the others.
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) % (kStripes * kBucketsPerStripe);
}

CReferenceCounter::Holders*& CReferenceCounter::Chain(Stripe& stripe, const char* buffer)
{
    const size_t hash = Hash(buffer);
    ZO_CHECK(&stripe == &m_stripes[hash / kBucketsPerStripe]);  // the stripe held is the buffer's
    return stripe.buckets[hash % kBucketsPerStripe];
}

CReferenceCounter::Holders* CReferenceCounter::Find(Stripe& stripe, const char* buffer)
{
    Holders* h = Chain(stripe, buffer);
    while (h && h->buffer != buffer)
        h = h->next;
    return h;
}

void CReferenceCounter::Insert(Stripe& stripe, Holders* holders)
{
    Holders*& head = Chain(stripe, holders->buffer);
    holders->next = head;
    head = holders;
}

void CReferenceCounter::Erase(Stripe& stripe, Holders* holders)
{
    Holders** link = &Chain(stripe, holders->buffer);
    while (*link != holders)
        link = &(*link)->next;
    *link = holders->next;
    if (stripe.pooled == kPooled)
        FreeHolders(holders);
    else
        stripe.pool[stripe.pooled++] = holders;
}

CReferenceCounter::Holders* CReferenceCounter::NewHolders(const char* buffer)
{
    if (zo::CAllocFault::Fails())
        return nullptr;
    Holders* const holders = new (std::nothrow) Holders;
    if (holders) {
        holders->buffer = buffer;
        holders->next = nullptr;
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
    Stripe& stripe = StripeOf(buffer);
    pt::lock_guard hold(stripe.lock);
    Holders* holders = Find(stripe, buffer);
    if (holders) {
        if (!holders->Holds(owner) && (added = holders->Reserve(holders->count + 1)))
            holders->Add(owner);
    } else if ((holders = NewHolders(buffer)) != nullptr) {
        holders->Add(owner);
        Insert(stripe, holders);
    } else {
        added = false;
    }
    return added;
}

bool CReferenceCounter::Decrement(char* buffer, unsigned long owner)
{
    if (!buffer)
        return true;
    Stripe& stripe = StripeOf(buffer);
    pt::lock_guard hold(stripe.lock);
    // A buffer in the table is one whose dispatch ended: nothing of the dispatch
    // thread's can concern it.
    if (Holders* const holders = Find(stripe, buffer)) {
        holders->Drop(owner);
        const bool last = holders->Unheld();
        if (last)
            Erase(stripe, holders);
        return last;
    }
    // Else it is the buffer under dispatch, or one not held.
    DropKept(stripe, buffer, owner);
    return false;
}

void CReferenceCounter::DropKept(const Stripe& stripe, char* buffer, unsigned long owner)
{
    ZO_ASSERT(&stripe == &StripeOf(buffer));
    const size_t slots = m_slots.load(std::memory_order_acquire);
    for (size_t i = 0; i < slots; ++i) {
        Kept& k = m_kept[i];
        uint32_t word = k.word.load(std::memory_order_acquire);
        if (!(word & kLive) || k.buffer.load(std::memory_order_acquire) != buffer ||
            k.owner.load(std::memory_order_acquire) != owner)
            continue;
        // Buffer and owner are the word's when the word has not moved on since: a
        // later call's buffer or owner comes after its dead word. An owner is called
        // once in a dispatch: what it kept is in no other slot.
        if (k.word.compare_exchange_strong(word, word & ~kLive))
            return;
    }
}

void CReferenceCounter::DropOwner(unsigned long owner, const std::function<void(char*)>& orphan)
{
    for (Stripe& stripe : m_stripes) {
        Holders* unheld = nullptr;  // unlinked from the table, chained through next
        {
            pt::lock_guard hold(stripe.lock);
            for (Holders*& chain : stripe.buckets) {
                for (Holders** link = &chain; *link;) {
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
        }
        while (unheld) {
            Holders* const next = unheld->next;
            char* const buffer = const_cast<char*>(unheld->buffer);
            FreeHolders(unheld);
            orphan(buffer);
            unheld = next;
        }
    }
}

void CReferenceCounter::LockStripes()
{
    for (Stripe& stripe : m_stripes)
        stripe.lock.lock();
}

void CReferenceCounter::UnlockStripes()
{
    for (Stripe& stripe : m_stripes)
        stripe.lock.unlock();
}

bool CReferenceCounter::GrowKept()
{
    if (zo::CAllocFault::Fails())
        return false;
    const size_t capacity = 2 * m_keptCapacity;
    Kept* const grown = new (std::nothrow) Kept[capacity];
    if (!grown)
        return false;
    // Releases read the slots under their buffer's stripe: all of them wait.
    LockStripes();
    for (size_t i = 0; i < m_keptCount; ++i) {
        grown[i].buffer.store(m_kept[i].buffer.load(std::memory_order_relaxed), std::memory_order_relaxed);
        grown[i].owner.store(m_kept[i].owner.load(std::memory_order_relaxed), std::memory_order_relaxed);
        grown[i].word.store(m_kept[i].word.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    Kept* const old = m_kept;
    m_kept = grown;
    m_keptCapacity = capacity;
    UnlockStripes();
    if (old != m_inlineKept)
        delete[] old;
    return true;
}

void CReferenceCounter::RestartGenerations()
{
    // With every stripe held no release has read a word it is yet to swap, and each
    // one after reads m_slots anew: past the slots numbered here it finds only words
    // of later calls.
    LockStripes();
    const size_t slots = m_slots.load(std::memory_order_relaxed);
    for (size_t i = 0; i < slots; ++i) {
        const uint32_t live = m_kept[i].word.load(std::memory_order_relaxed) & kLive;
        m_kept[i].word.store(static_cast<uint32_t>(i + 1) * kGeneration | live, std::memory_order_relaxed);
    }
    m_generation = static_cast<uint32_t>(slots);
    UnlockStripes();
}

bool CReferenceCounter::BeginCall(char* buffer, unsigned long owner)
{
    // The one caller passes a buffer it tested and a 32-bit plugin id: a check per
    // delivery would guard what the types already do, so it is the debug kind.
    ZO_ASSERT(buffer && owner <= UINT32_MAX);
    // Room for one more kept reference, in the slots and in the entry it may move into.
    const size_t kept = m_keptCount;
    if (kept == m_keptCapacity && !GrowKept())
        return false;
    if (!m_spare && !(m_spare = NewHolders(nullptr)))
        return false;
    // The spare's own room is enough for the first few: its line, asked for when it
    // was taken, is read no sooner than the end of the dispatch that writes it.
    if (kept >= Holders::kInline && !m_spare->Reserve(kept + 1))
        return false;
    if (m_generation == kLastGeneration)
        RestartGenerations();
    // Dead before it changes, so that a release that read the slot's former call
    // fails its swap; live, and counted, before the call hands the buffer out.
    Kept& k = m_kept[kept];
    const uint32_t generation = ++m_generation * kGeneration;
    k.word.store(generation, std::memory_order_relaxed);
    k.buffer.store(buffer, std::memory_order_release);
    k.owner.store(static_cast<uint32_t>(owner), std::memory_order_release);
    k.word.store(generation | kLive, std::memory_order_release);
    // Calls that keep nothing leave the count as it was, and its line shared.
    if (m_slots.load(std::memory_order_relaxed) != kept + 1)
        m_slots.store(kept + 1, std::memory_order_release);
    return true;
}

void CReferenceCounter::EndCall(bool keep)
{
    // A kept slot stays, live unless released during the call; another is the next call's.
    if (!keep)
        return;
    if (m_keptCount++ == 0) {
        // The end of the dispatch locks the stripe, pops its pool and links a chain.
        const char* const buffer = m_kept[0].buffer.load(std::memory_order_relaxed);
        const size_t hash = Hash(buffer);
        const char* const stripe = reinterpret_cast<const char*>(&m_stripes[hash / kBucketsPerStripe]);
        for (size_t at = 0; at < offsetof(Stripe, buckets); at += 64)
            zo::PrefetchForWrite(stripe + at);
        zo::PrefetchForWrite(stripe + offsetof(Stripe, buckets) + hash % kBucketsPerStripe * sizeof(Holders*));
    }
}

bool CReferenceCounter::EndDispatch(char* buffer)
{
    const size_t kept = m_keptCount;
    if (kept == 0) {
        m_slots.store(0, std::memory_order_relaxed);
        return true;
    }
    // Releases only ever end the references kept: once none stands, none comes back
    // and nothing is left to move, so the buffer is the dispatch thread's to free
    // without the stripe that a release of it has just held.
    bool standing = false;
    for (size_t i = 0; i < kept && !standing; ++i)
        standing = m_kept[i].word.load(std::memory_order_acquire) & kLive;
    if (!standing) {
        m_keptCount = 0;
        m_slots.store(0, std::memory_order_relaxed);
        return true;
    }
    // Under the stripe, so that no release of the buffer is between the slots and the table.
    Stripe& stripe = StripeOf(buffer);
    pt::lock_guard hold(stripe.lock);
    Holders* const holders = m_spare;
    for (size_t i = 0; i < kept; ++i) {
        Kept& k = m_kept[i];
        ZO_CHECK(k.buffer.load(std::memory_order_relaxed) == buffer);
        const unsigned long owner = k.owner.load(std::memory_order_relaxed);
        if ((k.word.load(std::memory_order_relaxed) & kLive) && !holders->Holds(owner))
            holders->Add(owner);
    }
    m_keptCount = 0;
    m_slots.store(0, std::memory_order_relaxed);
    const bool last = holders->Unheld();
    if (!last) {
        holders->buffer = buffer;
        Insert(stripe, holders);
        // The next kept buffer's entry, when one waits here; it is written then.
        m_spare = stripe.pooled ? stripe.pool[--stripe.pooled] : nullptr;
        if (m_spare)
            zo::PrefetchForWrite(m_spare);
    }
    return last;
}
