// Construction, start and stop order of the core, and the plugins' callback.
#include "core/dvrcore.h"

#include <stdlib.h>

#include "base/assert.h"
#include "core/memory_limit.h"
#include "core/scheduler_thread.h"
#include "events/event_handler_thread.h"
#include "pt/sync.h"
#include "pt/thread.h"
#include "threads/stored_provider.h"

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

static void* AllocPayload(size_t size) { return malloc(size); }

dvrcore::dvrcore(const wxFileName& exe)
    : m_pEventTrigger(nullptr),
      m_pEventHandler(nullptr),
      m_pScheduler(nullptr),
      m_bStopDispatch(false),
      m_bDispatchEnded(false),
      m_bThrottling(false),
      m_lowMemorySince(0),
      m_leaveCodeTimeoutMs(10000),
      m_pfnAllocPayload(&AllocPayload),
      m_pSystem(&m_defaultSystem)
{
    pthread_mutex_init(&m_queueLock, nullptr);
    pthread_mutex_init(&m_pluginsLock, nullptr);
    pthread_mutex_init(&m_streamLock, nullptr);
    pthread_mutex_init(&m_registryLock, nullptr);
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
    ZO_ASSERT(m_readers.empty());
    pthread_mutex_destroy(&m_registryLock);
    pthread_mutex_destroy(&m_streamLock);
    pthread_mutex_destroy(&m_pluginsLock);
    pthread_mutex_destroy(&m_queueLock);
}

bool dvrcore::Start()
{
    m_pEventTrigger = new pt::trigger(true, false);
    m_queueBudget.SetBound(CQueueBudget::BoundFor(zo::core::ProcessMemoryLimit(*m_pSystem)));
    pthread_mutex_lock(&m_registryLock);
    m_bDispatchEnded = false;
    pthread_mutex_unlock(&m_registryLock);
    pthread_mutex_lock(&m_pluginsLock);
    m_plugins.clear();
    pthread_mutex_unlock(&m_pluginsLock);
    LoadPlugins();
    InitPlugins();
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
    pthread_mutex_lock(&m_pluginsLock);
    m_plugins.clear();
    pthread_mutex_unlock(&m_pluginsLock);
    // Never dispatched: the handler has ended and no plugin is loaded any more.
    while (!m_eventQueue.empty()) {
        const _EventParmsIn& event = m_eventQueue.front();
        m_queueBudget.Release(CQueueBudget::EventBytes(event.payloadSize));
        free(event.payload);
        m_eventQueue.pop_front();
    }
    // The scheduler's warning of the episode waits in the framework's queue for this
    // thread; it goes out before the line that ends the episode.
    wxLog::FlushActive();
    m_queueBudget.Finish();
    delete m_pEventTrigger;
    m_pEventTrigger = nullptr;
    m_stopWatchdog.End();
    // What the stop leaves: no thread of the core, no event and none of its bytes,
    // no plugin.
    ZO_ASSERT(!m_pScheduler && !m_pEventHandler);
    ZO_ASSERT(m_eventQueue.empty());
    ZO_ASSERT(m_queueBudget.Held() == 0);
    ZO_ASSERT(m_plugins.empty());
}

bool dvrcore::InitEventHandler()
{
    m_bStopDispatch = false;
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
    m_bStopDispatch = true;
    m_pEventHandler->signal();
    m_pEventTrigger->post();
    EndThread(m_pEventHandler);
    delete m_pEventHandler;
    m_pEventHandler = nullptr;

    // Nothing frees queued buffers any more until the queue is discarded, so a
    // reader waiting for one would block its plugin's Close for ever: release the
    // waiting readers and let later handoffs pass.
    pthread_mutex_lock(&m_registryLock);
    m_bDispatchEnded = true;
    for (auto& reader : m_readers) {
        CStoredProvider* provider = reader.second;
        if (provider && provider->pending) {
            provider->pending = nullptr;
            provider->handoff.post();
        }
    }
    pthread_mutex_unlock(&m_registryLock);
    return true;
}
