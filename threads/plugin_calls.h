// The entry-point calls that the core's own plugin threads are making right now.
#pragma once

#include <set>

#include "base/alloc_fault.h"
#include "pt/mutex.h"

// A plugin ends its long calls at Close, but the thread that made the call still
// runs the last instructions of the plugin's code when the call returns. The core
// notes each call from before its thread starts until the call has returned, so
// that a library is released only once no thread of the core is inside it.
class CPluginCalls {
public:
    CPluginCalls() = default;
    CPluginCalls(const CPluginCalls&) = delete;
    CPluginCalls& operator=(const CPluginCalls&) = delete;

    // False, with nothing noted, when the note could not be allocated.
    bool Enter(const void* entryPoint) EXCLUDES(m_lock);
    void Leave(const void* entryPoint) EXCLUDES(m_lock);
    // True while a call of any of the given entry points (nulls ignored) is in progress.
    bool InProgress(const void* const* entryPoints, int count) EXCLUDES(m_lock);
    // Looks for those calls every millisecond until none is left (true) or it has
    // looked timeoutMs times (false): the wait is at least timeoutMs, longer by
    // however long the sleeps overrun.
    bool WaitUntilIdle(const void* const* entryPoints, int count, unsigned timeoutMs);

private:
    pt::mutex m_lock;
    // One entry per call in progress.
    std::multiset<const void*, std::less<const void*>, zo::FaultAllocator<const void*>> m_calls GUARDED_BY(m_lock);
};
