// The one way into a core's state for the service's tests and benchmarks, which
// fill its table by hand, drain its queue on their own thread or swap its seams.
// The service itself never uses it.
#pragma once

#include "core/dvrcore.h"

class CCoreTestPeer {
public:
    explicit CCoreTestPeer(dvrcore& core)
        : m_plugins(core.m_plugins),
          m_failedPlugins(core.m_failedPlugins),
          m_pEventHandler(core.m_pEventHandler),
          m_pScheduler(core.m_pScheduler),
          m_eventQueue(core.m_eventQueue),
          m_bufferRefs(core.m_bufferRefs),
          m_skippedDeliveries(core.m_skippedDeliveries),
          m_streams(core.m_streams),
          m_readers(core.m_readers),
          m_readThreadRefusals(core.m_readThreadRefusals),
          m_bThrottling(core.m_bThrottling),
          m_lowMemorySince(core.m_lowMemorySince),
          m_pluginCalls(core.m_pluginCalls),
          m_leaveCodeTimeoutMs(core.m_leaveCodeTimeoutMs),
          m_bLibrariesRemain(core.m_bLibrariesRemain),
          m_stopWatchdog(core.m_stopWatchdog),
          m_startWatchdog(core.m_startWatchdog),
          m_quarantine(core.m_quarantine),
          m_counters(core.m_counters),
          m_statPath(core.m_statPath),
          m_statPublisher(core.m_statPublisher),
          m_pfnAllocPayload(core.m_pfnAllocPayload),
          m_pSystem(core.m_pSystem)
    {
    }

    // The core's members of the same names.
    CPluginTable& m_plugins;
    std::vector<std::string>& m_failedPlugins;
    EventHandlerThread*& m_pEventHandler;
    SchedulerThread*& m_pScheduler;
    CEventQueue& m_eventQueue;
    CReferenceCounter& m_bufferRefs;
    std::atomic<unsigned long>& m_skippedDeliveries;
    CStreamTable& m_streams;
    CReaderRegistry& m_readers;
    CReadThreadRefusals& m_readThreadRefusals;
    std::atomic<bool>& m_bThrottling;
    long& m_lowMemorySince;
    CPluginCalls& m_pluginCalls;
    unsigned& m_leaveCodeTimeoutMs;
    bool& m_bLibrariesRemain;
    CStopWatchdog& m_stopWatchdog;
    CStopWatchdog& m_startWatchdog;
    CQuarantine& m_quarantine;
    CCoreCounters& m_counters;
    std::string& m_statPath;
    CStatPublisher& m_statPublisher;
    void* (*&m_pfnAllocPayload)(size_t size);
    CSystemProbe*& m_pSystem;
};
