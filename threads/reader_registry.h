// The reader-thread registry: read threads, halted requests and the buffer handoff
// that gives each read thread at most one buffer in flight.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <set>

#include "base/alloc_fault.h"
#include "pt/mutex.h"
#include "threads/stored_provider.h"

// Thread safety: read threads register and remove themselves (Add, Remove) and hand
// off their buffers (HandOff); any sender halts and resumes requests; whoever drops
// a buffer's last reference wakes its readers (Wake); the dispatch thread's start
// and end call BeginDispatch and EndDispatch. Each takes m_registryLock for its look
// and change, posts semaphores under it but takes no other lock, and never waits
// while holding it: HandOff waits on its entry's semaphore between two holds.
//
// Invariants: m_pendingSlots counts the entries whose pending slot names a buffer;
// an entry's semaphore counts 1 while its slot is empty and 0 while a buffer of its
// thread is in flight; once dispatch has ended HandOff fills no slot, and the end
// of dispatch emptied those filled before it.
//
// Ordering: a slot is filled, under the lock, before its buffer is queued, and the
// queue's lock orders that before any release of the buffer. So whoever drops the
// last reference reads m_pendingSlots not 0 and takes the lock; while no slot is
// pending, Wake is one load. Entries belong to their threads: one left behind
// belongs to a thread that never removed itself, and the destructor leaves it.
class CReaderRegistry {
public:
    CReaderRegistry() = default;
    CReaderRegistry(const CReaderRegistry&) = delete;
    CReaderRegistry& operator=(const CReaderRegistry&) = delete;

    // Registers threadId as a read thread (once); pending names a buffer it is
    // waiting to see freed, as after a handoff of it. False, with nothing
    // registered, when the entry could not be allocated.
    bool Add(unsigned long threadId, char* pending = nullptr) EXCLUDES(m_registryLock);
    // Removes the entry of threadId, if it has one.
    void Remove(unsigned long threadId) EXCLUDES(m_registryLock);

    // The most requests halted at once: a halt is forgotten only when its request
    // starts again, so a sender that halts ever new ids would grow the table for ever.
    static const size_t kMaxHalts = 65536;
    // False, with nothing recorded, when the entry could not be allocated or
    // kMaxHalts other requests are halted.
    bool Halt(uint32_t requestId) EXCLUDES(m_registryLock);
    void Resume(uint32_t requestId) EXCLUDES(m_registryLock);

    // False when requestId is halted or the calling thread is no registered reader;
    // otherwise waits until the reader's previous buffer was freed and records buffer.
    // Once dispatch has ended it neither waits nor records.
    bool HandOff(uint32_t requestId, char* buffer) EXCLUDES(m_registryLock);
    // Clears every reader's pending slot that names buffer and lets that reader hand
    // off again; called by whoever dropped the buffer's last reference, before freeing.
    // Takes no lock while no slot is pending (see above).
    void Wake(char* buffer) EXCLUDES(m_registryLock)
    {
        if (buffer && m_pendingSlots.load(std::memory_order_acquire) != 0)
            WakePending(buffer);
    }

    // Set by the start of dispatch: handoffs wait for their previous buffer again.
    void BeginDispatch() EXCLUDES(m_registryLock);
    // Nothing frees queued buffers any more until the queue is discarded, so a reader
    // waiting for one would block its plugin's Close for ever: releases the waiting
    // readers and lets later handoffs pass.
    void EndDispatch() EXCLUDES(m_registryLock);

    // Copies for tests and tools: each reader thread with its pending buffer, and
    // the halted request ids. A copy that cannot be allocated throws std::bad_alloc
    // with the lock left free.
    std::map<unsigned long, char*> Readers() EXCLUDES(m_registryLock);
    std::set<uint32_t> HaltedIds() EXCLUDES(m_registryLock);
    // The read threads registered now.
    size_t Count() EXCLUDES(m_registryLock);
    // The addresses of the readers' handoff semaphores, for tests that watch a reader
    // sleep on one; an entry lives only as long as its thread is registered.
    std::map<unsigned long, const pt::semaphore*> HandOffs() EXCLUDES(m_registryLock);

private:
    void WakePending(char* buffer) EXCLUDES(m_registryLock);

    // Guards the halted ids, the readers, every entry's pending slot and the end of dispatch.
    pt::mutex m_registryLock;
    std::set<uint32_t, std::less<uint32_t>, zo::FaultAllocator<uint32_t>> m_haltedIds GUARDED_BY(m_registryLock);
    // Reader thread id -> its entry; entries belong to their threads.
    std::map<unsigned long, CStoredProvider*, std::less<unsigned long>,
             zo::FaultAllocator<std::pair<const unsigned long, CStoredProvider*>>>
        m_readers GUARDED_BY(m_registryLock);
    // Set once the dispatch thread has ended; handoffs no longer wait, since nothing
    // would free the buffers they wait for.
    bool m_bDispatchEnded GUARDED_BY(m_registryLock) = false;
    // Written under m_registryLock, read without it.
    std::atomic<size_t> m_pendingSlots{0};
};
