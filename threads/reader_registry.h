// The reader-thread registry: read threads, halted requests and the buffer handoff
// that gives each read thread at most one buffer in flight.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <set>

#include "base/alloc_fault.h"
#include "threads/stored_provider.h"

class CReaderRegistry {
public:
    CReaderRegistry() { pthread_mutex_init(&m_registryLock, nullptr); }
    // Entries left behind belong to threads that never removed themselves.
    ~CReaderRegistry() { pthread_mutex_destroy(&m_registryLock); }
    CReaderRegistry(const CReaderRegistry&) = delete;
    CReaderRegistry& operator=(const CReaderRegistry&) = delete;

    // Registers threadId as a read thread (once); pending names a buffer it is
    // waiting to see freed, as after a handoff of it. False, with nothing
    // registered, when the entry could not be allocated.
    bool Add(unsigned long threadId, char* pending = nullptr);
    // Removes the entry of threadId, if it has one.
    void Remove(unsigned long threadId);

    // The most requests halted at once: a halt is forgotten only when its request
    // starts again, so a sender that halts ever new ids would grow the table for ever.
    static const size_t kMaxHalts = 65536;
    // False, with nothing recorded, when the entry could not be allocated or
    // kMaxHalts other requests are halted.
    bool Halt(uint32_t requestId);
    void Resume(uint32_t requestId);

    // False when requestId is halted or the calling thread is no registered reader;
    // otherwise waits until the reader's previous buffer was freed and records buffer.
    // Once dispatch has ended it neither waits nor records.
    bool HandOff(uint32_t requestId, char* buffer);
    // Clears every reader's pending slot that names buffer and lets that reader hand
    // off again; called by whoever dropped the buffer's last reference, before freeing.
    // Takes no lock while no slot is pending: a slot is filled before its buffer is
    // queued, so whoever frees the buffer sees it counted.
    void Wake(char* buffer)
    {
        if (buffer && m_pendingSlots.load(std::memory_order_acquire) != 0)
            WakePending(buffer);
    }

    // Set by the start of dispatch: handoffs wait for their previous buffer again.
    void BeginDispatch();
    // Nothing frees queued buffers any more until the queue is discarded, so a reader
    // waiting for one would block its plugin's Close for ever: releases the waiting
    // readers and lets later handoffs pass.
    void EndDispatch();

    // Copies for tests and tools: each reader thread with its pending buffer, and
    // the halted request ids. A copy that cannot be allocated throws std::bad_alloc
    // with the lock left free.
    std::map<unsigned long, char*> Readers();
    std::set<uint32_t> HaltedIds();
    // The read threads registered now.
    size_t Count();
    // The addresses of the readers' handoff semaphores, for tests that watch a reader
    // sleep on one; an entry lives only as long as its thread is registered.
    std::map<unsigned long, const pt::semaphore*> HandOffs();

private:
    void WakePending(char* buffer);

    pthread_mutex_t m_registryLock;  // guards m_haltedIds, m_readers, every pending slot, m_bDispatchEnded
    std::set<uint32_t, std::less<uint32_t>, zo::FaultAllocator<uint32_t>> m_haltedIds;  // m_registryLock
    // m_registryLock: reader thread id -> its entry; entries belong to their threads.
    std::map<unsigned long, CStoredProvider*, std::less<unsigned long>,
             zo::FaultAllocator<std::pair<const unsigned long, CStoredProvider*>>>
        m_readers;
    // m_registryLock: set once the dispatch thread has ended; handoffs no longer wait,
    // since nothing would free the buffers they wait for.
    bool m_bDispatchEnded = false;
    // Pending slots that name a buffer; written under m_registryLock, read without it.
    std::atomic<size_t> m_pendingSlots{0};
};
