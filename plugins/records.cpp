/*
 * Builds the records and envelopes of plugin calls by clearing memory and then writing the fields
 * that are not zero. Calls on the dispatch thread get bare records from NewRecord or a memset;
 * calls on other threads get envelopes, where Envelopes writes the heads and the caller then fills
 * the record nested inside. FillIOCTL serves both shapes. Nothing here keeps state between calls.
 * Payload pointers are passed on as they are, without a copy of the bytes, so a payload has to
 * outlive the records that name it.
 */
#include "plugins/records.h"

#include <chrono>

namespace {

// The argument block of IOCTL: 16 bytes for an event's delivery, 8 for the worker
// thread; the return block is 8 bytes for every code.
const uint32_t kEventArgSize = 16;
const uint32_t kWorkerArgSize = 8;
const uint32_t kRetSize = 8;

// Fills records that are zero already.
void FillIOCTL(uint32_t code, uint32_t argSize, uint32_t payloadSize, void* payload, _IOCTLParmsIn& in,
               _IOCTLParmsOut& out)
{
    in.size = sizeof in;
    in.version = 1;
    in.code = code;
    in.argSize = argSize;
    in.argVersion = 1;
    in.payloadSize = payloadSize;
    in.payload = payload;
    out.size = sizeof out;
    out.version = 1;
    out.code = code;
    out.retSize = kRetSize;
    out.retVersion = 1;
}

// Both envelopes zeroed, with their heads filled for the function code.
void Envelopes(uint32_t function, _PIParmsIn& in, _PIParmsOut& out)
{
    // Clears the nested records as well, so it has to come before they are filled; run later it
    // would wipe them.
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    in.size = sizeof in;
    in.version = 1;
    in.function = function;
    out.size = sizeof out;
    out.version = 1;
    out.function = function;
}

}  // namespace

namespace zo {

_LoadParmsIn LoadRecord(void* core, PI_EventCallback callback)
{
    _LoadParmsIn in = NewRecord<_LoadParmsIn>(3);
    in.core = core;
    in.callback = callback;
    return in;
}

_EventParmsIn CoreEventRecord(const void* payload, size_t size, uint32_t flags, uint32_t type)
{
    _EventParmsIn in = NewRecord<_EventParmsIn>();
    // A size must fit the 32-bit field: 0x100000010 would arrive as 16.
    in.payloadSize = static_cast<uint32_t>(size);
    in.payload = const_cast<void*>(payload);
    in.sourceId = CORE_ID;
    in.requestId = 0;
    in.flags = flags;
    in.type = type;
    return in;
}

void IOCTLRecords(uint32_t code, const _EventParmsIn& event, _IOCTLParmsIn& in, _IOCTLParmsOut& out)
{
    // FillIOCTL leaves the fields it does not set untouched, so whatever an earlier call left in
    // these records must go first.
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    FillIOCTL(code, kEventArgSize, event.payloadSize, event.payload, in, out);
}

void WriteRecords(const _EventParmsIn& event, _WriteParmsIn& in, _WriteParmsOut& out)
{
    // The body is copied over whole, so only what lies before it is zeroed.
    memset(&in, 0, offsetof(_WriteParmsIn, body));
    in.size = sizeof in;
    in.version = 1;
    in.payloadSize = event.payloadSize;
    in.payload = event.payload;
    in.sourceId = event.sourceId;
    in.requestId = event.requestId;
    in.flags = event.flags;
    in.type = event.type;
    memcpy(in.body, event.body, sizeof in.body);
    out = NewRecord<_WriteParmsOut>();
}

void WorkerEnvelopes(_PIParmsIn& in, _PIParmsOut& out)
{
    Envelopes(PI_FUNCTION_IOCTL, in, out);
    // No event stands behind this call, hence the null payload of size 0.
    FillIOCTL(IOCTL_WORKER_THREAD, kWorkerArgSize, 0, nullptr, in.record.ioctl, out.record.ioctl);
}

void WriterEnvelopes(_PIParmsIn& in, _PIParmsOut& out)
{
    Envelopes(PI_FUNCTION_WRITE, in, out);
    // Beyond the head and the async mark, the write record keeps the zeros that Envelopes left.
    in.record.write.size = sizeof in.record.write;
    in.record.write.version = 1;
    in.record.write.async = 1;
    out.record.write.size = sizeof out.record.write;
    out.record.write.version = 1;
}

void ReadEnvelopes(_PIParmsIn& in, _PIParmsOut& out, uint32_t payloadSize, void* payload, uint32_t requestId)
{
    Envelopes(PI_FUNCTION_READ, in, out);
    in.record.read.size = sizeof in.record.read;
    in.record.read.version = 1;
    in.record.read.async = 1;
    in.record.read.payloadSize = payloadSize;
    in.record.read.payload = payload;
    in.record.read.requestId = requestId;
    out.record.read.size = sizeof out.record.read;
    out.record.read.version = 1;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zo
