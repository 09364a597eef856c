// The entry-point calls that the core's own plugin threads are making right now.
#pragma once

#include <pthread.h>

#include <set>

#include "base/alloc_fault.h"

// A plugin ends its long calls at Close, but the thread that made the call still
// runs the last instructions of the plugin's code when the call returns. The core
// notes each call from before its thread starts until the call has returned, so
// that a library is released only once no thread of the core is inside it.
class CPluginCalls {
public:
    CPluginCalls() { pthread_mutex_init(&m_lock, nullptr); }
    ~CPluginCalls() { pthread_mutex_destroy(&m_lock); }
    CPluginCalls(const CPluginCalls&) = delete;
    CPluginCalls& operator=(const CPluginCalls&) = delete;

    // False, with nothing noted, when the note could not be allocated.
    bool Enter(const void* entryPoint);
    void Leave(const void* entryPoint);
    // True while a call of any of the given entry points (nulls ignored) is in progress.
    bool InProgress(const void* const* entryPoints, int count);
    // Waits up to timeoutMs for those calls to return; true once none is left.
    bool WaitUntilIdle(const void* const* entryPoints, int count, unsigned timeoutMs);

private:
    pthread_mutex_t m_lock;                 // guards m_calls
    // m_lock: one entry per call in progress.
    std::multiset<const void*, std::less<const void*>, zo::FaultAllocator<const void*>> m_calls;
};
