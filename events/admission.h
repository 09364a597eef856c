// Admission of events and requests on the sender's thread: release, halt and read
// requests, stream tracking and throttling, the payload copy, the reader handoff and
// queueing. Refusals are reported through the result code only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "zodvr/plugin.h"

class dvrcore;
class CCoreCounters;
class CEventQueue;
class CPluginTable;
class CReaderRegistry;
class CReadThreadRefusals;
class CReferenceCounter;
class CStreamTable;

class CAdmission {
public:
    typedef void* (*PayloadAllocator)(size_t size);

    // Everything is the core's and outlives the object. The allocator is read at
    // every copy, so that a test may swap it; core is handed to the read threads.
    CAdmission(dvrcore* core, CEventQueue& queue, CReferenceCounter& bufferRefs, CStreamTable& streams,
               CReaderRegistry& readers, CCoreCounters& counters, const std::atomic<bool>& throttling,
               PayloadAllocator const& allocPayload, CPluginTable& plugins, CReadThreadRefusals& refusals)
        : m_pCore(core), m_queue(queue), m_bufferRefs(bufferRefs), m_streams(streams), m_readers(readers),
          m_counters(counters), m_throttling(throttling), m_allocPayload(allocPayload), m_plugins(plugins),
          m_refusals(refusals)
    {
    }
    CAdmission(const CAdmission&) = delete;
    CAdmission& operator=(const CAdmission&) = delete;

    // Any thread: the plugins' callback. Answers 0 with the result in out.
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);

private:
    // The first and last are inlined into PluginEvent, their one caller, so that an
    // event costs one call.
    void ReleaseRequest(const _EventParmsIn& in);
    void StartReadRequest(const _EventParmsIn& in);
    int32_t OrdinaryEvent(const _EventParmsIn& in);

    dvrcore* const m_pCore;
    CEventQueue& m_queue;
    CReferenceCounter& m_bufferRefs;
    CStreamTable& m_streams;
    CReaderRegistry& m_readers;
    CCoreCounters& m_counters;
    const std::atomic<bool>& m_throttling;
    PayloadAllocator const& m_allocPayload;
    // For read requests only.
    CPluginTable& m_plugins;
    CReadThreadRefusals& m_refusals;
};
