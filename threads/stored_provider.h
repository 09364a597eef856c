// An entry of the reader-thread registry.
#pragma once

#include <stddef.h>

#include <new>

#include "base/alloc_fault.h"
#include "pt/sync.h"

// The name is the system's own and stays: this provides nothing, it is the reader
// registry's entry of one read thread. One per read thread in the registry. The registry lock guards pending; handoff
// counts 1 while nothing is pending and 0 while a buffer of the thread is in flight.
struct CStoredProvider {
    pt::semaphore handoff{1};
    char* pending = nullptr;  // the thread's last buffer, until it is freed

    // Allocated on a read thread's way into its plugin, where nothing may throw.
    static void* operator new(size_t size, const std::nothrow_t&) noexcept
    {
        return zo::CAllocFault::Fails() ? nullptr : ::operator new(size, std::nothrow);
    }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
    static void operator delete(void* p) noexcept { ::operator delete(p); }
};
