// A self-freeing thread that runs one plugin entry point on its own copies of the
// call's records and payload.
#pragma once

#include <stddef.h>

#include "pt/thread.h"
#include "zodvr/plugin.h"

class dvrcore;

class PluginThread : public pt::thread {
public:
    // Each copies both envelopes and, for Read and Write, the payload the input
    // record points to, so the caller may discard its own at once. The function
    // code of the envelopes must name the entry point's kind.
    PluginThread(dvrcore* core, PI_Read entryPoint, const _PIParmsIn* in, const _PIParmsOut* out);
    PluginThread(dvrcore* core, PI_Write entryPoint, const _PIParmsIn* in, const _PIParmsOut* out);
    PluginThread(dvrcore* core, PI_IOCTL entryPoint, const _PIParmsIn* in, const _PIParmsOut* out);
    // Frees the payload copy of a thread that never ran.
    ~PluginThread() override;

    // Threads are made inside the plugins' callback, where nothing may throw: a
    // thread that cannot be allocated is null, which Launch refuses.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p) noexcept;

    // Starts the thread. When it is null, its payload could not be copied, its call
    // could not be noted or the system refused the thread, deletes it and answers
    // false; otherwise the thread frees itself when its call has returned and must
    // not be touched any more.
    static bool Launch(PluginThread* thread);

protected:
    void execute() override;
    void cleanup() override;

private:
    typedef void (*EntryPoint)();
    PluginThread(dvrcore* core, EntryPoint entryPoint, const _PIParmsIn* in, const _PIParmsOut* out);
    // The payload field of the copied record for Read and Write; null for IOCTL.
    void** PayloadField();
    uint32_t PayloadSize() const;
    bool IsReadRequest() const;
    void NoteRole();

    dvrcore* m_pCore;
    EntryPoint m_entryPoint;  // cast back to the type its function code names
    _PIParmsIn m_parmsIn;
    _PIParmsOut m_parmsOut;
    bool m_bCopyFailed;  // the payload copy could not be allocated; never started
};
