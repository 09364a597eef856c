// The drain of the event queue: every queued event goes to each receiver its
// flags and route bits select, through Write or IOCTL, on the dispatch thread.
#pragma once

#include <atomic>

class CCoreCounters;
class CEventQueue;
class CPluginTable;
class CReaderRegistry;
class CReferenceCounter;
class CStopWatchdog;

class CDispatcher {
public:
    // Everything is the core's and outlives the object.
    CDispatcher(CEventQueue& queue, CPluginTable& plugins, CReferenceCounter& bufferRefs, CReaderRegistry& readers,
                CStopWatchdog& stopWatchdog, CCoreCounters& counters, std::atomic<unsigned long>& skippedDeliveries)
        : m_queue(queue), m_plugins(plugins), m_bufferRefs(bufferRefs), m_readers(readers),
          m_stopWatchdog(stopWatchdog), m_counters(counters), m_skippedDeliveries(skippedDeliveries)
    {
    }
    CDispatcher(const CDispatcher&) = delete;
    CDispatcher& operator=(const CDispatcher&) = delete;

    // Dispatch thread: waits for the trigger admission posts.
    void Wait();
    // Dispatch thread: delivers and frees everything queued.
    void Drain();
    // Dispatch thread, after each drain: the stop waits for the queue to run empty
    // before it closes the plugins.
    void SealIfDrained();

private:
    CEventQueue& m_queue;
    CPluginTable& m_plugins;
    CReferenceCounter& m_bufferRefs;
    CReaderRegistry& m_readers;
    CStopWatchdog& m_stopWatchdog;
    CCoreCounters& m_counters;
    std::atomic<unsigned long>& m_skippedDeliveries;
};
