// Owner-tagged reference counts on the core's payload buffers.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <vector>

#include "base/alloc_fault.h"
#include "pt/mutex.h"

// Records who holds which payload buffer. The holder whose Decrement answers true
// owns the buffer from then on: it wakes the readers waiting on it and frees it.
// The counter never allocates or frees buffers itself.
//
// An owner holds a buffer or not: a second reference of the same owner adds nothing
// that one release would not drop. The dispatch thread's own hold on the buffer it
// delivers, and the references kept during its dispatch, stay outside the table
// (BeginCall, EndCall, EndDispatch): a delivery takes no lock, and a buffer that was
// kept takes one, at the end of its dispatch, when what is still kept moves into the
// table. A release from another thread meanwhile finds the kept reference where the
// dispatch thread put it and clears it there (a buffer whose keepers have all done so
// by the end takes no lock at all); a release of a buffer whose dispatch ended looks
// at the table only.
//
// Thread safety: Increment, Decrement and DropOwner may come from any thread;
// BeginCall, EndCall and EndDispatch from the dispatch thread only, one dispatch at
// a time. The table's lock is not one but kStripes: a buffer's chain, and the pool
// of its stripe, are guarded by the stripe of its bucket, so releases of older
// buffers rarely meet the dispatch of the newest. No path holds two stripes, save
// GrowKept and RestartGenerations, which hold them all, taken in index order.
//
// Releasing threads write the lines of every stripe in turn, so the dispatch thread
// finds those of a kept buffer's stripe, and the entry it takes from there, in
// another cache: it asks for the stripe's lines once the first call of a dispatch
// has kept the buffer, and for the spare entry's as soon as it takes it, so that the
// misses overlap the calls and events in between. A stripe's bucket heads and pool
// lie on lines of their own, and each entry on its own line, so that what one stripe
// writes never moves a line another stripe's holder is using.
//
// Invariants: a buffer is in the table only once its dispatch has ended, and stays
// allocated while it is there; an entry in the table holds at least one owner; the
// slots a release may read, m_slots of them, are those kept so far in the dispatch
// under way and the call under way.
//
// Ordering: each call takes the slot after those kept so far: the dispatch thread
// marks its word dead, writes buffer and owner, then makes the word live with a
// release store. A release (under its buffer's stripe) ends a live slot of its
// buffer and owner with one compare-and-swap of the word, which fails when the slot
// has moved on to another call: each call's word carries a generation of its own.
// The word is 32 bits wide, so that on i386 too a call stores it with one plain
// store (a 64-bit one goes through the x87 unit, reloading from the stack what was
// just stored there, which waits for every store before it); when the generations
// run out the dispatch thread holds every stripe, so that no release is between its
// look at a slot and its swap, and numbers the slots a release may read anew, so a
// generation never comes round again while a release could mistake it. The
// dispatch thread never writes a word a release may be swapping, save to mark it
// dead, and takes no read-modify-write: it reads the words of what was kept under
// the buffer's stripe at the end of the dispatch.
class CReferenceCounter {
public:
    CReferenceCounter();
    ~CReferenceCounter();
    CReferenceCounter(const CReferenceCounter&) = delete;
    CReferenceCounter& operator=(const CReferenceCounter&) = delete;

    // Adds one reference of owner on buffer, which no dispatch is handing out; a null
    // buffer is ignored. False, with nothing added, when the entry could not be allocated.
    bool Increment(char* buffer, unsigned long owner);
    // Drops every reference of owner on buffer. True when the buffer was referenced
    // before and no reference is left now, or when buffer is null.
    bool Decrement(char* buffer, unsigned long owner);
    // Drops every reference of owner on any buffer and hands each buffer that no one
    // references any more to orphan, which owns it from then on. Allocates nothing,
    // so that unloading a plugin frees what it kept however short of memory the
    // process is; orphan runs with no lock of the counter held.
    void DropOwner(unsigned long owner, const std::function<void(char*)>& orphan);

    // The dispatch thread only, around each call that hands buffer (not null) to
    // owner while the core holds it: BeginCall makes sure a kept reference can be
    // recorded without allocating, false when it cannot (the delivery is skipped);
    // EndCall records the reference when keep is set and owner did not release
    // the buffer during the call. EndDispatch drops the core's hold after the
    // last call: true when no one holds the buffer any more.
    bool BeginCall(char* buffer, unsigned long owner);
    void EndCall(bool keep);
    bool EndDispatch(char* buffer);

    // For the counters: calls visit(buffer, owner) for each reference of a buffer
    // whose dispatch has ended, a buffer's references one after another, with one
    // stripe locked at a time; the buffer stays allocated meanwhile. visit must not
    // block or call into the counter.
    template <class Visit> void ForEachHeld(Visit visit);

private:
    // One buffer's holders, in a hash chain of its stripe.
    struct alignas(64) Holders {
        static const size_t kInline = 4;
        const char* buffer;
        Holders* next;
        size_t count;      // owners held, the first kInline in owners, the rest in spill
        unsigned long owners[kInline];
        std::vector<unsigned long, zo::FaultAllocator<unsigned long>> spill;

