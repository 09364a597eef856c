// Self-freeing threads that run one plugin entry point, and the core operations that
// lend such threads to a plugin.
#include "threads/plugin_thread.h"

#include <stdlib.h>
#include <string.h>

#include <wx/log.h>

#include "base/alloc_fault.h"
#include "base/thread_note.h"
#include "plugins/crash_libraries.h"
#include "plugins/records.h"
#include "threads/plugin_calls.h"

PluginThread::PluginThread(dvrcore* core, EntryPoint entryPoint, const _PIParmsIn* in, const _PIParmsOut* out)
    : pt::thread(true), m_pCore(core), m_entryPoint(entryPoint), m_bCopyFailed(false)
{
    memcpy(&m_parmsIn, in, sizeof m_parmsIn);
    memcpy(&m_parmsOut, out, sizeof m_parmsOut);
    void** payload = PayloadField();
    if (payload && *payload) {
        // A zero-length payload still gets a block of its own, so the plugin never
        // sees the caller's pointer, which may be gone by the time it runs.
        const uint32_t size = PayloadSize();
        void* copy = zo::threads::PluginThreadsOf(core).AllocPayload(size ? size : 1);
        if (copy)
            memcpy(copy, *payload, size);
        else
            m_bCopyFailed = true;
        *payload = copy;
    }
}

PluginThread::PluginThread(dvrcore* core, PI_Read entryPoint, const _PIParmsIn* in, const _PIParmsOut* out)
    : PluginThread(core, reinterpret_cast<EntryPoint>(entryPoint), in, out)
{
}

PluginThread::PluginThread(dvrcore* core, PI_Write entryPoint, const _PIParmsIn* in, const _PIParmsOut* out)
    : PluginThread(core, reinterpret_cast<EntryPoint>(entryPoint), in, out)
{
}

PluginThread::PluginThread(dvrcore* core, PI_IOCTL entryPoint, const _PIParmsIn* in, const _PIParmsOut* out)
    : PluginThread(core, reinterpret_cast<EntryPoint>(entryPoint), in, out)
{
}

PluginThread::~PluginThread()
{
    void** payload = PayloadField();
    if (payload)
        free(*payload);
}

void* PluginThread::operator new(size_t size) noexcept
{
    return zo::CAllocFault::Fails() ? nullptr : ::operator new(size, std::nothrow);
}

void PluginThread::operator delete(void* p) noexcept { ::operator delete(p); }

bool PluginThread::Launch(PluginThread* thread)
{
    if (!thread)
        return false;
    // Noted before the thread exists, so that unloading never misses a call that is
    // about to begin.
    CPluginCalls& calls = zo::threads::PluginThreadsOf(thread->m_pCore).Calls();
    const void* const entryPoint = reinterpret_cast<const void*>(thread->m_entryPoint);
    if (thread->m_bCopyFailed || !calls.Enter(entryPoint)) {
        delete thread;
        return false;
    }
    if (!thread->start()) {
        calls.Leave(entryPoint);
        delete thread;
        return false;
    }
    return true;
}

void** PluginThread::PayloadField()
{
    switch (m_parmsIn.function) {
    case PI_FUNCTION_READ:
        return &m_parmsIn.record.read.payload;
    case PI_FUNCTION_WRITE:
        return &m_parmsIn.record.write.payload;
    default:
        return nullptr;
    }
}

uint32_t PluginThread::PayloadSize() const
{
    return m_parmsIn.function == PI_FUNCTION_READ ? m_parmsIn.record.read.payloadSize
                                                  : m_parmsIn.record.write.payloadSize;
}

bool PluginThread::IsReadRequest() const
{
    return m_parmsIn.function == PI_FUNCTION_READ && m_parmsIn.record.read.requestId != 0;
}

