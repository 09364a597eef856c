// The records the core passes to plugin entry points and through its own callback,
// and the envelopes of a call on a thread of its own. Every record starts zeroed as a
// whole, so that reserved words and the padding of the wide layout carry nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "zodvr/plugin.h"

namespace zo {

// A record for a plugin entry point: every byte zero, then its own size and version.
template <class Record> Record NewRecord(uint32_t version = 1)
{
    Record r;
    memset(&r, 0, sizeof r);
    r.size = sizeof r;
    r.version = version;
    return r;
}

// The input record of Load: version 3, the core's handle and its callback.
_LoadParmsIn LoadRecord(void* core, PI_EventCallback callback);

// An event of the core itself, as admission expects it. Admission copies the
// payload and never writes through the pointer.
_EventParmsIn CoreEventRecord(const void* payload, size_t size, uint32_t flags, uint32_t type);

// The records of a delivery of event on the dispatch thread: through IOCTL with
// code IOCTL_EVENT_BROADCAST or IOCTL_EVENT_CONTROL, or through Write. Built afresh
// for every call, since a plugin may scribble on the ones it was given.
void IOCTLRecords(uint32_t code, const _EventParmsIn& event, _IOCTLParmsIn& in, _IOCTLParmsOut& out);
void WriteRecords(const _EventParmsIn& event, _WriteParmsIn& in, _WriteParmsOut& out);

// Envelopes of the calls on threads of their own: the worker thread's IOCTL, the
// asynchronous writer's Write, and Read, which the asynchronous reader makes with no
// request data and request id 0, a read request with those of its event.
void WorkerEnvelopes(_PIParmsIn& in, _PIParmsOut& out);
void WriterEnvelopes(_PIParmsIn& in, _PIParmsOut& out);
void ReadEnvelopes(_PIParmsIn& in, _PIParmsOut& out, uint32_t payloadSize, void* payload, uint32_t requestId);

// Milliseconds on a steady clock, for the load and open times of plugins: only the
// difference of two readings means anything, and a change of the wall clock leaves
// it alone.
int64_t NowMs();

}  // namespace zo
