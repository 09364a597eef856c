// Construction, start and stop order of the core, and the plugins' callback.
#include "core/dvrcore.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "base/alloc_fault.h"
#include "base/assert.h"
#include "core/memory_limit.h"
#include "core/scheduler_thread.h"
#include "core/version.h"
#include "pt/sync.h"
#include "plugins/library.h"
#include "pt/thread.h"

#include <wx/log.h>

dvrcore* g_pDVRCore = nullptr;

// Plugins get this address in Load and never look the name up, so the binary keeps
// no dynamic symbol table of its own: exporting its symbols would let them take the
// place of the plugins' own definitions of the same names.
// Closed once the stop has unloaded the plugins, opened by the construction and
// the start of a core. A thread a plugin left running may call long after that,
// even once the core is gone: it is refused before anything of the core is touched.
static std::atomic<bool> s_callbackClosed{false};

extern "C" int FlatPluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    // Without an answer record there is nowhere to say anything.
    if (!out)
        return 0;
    if (!in || s_callbackClosed.load(std::memory_order_acquire)) {
        out->result = EVENT_RESULT_NO_MEMORY;
        return 0;
    }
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
      m_bLibrariesRemain(false),
      m_startWatchdog(10, "Starting", 0),
      m_pfnAllocPayload(&AllocPayload),
      m_pSystem(&m_defaultSystem),
      m_admission(this, m_eventQueue, m_bufferRefs, m_streams, m_readers, m_counters, m_bThrottling,
                  m_pfnAllocPayload, m_plugins, m_readThreadRefusals),
      m_dispatcher(m_eventQueue, m_plugins, m_bufferRefs, m_readers, m_stopWatchdog, m_counters,
                   m_skippedDeliveries),
      m_messages(m_admission),
      m_threads(this, m_pluginCalls, m_pfnAllocPayload),
      m_loader(this, &FlatPluginEvent, m_exePath, m_plugins, m_failedPlugins, m_quarantine, m_startWatchdog,
               {[this](const wxString& text) { return Log(text); },
                [this](PLUGININFO& plugin) { return ProvideWorkerThread(plugin); }}),
      m_opener(m_exePath, zo::GetVersion(), m_plugins, m_failedPlugins, m_quarantine, m_startWatchdog,
               [this](const TiXmlDocument& document, unsigned long flags) { BroadcastXML(document, flags); }),
      m_closer(m_plugins, m_stopWatchdog, m_leaveCodeTimeoutMs, m_bLibrariesRemain,
               {[this](uint32_t owner) {
                    // Readers first: once freed, the address may come back for a new buffer.
                    m_bufferRefs.DropOwner(owner, [this](char* buffer) {
                        m_readers.Wake(buffer);
                        free(buffer);
                    });
                },
                [this](const void* const* entryPoints, int count, unsigned timeoutMs) {
                    return m_pluginCalls.WaitUntilIdle(entryPoints, count, timeoutMs);
                }})
{
    g_pDVRCore = this;
    s_callbackClosed.store(false, std::memory_order_release);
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
    m_eventQueue.Unseal();
    m_eventQueue.Budget().SetBound(CQueueBudget::BoundFor(zo::core::ProcessMemoryLimit(*m_pSystem)));
    m_readers.BeginDispatch();
    m_plugins.Clear();
    s_callbackClosed.store(false, std::memory_order_release);
    // The plugins' Load and Open may take every byte of address space the process
    // may use; the core's own threads and the stop keep room for themselves.
    m_threadsReserve.Hold(2);
    m_stopReserve.Hold(1);
    // A segment that cannot be made leaves the service running without one.
    if (!m_statPath.empty())
        m_statPublisher.Create(m_statPath);
    // Only with a deadline: a start that hangs is otherwise left to the operator.
    if (m_startWatchdog.Deadline())
        m_startWatchdog.Begin("loading the plugins");
    LoadPlugins();
    m_startWatchdog.Step("opening the plugins");
    InitPlugins();
    m_startWatchdog.End();
    m_statPublisher.Bind(*this);
    m_threadsReserve.Release();
    InitEventHandler();
    InitScheduler();
    return true;
}