// For a crash report on this thread: what the core made it for, and for which plugin.
void PluginThread::NoteRole()
{
    switch (m_parmsIn.function) {
    case PI_FUNCTION_READ:
        zo::g_threadNote.role = IsReadRequest() ? "read-request thread" : "reader thread";
        break;
    case PI_FUNCTION_WRITE:
        zo::g_threadNote.role = "writer thread";
        break;
    default:
        zo::g_threadNote.role = "worker thread";
        break;
    }
    const int library = zo::crash::LibraryHolding(reinterpret_cast<uintptr_t>(m_entryPoint));
    zo::g_threadNote.plugin = library >= 0 ? zo::crash::g_libraries[library].name : nullptr;
}

void PluginThread::execute()
{
    NoteRole();
    // A read thread that cannot enter the registry could never hand a buffer off:
    // it ends without calling its plugin.
    if (IsReadRequest() && !zo::threads::ReadThread(m_pCore, m_parmsIn.record.read.requestId, pt::pthrself(), true)) {
        wxLogError("Could not register the read thread for request %u.", (unsigned)m_parmsIn.record.read.requestId);
        return;
    }
    switch (m_parmsIn.function) {
    case PI_FUNCTION_READ:
        reinterpret_cast<PI_Read>(m_entryPoint)(&m_parmsIn.record.read, &m_parmsOut.record.read);
        break;
    case PI_FUNCTION_WRITE:
        reinterpret_cast<PI_Write>(m_entryPoint)(&m_parmsIn.record.write, &m_parmsOut.record.write);
        break;
    case PI_FUNCTION_IOCTL:
        reinterpret_cast<PI_IOCTL>(m_entryPoint)(&m_parmsIn.record.ioctl, &m_parmsOut.record.ioctl);
        break;
    }
}

void PluginThread::cleanup()
{
    if (IsReadRequest())
        zo::threads::ReadThread(m_pCore, m_parmsIn.record.read.requestId, pt::pthrself(), false);
    void** payload = PayloadField();
    if (payload) {
        free(*payload);
        *payload = nullptr;
    }
    // The last touch of the core: once the call is no longer noted, unloading may
    // release the plugin and the stop may end the core.
    zo::threads::PluginThreadsOf(m_pCore).Calls().Leave(reinterpret_cast<const void*>(m_entryPoint));
}

// Starts the thread and answers it, or logs why the plugin got none and answers null.
static PluginThread* StartFor(PluginThread* thread, const PLUGININFO& plugin, const char* role)
{
    if (PluginThread::Launch(thread))
        return thread;
    wxLogError("Could not start the %s thread of the plugin \"%s\".", role, plugin.fileName.c_str());
    return nullptr;
}

int CPluginThreads::ProvideWorkerThread(PLUGININFO& plugin)
{
    if (!plugin.IOCTL)
        return 1;
    _PIParmsIn in;
    _PIParmsOut out;
    zo::WorkerEnvelopes(in, out);
    plugin.workerThread = StartFor(new PluginThread(m_pCore, plugin.IOCTL, &in, &out), plugin, "worker");
    return 1;
}

int CPluginThreads::StartAsyncReader(PLUGININFO& plugin)
{
    if (!plugin.Read)
        return 1;
    _PIParmsIn in;
    _PIParmsOut out;
    zo::ReadEnvelopes(in, out, 0, nullptr, 0);
    plugin.readerThread = StartFor(new PluginThread(m_pCore, plugin.Read, &in, &out), plugin, "reader");
    return 1;
}

int CPluginThreads::StartAsyncWriter(PLUGININFO& plugin)
{
    if (!plugin.Write)
        return 1;
    _PIParmsIn in;
    _PIParmsOut out;
    zo::WriterEnvelopes(in, out);
    plugin.writerThread = StartFor(new PluginThread(m_pCore, plugin.Write, &in, &out), plugin, "writer");
    return 1;
}

int CPluginThreads::DeleteWorkerThread(PLUGININFO& plugin)
{
    plugin.workerThread = nullptr;
    return 1;
}

int CPluginThreads::StopAsyncReader(PLUGININFO& plugin)
{
    plugin.readerThread = nullptr;
    return 1;
}

int CPluginThreads::StopAsyncWriter(PLUGININFO& plugin)
{
    plugin.writerThread = nullptr;
    return 1;
}