        unsigned long& At(size_t i) { return i < kInline ? owners[i] : spill[i - kInline]; }
        size_t Capacity() const { return kInline + spill.capacity(); }
        bool Holds(unsigned long owner);
        // Room for owners in all; false when it could not be allocated.
        bool Reserve(size_t owners);
        void Add(unsigned long owner);  // owner not held, room reserved
        void Drop(unsigned long owner);
        bool Unheld() const { return count == 0; }
    };

    // A slot's word: a generation that tells one call from the next, and whether
    // the reference of the slot's owner still stands.
    static const uint32_t kLive = 1;
    static const uint32_t kGeneration = 2;
    static const uint32_t kLastGeneration = UINT32_MAX / kGeneration;

    // The table has a fixed number of chains, made with the counter, so that no
    // reference waits for it to grow.
    static const size_t kStripes = 64;
    static const size_t kBucketsPerStripe = 64;
    // Entries freed under a stripe wait there, up to kPooled, for the end of a later
    // dispatch under the same stripe: a kept buffer then costs no allocation on the
    // dispatch thread and no free on the releasing one. They are kept in an array, so
    // that taking one reads no line of the entry a releasing thread last wrote.
    static const size_t kPooled = 16;
    struct alignas(64) Stripe {
        // Held for a few loads and stores only: adaptive.
        pt::mutex lock{true};
        size_t pooled GUARDED_BY(lock) = 0;
        Holders* pool[kPooled] GUARDED_BY(lock);  // unheld entries, pooled of them
        alignas(64) Holders* buckets[kBucketsPerStripe] GUARDED_BY(lock) = {};  // the chains
    };

    // The stripe and the chain of buffer's bucket.
    static size_t Hash(const char* buffer);
    Stripe& StripeOf(const char* buffer) { return m_stripes[Hash(buffer) / kBucketsPerStripe]; }
    Holders*& Chain(Stripe& stripe, const char* buffer) REQUIRES(stripe.lock);
    // The chain operations, with the buffer's stripe held.
    Holders* Find(Stripe& stripe, const char* buffer) REQUIRES(stripe.lock);
    void Insert(Stripe& stripe, Holders* holders) REQUIRES(stripe.lock);
    void Erase(Stripe& stripe, Holders* holders) REQUIRES(stripe.lock);  // pools or frees holders
    static Holders* NewHolders(const char* buffer);     // null when it could not be allocated
    static void FreeHolders(Holders* holders);

    Stripe m_stripes[kStripes];

    // One call of the dispatch under way, and what it kept; a call that keeps
    // nothing leaves its slot to the next (see above). A line each: the dispatch
    // thread rewrites the slot of the call under way while releases read those
    // before it.
    struct alignas(64) Kept {
        std::atomic<char*> buffer{nullptr};
        std::atomic<uint32_t> owner{0};
        std::atomic<uint32_t> word{0};
    };
    static const size_t kInlineKept = 8;
    // The dispatch thread only; false when it could not be allocated. Holds every
    // stripe while it moves the slots.
    bool GrowKept();
    // The dispatch thread only, once the last generation is used: numbers the slots a
    // release may read from the first generation on, each still live or dead.
    void RestartGenerations();
    // Every stripe, in index order: what GrowKept and RestartGenerations hold, in a
    // loop the analysis cannot follow.
    void LockStripes() NO_THREAD_SAFETY_ANALYSIS;
    void UnlockStripes() NO_THREAD_SAFETY_ANALYSIS;
    // Ends owner's reference on the buffer under dispatch; the buffer's stripe locked.
    void DropKept(const Stripe& stripe, char* buffer, unsigned long owner) REQUIRES(stripe.lock);

    // The slots of the dispatch under way, m_slots of them that a release may find:
    // those kept and the call under way. m_kept changes with every stripe locked,
    // when it grows.
    Kept m_inlineKept[kInlineKept];
    Kept* m_kept = m_inlineKept;
    alignas(64) std::atomic<size_t> m_slots{0};
    // The dispatch thread only: the generation of the last call, the references kept
    // so far in the dispatch under way, the room of m_kept, and the entry the
    // references still kept at the end of a dispatch move into, with room for every
    // one kept so far.
    uint32_t m_generation = 0;
    size_t m_keptCount = 0;
    size_t m_keptCapacity = kInlineKept;
    Holders* m_spare = nullptr;

    friend class CReferenceCounterTestPeer;
};

template <class Visit> void CReferenceCounter::ForEachHeld(Visit visit)
{
    for (size_t stripe = 0; stripe < kStripes; ++stripe) {
        pt::lock_guard hold(m_stripes[stripe].lock);
        for (Holders* chain : m_stripes[stripe].buckets)
            for (Holders* holders = chain; holders; holders = holders->next)
                for (size_t i = 0; i < holders->count; ++i)
                    visit(holders->buffer, holders->At(i));
    }
}
