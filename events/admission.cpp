// Admission of events and requests on the sender's thread: release, halt and read
// requests, stream tracking and throttling, the payload copy, the reader handoff and
// queueing. Refusals are reported through the result code only.
#include <stdlib.h>
#include <string.h>

#include <wx/log.h>

#include "base/assert.h"
#include "core/dvrcore.h"
#include "events/payload_copy.h"
#include "plugins/records.h"
#include "pt/sync.h"
#include "threads/plugin_thread.h"

static void ReleaseRequest(dvrcore& core, const _EventParmsIn& in)
{
    char* buffer = static_cast<char*>(in.payload);
    if (core.m_bufferRefs.Decrement(buffer, in.sourceId) && buffer) {
        core.WakeReaders(buffer);
        free(buffer);
    }
}

static void StartReadRequest(dvrcore& core, const _EventParmsIn& in)
{
    core.ResumeRequest(in.requestId);

    // The table is only read under its lock; the threads start after it is left,
    // since starting one may run into the plugin.
    CPluginTable::ReaderList readers;
    if (!core.m_plugins.Readers(EventReadKey(in.type), in.flags, readers)) {
        wxLogError("Could not start the read threads for request %u.", (unsigned)in.requestId);
        return;
    }
    for (const CPluginTable::Reader& reader : readers) {
        _PIParmsIn parmsIn;
        _PIParmsOut parmsOut;
        zo::ReadEnvelopes(parmsIn, parmsOut, in.payloadSize, in.payload, in.requestId);
        const bool started = PluginThread::Launch(new PluginThread(&core, reader.read, &parmsIn, &parmsOut));
        if (!started)
            core.m_readThreadRefusals.Refused(in.requestId, reader.id);
        core.m_counters.ReadThread(started);
    }
}

// Queues a copy of the event with a payload copy of the core's own; answers the result.
static int32_t OrdinaryEvent(dvrcore& core, const _EventParmsIn& in)
{
    const bool tracked = (in.flags & EVENT_ROUTE_0) && (in.type & 0x01000000u);
    if (tracked) {
        const int32_t result = core.m_streams.Track(in.sourceId, EventStreamStart(&in) == 1,
                                                    core.m_bThrottling.load(std::memory_order_relaxed));
        if (result != EVENT_RESULT_OK)
            return result;
    }

    // A full queue refuses as a failed copy does: the memory is not there to give.
    const bool hasPayload = in.payload && in.payloadSize;
    const size_t bytes = CQueueBudget::EventBytes(hasPayload ? in.payloadSize : 0);
    if (!core.m_eventQueue.Budget().Reserve(bytes)) {
        if (tracked)
            core.m_streams.Close(in.sourceId);
        return EVENT_RESULT_NO_MEMORY;
    }

    char* buffer = nullptr;
    if (hasPayload) {
        buffer = static_cast<char*>(core.m_pfnAllocPayload(in.payloadSize));
        if (!buffer) {
            core.m_eventQueue.Budget().Release(bytes);
            if (tracked)
                core.m_streams.Close(in.sourceId);
            return EVENT_RESULT_NO_MEMORY;
        }
        zo::CopyPayload(buffer, in.payload, in.payloadSize);
    }

    if (in.requestId && !core.HandOff(in.requestId, buffer)) {
        free(buffer);
        core.m_eventQueue.Budget().Release(bytes);
        return EVENT_RESULT_HALTED;
    }

    if (!core.m_eventQueue.Push(in, buffer, hasPayload ? in.payloadSize : 0)) {
        // Refused as a failed copy, or because the stop has sealed the queue; a
        // reader that has handed the copy off must not wait for it to be freed by a
        // delivery.
        if (core.m_eventQueue.Budget().Closed())
            core.m_eventQueue.Budget().CountStopRefusal();
        core.WakeReaders(buffer);
        free(buffer);
        core.m_eventQueue.Budget().Release(bytes);
        if (tracked)
            core.m_streams.Close(in.sourceId);
        return EVENT_RESULT_NO_MEMORY;
    }
    return EVENT_RESULT_OK;
}

// A halt that cannot be recorded answers -1, as a failed copy does: its sender then
// knows that later events of the request still pass.
int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    int32_t result = EVENT_RESULT_OK;
    if (in->flags == EVENT_RELEASE)
        ReleaseRequest(*this, *in);
    else if (in->sourceId != 0)
        result = OrdinaryEvent(*this, *in);
    else if (in->flags == EVENT_HALT)
        result = HaltRequest(in->requestId) ? EVENT_RESULT_OK : EVENT_RESULT_NO_MEMORY;
    else
        StartReadRequest(*this, *in);
    // Start creates it before the first plugin loads; Stop deletes it after the last unloads.
    ZO_ASSERT(m_eventQueue.HasTrigger());
    if (result == EVENT_RESULT_OK)
        m_eventQueue.Post();
#if ZO_WITH_COUNTERS
    else
        m_counters.Refused(result, in->sourceId);
#endif
    out->result = result;
    return 0;
}