namespace {

// Events of one sender that the stop could not deliver.
struct Undelivered {
    uint32_t sourceId;
    uint64_t count;
    bool operator<(const Undelivered& other) const { return sourceId < other.sourceId; }
};

// Discards what is still queued once the drain ran out of time, and says how many
// accepted events were not delivered and whose they were. The tally is made before
// the discard, which must not allocate; should that fail, the line gives the total.
void DiscardUndelivered(CEventQueue& queue, const CPluginTable& plugins)
{
    std::vector<Undelivered> senders;
    try {
        senders.reserve(plugins.Size() + 1);
        senders.push_back(Undelivered{CORE_ID, 0});
        for (const PLUGININFO& plugin : plugins)
            if (plugin.library)
                senders.push_back(Undelivered{plugin.loadParms.id, 0});
        std::sort(senders.begin(), senders.end());
    } catch (const std::bad_alloc&) {
        senders.clear();
    }
    uint64_t total = 0, unknown = 0;
    queue.Discard([&](const _EventParmsIn& event) {
        ++total;
        const auto it = std::lower_bound(senders.begin(), senders.end(), Undelivered{event.sourceId, 0});
        if (it != senders.end() && it->sourceId == event.sourceId)
            ++it->count;
        else
            ++unknown;
    });
    if (total == 0)
        return;
    wxString from;
    const auto add = [&from](uint64_t count, const wxString& whose) {
        from += wxString::Format("%s%llu %s", from.empty() ? "" : ", ", static_cast<unsigned long long>(count), whose);
    };
    for (const Undelivered& sender : senders) {
        if (sender.count == 0)
            continue;
        if (sender.sourceId == CORE_ID) {
            add(sender.count, "from the core");
            continue;
        }
        for (const PLUGININFO& plugin : plugins)
            if (plugin.library && plugin.loadParms.id == sender.sourceId) {
                add(sender.count, wxString::Format("from the plugin with id %u (%s)", (unsigned)sender.sourceId,
                                                   zo::FileNameText(plugin.fileName)));
                break;
            }
    }
    if (unknown)
        add(unknown, "from senders no longer loaded");
    wxLogWarning("The stop ran out of time to deliver the queued events: %llu accepted events were not delivered (%s).",
                 static_cast<unsigned long long>(total), from);
}

// Half of the stop's deadline goes to delivering what was accepted; the rest is
// left for Close and Unload. Negative: no deadline.
int DrainTimeoutMs(unsigned long deadlineSec)
{
    if (deadlineSec == 0)
        return -1;
    return deadlineSec >= static_cast<unsigned long>(INT_MAX) / 500 ? INT_MAX : static_cast<int>(deadlineSec * 500);
}

}  // namespace

void dvrcore::Stop()
{
    m_stopReserve.Release();
    // A plugin call that never returns would hold the stop for ever.
    m_stopWatchdog.Begin();
    // From here admission refuses every event with -1, so that the queue runs empty
    // and everything it accepted before can be delivered.
    m_eventQueue.Budget().Close();
    m_stopWatchdog.Step("ending the scheduler thread");
    CleanupScheduler();
    m_statPublisher.Unbind();
    // Before any plugin is closed, every receiver gets what was accepted for it;
    // readers waiting for a handoff get their buffers as in normal running.
    m_stopWatchdog.Step("delivering the queued events", true);
    const bool dispatching = m_pEventHandler && m_pEventHandler->get_running() && !m_pEventHandler->get_finished();
    const bool delivered = dispatching && m_eventQueue.DrainAndSeal(DrainTimeoutMs(m_stopWatchdog.Deadline()));
    if (!delivered)
        m_eventQueue.Seal();
    m_stopWatchdog.Step("ending the event handler thread", true);
    CleanupEventHandler();
    if (!delivered)
        DiscardUndelivered(m_eventQueue, m_plugins);
    m_stopWatchdog.Step("closing the plugins");
    CleanupPlugins();
    m_stopWatchdog.Step("unloading the plugins");
    UnloadPlugins();
    s_callbackClosed.store(true, std::memory_order_release);
    m_stopWatchdog.Step("discarding the queued events");
    m_plugins.Clear();
    // Nothing is queued after the seal; this frees what a queue that never had a
    // dispatch thread still holds.
    m_eventQueue.Discard();
    // The scheduler's warning of the episode waits in the framework's queue for this
    // thread; it goes out before the line that ends the episode.
    wxLog::FlushActive();
    m_eventQueue.Budget().FinishAtStop();
    m_readThreadRefusals.Finish();
    m_statPublisher.Remove();
    // A thread a plugin left in code that stays mapped may still get past the closed
    // callback's test at this moment: what it touches stays for the process's life.
    if (!m_bLibrariesRemain)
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
    m_eventQueue.AllowDispatch();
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
    m_eventQueue.StopDispatch();
    m_pEventHandler->signal();
    m_eventQueue.Post();
    EndThread(m_pEventHandler);
    delete m_pEventHandler;
    m_pEventHandler = nullptr;

    m_readers.EndDispatch();
    return true;
}
