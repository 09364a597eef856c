// The one core object of the service: plugin table, event queue and its dispatch
// thread, scheduler, stream and reader tables, payload references, throttling.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include "core/stop_watchdog.h"
#include "events/event_queue.h"
#include "events/reference_counter.h"
#include "events/stream_table.h"
#include "plugins/plugin_info.h"
#include "threads/plugin_calls.h"
#include "zodvr/plugin.h"

class EventHandlerThread;
class SchedulerThread;
class TiXmlDocument;
struct CStoredProvider;

// What the scheduler and throttling read from the system. The core uses the real
// clock and allocator; tests install their own.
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

// Members are public so that the service's own tools and tests can look inside;
// each names the lock that guards it.
class dvrcore {
public:
    explicit dvrcore(const wxFileName& exe);
    ~dvrcore();
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;

    // Lifecycle.
    bool Start();
    void Stop();
    bool InitEventHandler();
    bool InitScheduler();
    bool CleanupEventHandler();
    bool CleanupScheduler();

    // Plugin manager.
    bool LoadPlugins();
    int InitPlugins();
    int CleanupPlugins();
    int UnloadPlugins();

    // Event bus.
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    void ProcessEvents();
    void BroadcastXML(const TiXmlDocument& document, unsigned long flags);
    int Log(const wxString& text);
    // Clears every reader's pending slot that names buffer and lets that reader hand
    // off again; called by whoever dropped the buffer's last reference, before freeing.
    void WakeReaders(char* buffer);

    // Configuration and throttling.
    bool Config();
    void Config(bool enabled);
    void Alarm(long time);
    void Throttle(bool low, long now);

    // Plugin threads.
    int ProvideWorkerThread(PLUGININFO& plugin);
    int StartAsyncReader(PLUGININFO& plugin);
    int StartAsyncWriter(PLUGININFO& plugin);
    int DeleteWorkerThread(PLUGININFO& plugin);
    int StopAsyncReader(PLUGININFO& plugin);
    int StopAsyncWriter(PLUGININFO& plugin);
    void ReadThread(unsigned long requestId, unsigned long threadId, bool add);
    // Reader registry steps of admission.
    void HaltRequest(uint32_t requestId);
    void ResumeRequest(uint32_t requestId);
    // False when requestId is halted or the calling thread is no registered reader;
    // otherwise waits until the reader's previous buffer was freed and records buffer.
    // Once dispatch has ended it neither waits nor records.
    bool HandOff(uint32_t requestId, char* buffer);

    // The plugins in their defined order. Membership changes only inside Start and
    // Stop, under m_pluginsLock; the walk of a read request takes that lock too,
    // since a plugin's thread may make one while loading still fills the table.
    std::vector<PLUGININFO> m_plugins;
    pthread_mutex_t m_pluginsLock;  // guards membership of m_plugins (see above)
    std::vector<std::string> m_failedPlugins;  // libraries that did not load; Start only
    EventHandlerThread* m_pEventHandler;       // Start and Stop only
    SchedulerThread* m_pScheduler;             // Start and Stop only
    // Events accepted and not yet dispatched, with the trigger admission posts after
    // each and the bound on their bytes; its own lock, m_queueLock.
    CEventQueue m_eventQueue;
    CReferenceCounter m_bufferRefs;            // its own lock
    CStreamTable m_streams;                    // tracked streams; its own lock, m_streamLock
    pthread_mutex_t m_registryLock;  // guards m_haltedIds, m_readers, every pending slot, m_bDispatchEnded
    std::set<uint32_t> m_haltedIds;  // m_registryLock
    // m_registryLock: reader thread id -> its entry; entries belong to their threads.
    std::map<unsigned long, CStoredProvider*> m_readers;
    // m_registryLock: set once the dispatch thread has ended; handoffs no longer wait,
    // since nothing would free the buffers they wait for.
    bool m_bDispatchEnded;
    wxFileName m_exePath;              // written by the constructor only
    std::atomic<bool> m_bThrottling;   // written by the scheduler, read by admission
    long m_lowMemorySince;             // scheduler thread only

    // Calls of plugin entry points on the core's plugin threads; its own lock.
    CPluginCalls m_pluginCalls;
    // How long unloading waits for those calls to leave a closed plugin's code.
    unsigned m_leaveCodeTimeoutMs;
    // Watches Stop while it runs; the dispatch thread tells it of every call it
    // makes. Its own lock.
    CStopWatchdog m_stopWatchdog;

    // Allocator of payload copies; a seam for tests of allocation failure.
    void* (*m_pfnAllocPayload)(size_t size);
    // Clock, allocator reading, RAM and machine name for the scheduler and throttling.
    CSystemProbe* m_pSystem;

private:
    CSystemProbe m_defaultSystem;
};

extern dvrcore* g_pDVRCore;

// The configuration file, relative to the working directory (the executable's).
extern const char* documentName;

extern "C" int FlatPluginEvent(_EventParmsIn* in, _EventParmsOut* out);
