// Owner-tagged reference counts on the core's payload buffers.
#pragma once

#include <pthread.h>

#include <map>
#include <utility>
#include <vector>

#include "base/alloc_fault.h"

// Records who holds which payload buffer. The holder whose Decrement answers true
// owns the buffer from then on: it wakes the readers waiting on it and frees it.
// The counter never allocates or frees buffers itself.
class CReferenceCounter {
public:
    CReferenceCounter();
    ~CReferenceCounter();
    CReferenceCounter(const CReferenceCounter&) = delete;
    CReferenceCounter& operator=(const CReferenceCounter&) = delete;

    // Adds one reference of owner on buffer; a null buffer is ignored. False, with
    // nothing added, when the entry could not be allocated.
    bool Increment(char* buffer, unsigned long owner);
    // Drops every reference of owner on buffer. True when the buffer was referenced
    // before and no reference is left now, or when buffer is null.
    bool Decrement(char* buffer, unsigned long owner);
    // Drops every reference of owner on any buffer; answers the buffers that no one
    // references any more, which the caller now owns.
    std::vector<char*> DropOwner(unsigned long owner);

private:
    pthread_mutex_t m_lock;                         // guards m_refs
    // m_lock: one entry per reference, oldest first.
    std::multimap<const char*, unsigned long, std::less<const char*>,
                  zo::FaultAllocator<std::pair<const char* const, unsigned long>>>
        m_refs;
};
