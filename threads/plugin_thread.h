// A self-freeing thread that runs one plugin entry point on its own copies of the
// call's records and payload, and the core's operations that lend such threads to
// a plugin.
#pragma once

#include <stddef.h>

#include "plugins/plugin_info.h"
#include "pt/thread.h"
#include "zodvr/plugin.h"

class dvrcore;
class CPluginCalls;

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

// The plugin threads' side of the core: what a thread needs beyond its records, and
// the start operations. Each start builds the thread's envelopes, starts it and
// keeps it in the plugin's record as a marker the core never calls through.
class CPluginThreads {
public:
    typedef void* (*PayloadAllocator)(size_t size);

    // Everything is the core's and outlives the object. The allocator is read at
    // every copy, so that a test may swap it; core is handed to each thread.
    CPluginThreads(dvrcore* core, CPluginCalls& calls, PayloadAllocator const& allocPayload)
        : m_pCore(core), m_calls(calls), m_allocPayload(allocPayload)
    {
    }
    CPluginThreads(const CPluginThreads&) = delete;
    CPluginThreads& operator=(const CPluginThreads&) = delete;

    // Each answers 1.
    int ProvideWorkerThread(PLUGININFO& plugin);
    int StartAsyncReader(PLUGININFO& plugin);
    int StartAsyncWriter(PLUGININFO& plugin);
    // Each forgets its marker only: the thread is neither signalled nor awaited.
    int DeleteWorkerThread(PLUGININFO& plugin);
    int StopAsyncReader(PLUGININFO& plugin);
    int StopAsyncWriter(PLUGININFO& plugin);

    void* AllocPayload(size_t size) { return m_allocPayload(size); }
    CPluginCalls& Calls() { return m_calls; }

private:
    dvrcore* const m_pCore;
    CPluginCalls& m_calls;
    PayloadAllocator const& m_allocPayload;
};

namespace zo {
namespace threads {

// What a plugin thread reaches through the core it is given. The core defines
// both (core/thread_doors.cpp), so that nothing here needs its header: its plugin
// threads' side, and dvrcore::ReadThread.
CPluginThreads& PluginThreadsOf(dvrcore* core);
bool ReadThread(dvrcore* core, unsigned long requestId, unsigned long threadId, bool add);

}  // namespace threads
}  // namespace zo
