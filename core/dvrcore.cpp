// Construction, start and stop order of the core, and the plugins' callback.
#include "core/dvrcore.h"

#include <stdlib.h>

#include "base/alloc_fault.h"
#include "base/assert.h"
#include "core/memory_limit.h"
#include "core/scheduler_thread.h"
#include "events/event_handler_thread.h"
#include "pt/sync.h"
#include "pt/thread.h"

#include <wx/log.h>

dvrcore* g_pDVRCore = nullptr;

// Plugins get this address in Load and never look the name up, so the binary keeps
// no dynamic symbol table of its own: exporting its symbols would let them take the
// place of the plugins' own definitions of the same names.
extern "C" int FlatPluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    // Published by the constructor, before any plugin can have this address.
    ZO_ASSERT(g_pDVRCore);
    return g_pDVRCore->PluginEvent(in, out);
}

static void* AllocPayload(size_t size) { return zo::CAllocFault::Fails() ? nullptr : malloc(size); }

dvrcore::dvrcore(const wxFileName& exe)
    : m_pEventHandler(nullptr),
      m_pScheduler(nullptr),
      m_skippedDeliveries(0),
      m_bThrottling(false),
      m_lowMemorySince(0),
      m_leaveCodeTimeoutMs(10000),
      m_startWatchdog(10, "Starting", 0),
      m_pfnAllocPayload(&AllocPayload),
      m_pSystem(&m_defaultSystem)
{
    g_pDVRCore = this;
    m_exePath = exe;
}

dvrcore::~dvrcore()
{
    // Once Stop has unloaded every plugin nothing can call back any more; a core
    // that was never started (the daemon's parent) had no plugins at all.
    if (g_pDVRCore == this)
        g_pDVRCore = nullptr;
    // Read threads leave the registry as they end, and Stop outlives them.
    ZO_ASSERT(m_readers.Readers().empty());
}

bool dvrcore::Start()
{
    m_eventQueue.CreateTrigger();
    m_eventQueue.Budget().SetBound(CQueueBudget::BoundFor(zo::core::ProcessMemoryLimit(*m_pSystem)));
    m_readers.BeginDispatch();
    m_plugins.Clear();
    // Only with a deadline: a start that hangs is otherwise left to the operator.
    if (m_startWatchdog.Deadline())
        m_startWatchdog.Begin("loading the plugins");
    LoadPlugins();
    m_startWatchdog.Step("opening the plugins");
    InitPlugins();
    m_startWatchdog.End();
    InitEventHandler();
    InitScheduler();
    return true;
}

void dvrcore::Stop()
{
    // A plugin call that never returns would hold the stop for ever.
    m_stopWatchdog.Begin();
    m_stopWatchdog.Step("ending the scheduler thread");
    CleanupScheduler();
    m_stopWatchdog.Step("ending the event handler thread", true);
    CleanupEventHandler();
    m_stopWatchdog.Step("closing the plugins");
    CleanupPlugins();
    m_stopWatchdog.Step("unloading the plugins");
    UnloadPlugins();
    m_stopWatchdog.Step("discarding the queued events");
    m_plugins.Clear();
    // Never dispatched: the handler has ended and no plugin is loaded any more.
    m_eventQueue.Discard();
    // The scheduler's warning of the episode waits in the framework's queue for this
    // thread; it goes out before the line that ends the episode.
    wxLog::FlushActive();
    m_eventQueue.Budget().Finish();
    m_eventQueue.DeleteTrigger();
    m_stopWatchdog.End();
    // What the stop leaves: no thread of the core, no event and none of its bytes,
    // no plugin.
    ZO_ASSERT(!m_pScheduler && !m_pEventHandler);
    ZO_ASSERT(m_eventQueue.Empty());
    ZO_ASSERT(m_eventQueue.Budget().Held() == 0);
    ZO_ASSERT(m_plugins.Size() == 0);
}

bool dvrcore::InitEventHandler()
{
    m_eventQueue.StopDispatch(false);
    m_pEventHandler = new EventHandlerThread(this);
    if (!m_pEventHandler->start())
        wxLogError("Could not start the event handler thread.");
    return true;
}

bool dvrcore::InitScheduler()
{
    m_pScheduler = new SchedulerThread(this);
    if (!m_pScheduler->start())
        wxLogError("Could not start the scheduler thread.");
    return true;
}

// Polls the thread's finished state; a thread the system refused to start has
// nothing to wait for.
static void EndThread(pt::thread* t)
{
    while (t->get_running() && !t->get_finished())
        pt::psleep(100);
}

bool dvrcore::CleanupScheduler()
{
    if (!m_pScheduler)
        return true;
    m_pScheduler->signal();
    EndThread(m_pScheduler);
    delete m_pScheduler;
    m_pScheduler = nullptr;
    return true;
}

bool dvrcore::CleanupEventHandler()
{
    if (!m_pEventHandler)
        return true;
    m_eventQueue.StopDispatch(true);
    m_pEventHandler->signal();
    m_eventQueue.Post();
    EndThread(m_pEventHandler);
    delete m_pEventHandler;
    m_pEventHandler = nullptr;

    m_readers.EndDispatch();
    return true;
}
