// The one core object of the service, where the subsystems meet: it holds the
// state of each (plugin table, event queue, stream table, reader registry, payload
// references) as an object with its own lock, the core's two threads and the
// throttling state, builds the subsystems' objects over them and runs the start
// and stop order.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include "core/address_reserve.h"
#include "core/stat_publisher.h"
#include "events/admission.h"
#include "events/core_counters.h"
#include "events/core_messages.h"
#include "events/dispatch.h"
#include "events/event_handler_thread.h"
#include "events/event_queue.h"
#include "events/reference_counter.h"
#include "events/stream_table.h"
#include "plugins/loader.h"
#include "plugins/plugin_info.h"
#include "plugins/plugin_table.h"
#include "plugins/quarantine.h"
#include "plugins/shutdown.h"
#include "plugins/status_report.h"
#include "plugins/stop_watchdog.h"
#include "threads/plugin_calls.h"
#include "threads/plugin_thread.h"
#include "threads/read_thread_refusals.h"
#include "threads/reader_registry.h"
#include "zodvr/plugin.h"

class SchedulerThread;
class TiXmlDocument;

// What the scheduler and throttling read from the system (core/system_probe.cpp).
// The core uses the real clock and allocator; tests install their own.
struct CSystemProbe {
    virtual ~CSystemProbe() = default;
    virtual time_t Now();
    // Bytes the process allocator has handed out; false when it cannot tell.
    virtual bool AllocatedBytes(uint64_t& bytes);
    // Total RAM in units of memUnit bytes (sysinfo; totalram is 32 bits wide in the
    // i386 build); false when the call fails.
    virtual bool TotalRam(uint64_t& totalram, uint32_t& memUnit);
    // The machine name (uname); false when the call fails.
    virtual bool Machine(std::string& machine);
};

// The composition root: it owns each subsystem's state, builds the subsystems'
// objects over it, and runs the start and stop order. Its methods are the
// service's named operations; where a subsystem does the work they forward to it.
// The members are private: the service's tools and tests look inside through
// CCoreTestPeer (core/core_test_peer.h); each member names the lock that guards it.
class dvrcore {
public:
    explicit dvrcore(const wxFileName& exe);
    ~dvrcore();
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;

    // Lifecycle: core/dvrcore.cpp.
    bool Start();
    void Stop();
    bool InitEventHandler();
    bool InitScheduler();
    bool CleanupEventHandler();
    bool CleanupScheduler();

    // Plugin manager: loading (plugins/loader.h), opening and the status report
    // (plugins/status_report.h), closing and unloading (plugins/shutdown.h).
    bool LoadPlugins() { return m_loader.Load(); }
    int InitPlugins() { return m_opener.Open(); }
    int CleanupPlugins() { return m_closer.Close(); }
    int UnloadPlugins() { return m_closer.Unload(); }

    // Event bus: admission (events/admission.h), the drain (events/dispatch.h), the
    // core's own messages (events/core_messages.h).
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out) { return m_admission.PluginEvent(in, out); }
    void ProcessEvents() { m_dispatcher.Drain(); }
    void BroadcastXML(const TiXmlDocument& document, unsigned long flags) { m_messages.BroadcastXML(document, flags); }
    int Log(const wxString& text) { return m_messages.Log(text); }

    // Configuration and the memory alarm: core/config.cpp. Throttling: core/throttle.cpp.
    bool Config();
    void Config(bool enabled);
    void Alarm(long time);
    void Throttle(bool low, long now);

    // Plugin threads: threads/plugin_thread.h.
    int ProvideWorkerThread(PLUGININFO& plugin) { return m_threads.ProvideWorkerThread(plugin); }
    int StartAsyncReader(PLUGININFO& plugin) { return m_threads.StartAsyncReader(plugin); }
    int StartAsyncWriter(PLUGININFO& plugin) { return m_threads.StartAsyncWriter(plugin); }
    int DeleteWorkerThread(PLUGININFO& plugin) { return m_threads.DeleteWorkerThread(plugin); }
    int StopAsyncReader(PLUGININFO& plugin) { return m_threads.StopAsyncReader(plugin); }
    int StopAsyncWriter(PLUGININFO& plugin) { return m_threads.StopAsyncWriter(plugin); }

    // The reader-thread registry (threads/reader_registry.h). Request id 0 is no
    // read request: its threads are not registered. False when an entry to add
    // could not be allocated.
    bool ReadThread(unsigned long requestId, unsigned long threadId, bool add)
    {
        if (requestId == 0)
            return true;
        if (add)
            return m_readers.Add(threadId);
        m_readers.Remove(threadId);
        return true;
    }

    // What the application sets before Start and reads after Stop.
    CStopWatchdog& StopWatchdog() { return m_stopWatchdog; }
    CStopWatchdog& StartWatchdog() { return m_startWatchdog; }
    CQuarantine& Quarantine() { return m_quarantine; }
    const CQuarantine& Quarantine() const { return m_quarantine; }
    void SetStatPath(const std::string& path) { m_statPath = path; }
    // Off (0) unless given: see CEventQueue::SetGather.
    void SetGather(std::chrono::microseconds gather) { m_eventQueue.SetGather(gather); }
    // Plugins in the table, and libraries that did not load, once Start has run.
    size_t LoadedPlugins() const { return m_plugins.Size(); }
    size_t FailedPlugins() const { return m_failedPlugins.size(); }
    // Set by UnloadPlugins when a plugin's code stays mapped: the process must then
    // end without running the destructors of what that code may still reach.
    bool LibrariesRemain() const { return m_bLibrariesRemain; }

