// Admission of events and requests on the sender's thread.
#include "events/admission.h"

#include <stdlib.h>
#include <string.h>

#include <wx/log.h>

#include "base/assert.h"
#include "events/core_counters.h"
#include "events/event_queue.h"
#include "events/payload_copy.h"
#include "events/reference_counter.h"
#include "events/stream_table.h"
#include "plugins/plugin_table.h"
#include "plugins/records.h"
#include "pt/sync.h"
#include "threads/plugin_thread.h"
#include "threads/read_thread_refusals.h"
#include "threads/reader_registry.h"

__attribute__((always_inline)) inline void CAdmission::ReleaseRequest(const _EventParmsIn& in)
{
    char* buffer = static_cast<char*>(in.payload);
    if (m_bufferRefs.Decrement(buffer, in.sourceId) && buffer) {
        m_readers.Wake(buffer);
        free(buffer);
    }
}

void CAdmission::StartReadRequest(const _EventParmsIn& in)
{
    m_readers.Resume(in.requestId);

    // The table is only read under its lock; the threads start after it is left,
    // since starting one may run into the plugin.
    CPluginTable::ReaderList readers;
    if (!m_plugins.Readers(EventReadKey(in.type), in.flags, readers)) {
        wxLogError("Could not start the read threads for request %u.", (unsigned)in.requestId);
        return;
    }
    for (const CPluginTable::Reader& reader : readers) {
        _PIParmsIn parmsIn;
        _PIParmsOut parmsOut;
        zo::ReadEnvelopes(parmsIn, parmsOut, in.payloadSize, in.payload, in.requestId);
        const bool started = PluginThread::Launch(new PluginThread(m_pCore, reader.read, &parmsIn, &parmsOut));
        if (!started)
            m_refusals.Refused(in.requestId, reader.id);
        m_counters.ReadThread(started);
    }
}

// Queues a copy of the event with a payload copy of the core's own; answers the result.
__attribute__((always_inline)) inline int32_t CAdmission::OrdinaryEvent(const _EventParmsIn& in)
{
    const bool tracked = (in.flags & EVENT_ROUTE_0) && (in.type & 0x01000000u);
    if (tracked) {
        const int32_t result = m_streams.Track(in.sourceId, EventStreamStart(&in) == 1,
                                               m_throttling.load(std::memory_order_relaxed));
        if (result != EVENT_RESULT_OK)
            return result;
    }

    // A full queue refuses as a failed copy does: the memory is not there to give.
    const bool hasPayload = in.payload && in.payloadSize;
    const size_t bytes = CQueueBudget::EventBytes(hasPayload ? in.payloadSize : 0);
    if (!m_queue.Budget().Reserve(bytes)) {
        if (tracked)
            m_streams.Close(in.sourceId);
        return EVENT_RESULT_NO_MEMORY;
    }

    char* buffer = nullptr;
    if (hasPayload) {
        buffer = static_cast<char*>(m_allocPayload(in.payloadSize));
        if (!buffer) {
            m_queue.Budget().Release(bytes);
            if (tracked)
                m_streams.Close(in.sourceId);
            return EVENT_RESULT_NO_MEMORY;
        }
        zo::CopyPayload(buffer, in.payload, in.payloadSize);
    }

    if (in.requestId && !m_readers.HandOff(in.requestId, buffer)) {
        free(buffer);
        m_queue.Budget().Release(bytes);
        return EVENT_RESULT_HALTED;
    }

    if (!m_queue.Push(in, buffer, hasPayload ? in.payloadSize : 0)) {
        // Refused as a failed copy, or because the stop has sealed the queue; a
        // reader that has handed the copy off must not wait for it to be freed by a
        // delivery.
        if (m_queue.Budget().Closed())
            m_queue.Budget().CountStopRefusal();
        m_readers.Wake(buffer);
        free(buffer);
        m_queue.Budget().Release(bytes);
        if (tracked)
            m_streams.Close(in.sourceId);
        return EVENT_RESULT_NO_MEMORY;
    }
    return EVENT_RESULT_OK;
}

// A halt that cannot be recorded answers -1, as a failed copy does: its sender then
// knows that later events of the request still pass.
int CAdmission::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    int32_t result = EVENT_RESULT_OK;
    if (in->flags == EVENT_RELEASE)
        ReleaseRequest(*in);
    else if (in->sourceId != 0)
        result = OrdinaryEvent(*in);
    else if (in->flags == EVENT_HALT)
        result = m_readers.Halt(in->requestId) ? EVENT_RESULT_OK : EVENT_RESULT_NO_MEMORY;
    else
        StartReadRequest(*in);
    // Start creates it before the first plugin loads; Stop deletes it after the last unloads.
    ZO_ASSERT(m_queue.HasTrigger());
    if (result == EVENT_RESULT_OK)
        m_queue.Post();
#if ZO_WITH_COUNTERS
    else
        m_counters.Refused(result, in->sourceId);
#endif
    out->result = result;
    return 0;
}
