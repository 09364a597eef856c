// Owner-tagged reference counts on the core's payload buffers.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <vector>

#include "base/alloc_fault.h"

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
// dispatch thread put it and clears it there; a release of a buffer whose dispatch
// ended looks at the table only.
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
    // One buffer's holders, in a hash chain of m_buckets.
    struct Holders {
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

    // The table has a fixed number of chains, made with the counter, so that no
    // reference waits for it to grow; chains are guarded by stripes of locks, so
    // that releases of older buffers rarely meet the dispatch of the newest.
    static const size_t kBuckets = 4096;
    static const size_t kStripes = 64;
    // Entries freed under a stripe wait there, up to kPooled, for the end of a later
    // dispatch under the same stripe: a kept buffer then costs no allocation on the
    // dispatch thread and no free on the releasing one.
    static const size_t kPooled = 16;
    struct alignas(64) Stripe {
        pthread_mutex_t lock;  // guards the chains of the buckets b with b % kStripes its index
        Holders* pool = nullptr;  // unheld entries chained through next, pooled of them
        size_t pooled = 0;
    };

    static size_t Bucket(const char* buffer);
    Stripe& StripeOf(const char* buffer) { return m_stripes[Bucket(buffer) % kStripes]; }
    pthread_mutex_t* Lock(const char* buffer);         // locks and answers the buffer's stripe
    Holders* Find(const char* buffer);                  // the buffer's stripe locked
    void Insert(Holders* holders);                      // the buffer's stripe locked
    void Erase(Holders* holders);                       // the buffer's stripe locked; pools or frees holders
    static Holders* NewHolders(const char* buffer);     // null when it could not be allocated
    static void FreeHolders(Holders* holders);

    Stripe m_stripes[kStripes];
    std::vector<Holders*> m_buckets;  // the chains by buffer address; kBuckets long

    // One call of the dispatch under way, and what it kept. Each call takes the slot
    // after those kept so far: the dispatch thread marks it dead, writes buffer and
    // owner, then makes it live, and a call that keeps nothing leaves its slot to the
    // next. A release (under its buffer's stripe) ends a live slot of its buffer and
    // owner with one compare-and-swap of the word, which fails when the slot has moved
    // on to another call. The dispatch thread itself never writes a word a release may
    // be swapping, save to mark it dead, and takes no read-modify-write: it reads the
    // words of what was kept under the buffer's stripe at the end of the dispatch.
    // A line each: the dispatch thread rewrites the slot of the call under way while
    // releases read those before it.
    struct alignas(64) Kept {
        std::atomic<char*> buffer{nullptr};
        std::atomic<uint32_t> owner{0};
        std::atomic<uint32_t> word{0};
    };
    static const size_t kInlineKept = 8;
    bool GrowKept();  // the dispatch thread only; false when it could not be allocated
    // Ends owner's reference on the buffer under dispatch; the buffer's stripe locked.
    void DropKept(char* buffer, unsigned long owner);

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
};

template <class Visit> void CReferenceCounter::ForEachHeld(Visit visit)
{
    for (size_t stripe = 0; stripe < kStripes; ++stripe) {
        pthread_mutex_lock(&m_stripes[stripe].lock);
        for (size_t b = stripe; b < kBuckets; b += kStripes)
            for (Holders* holders = m_buckets[b]; holders; holders = holders->next)
                for (size_t i = 0; i < holders->count; ++i)
                    visit(holders->buffer, holders->At(i));
        pthread_mutex_unlock(&m_stripes[stripe].lock);
    }
}