private:
    friend class CCoreTestPeer;
    friend class SchedulerThread;
    friend class CStatPublisher;
    friend CDispatcher& zo::events::DispatcherOf(dvrcore* core);
    friend CPluginThreads& zo::threads::PluginThreadsOf(dvrcore* core);

    // The plugins in their defined order. Its own lock, m_pluginsLock, guards
    // membership, which changes only inside Start and Stop, and the walk of read
    // requests; dispatch and the scheduler index it without a lock.
    CPluginTable m_plugins;
    std::vector<std::string> m_failedPlugins;  // libraries that did not load; Start only
    EventHandlerThread* m_pEventHandler;       // Start and Stop only
    SchedulerThread* m_pScheduler;             // Start and Stop only
    // Events accepted and not yet dispatched, with the trigger admission posts after
    // each and the bound on their bytes; its own locks, m_queueLock on the senders'
    // side and one on the dispatch thread's.
    CEventQueue m_eventQueue;
    CReferenceCounter m_bufferRefs;            // payload buffer references; its own 64 striped locks
    // Deliveries dispatch skipped since a buffer reference could not be recorded;
    // written by the dispatch thread, lock-free.
    std::atomic<unsigned long> m_skippedDeliveries;
    CStreamTable m_streams;                    // tracked streams; its own lock, m_streamLock
    // The reader-thread registry with the halted request ids and the end of dispatch;
    // its own lock, m_registryLock.
    CReaderRegistry m_readers;
    // Read threads the system would not start: logged once an episode; its own lock.
    CReadThreadRefusals m_readThreadRefusals;
    wxFileName m_exePath;              // written by the constructor only
    std::atomic<bool> m_bThrottling;   // written by the scheduler, read by admission
    long m_lowMemorySince;             // scheduler thread only

    // Calls of plugin entry points on the core's plugin threads; its own lock.
    CPluginCalls m_pluginCalls;
    // How long unloading waits for those calls to leave a closed plugin's code.
    unsigned m_leaveCodeTimeoutMs;
    // Main thread: set by UnloadPlugins when a plugin's code stays mapped. A thread
    // of that plugin may call back at any time, so the core and its trigger then
    // stay until the process ends.
    bool m_bLibrariesRemain;
    // Watches Stop while it runs; the dispatch thread tells it of every call it
    // makes. Its own lock.
    CStopWatchdog m_stopWatchdog;
    // Room held from Start for the core's dispatch and scheduler threads, given back
    // as they start, and for the stop's watchdog thread and heap; main thread.
    CAddressReserve m_threadsReserve;
    CAddressReserve m_stopReserve;
    // Watches the plugins' constructors, Load and Open calls of Start once given a
    // deadline; main thread.
    CStopWatchdog m_startWatchdog;
    // The plugins that crashed too often are not loaded; main thread.
    CQuarantine m_quarantine;
    // Counters of the event bus; see its header for who writes what.
    CCoreCounters m_counters;
    // The counters segment, made by Start when m_statPath is set (main thread) and
    // published by the scheduler.
    std::string m_statPath;
    CStatPublisher m_statPublisher;

    // Allocator of payload copies; a seam for tests of allocation failure.
    void* (*m_pfnAllocPayload)(size_t size);
    // Clock, allocator reading, RAM and machine name for the scheduler and throttling.
    CSystemProbe* m_pSystem;
    CSystemProbe m_defaultSystem;

    // The subsystems' objects, built over the state above and wired to each other
    // by the constructor; declared last, so that what they hold is there first.
    CAdmission m_admission;
    CDispatcher m_dispatcher;
    CCoreMessages m_messages;
    CPluginThreads m_threads;
    CPluginLoader m_loader;
    CPluginOpener m_opener;
    CPluginCloser m_closer;
};

// The core for the plugins' callback, and the callback: core/dvrcore.cpp.
// g_pDVRCore points at the one core object, the same that the application's g_Service owns.
extern dvrcore* g_pDVRCore;
extern "C" int FlatPluginEvent(_EventParmsIn* in, _EventParmsOut* out);

// The configuration file, relative to the working directory (the executable's):
// core/config.cpp.
extern const char* documentName;
