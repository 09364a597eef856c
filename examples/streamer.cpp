// An example plugin that sends a tracked stream of frames from its worker thread and
// handles the core's refusals: at the stream limit it starts a new stream, and while
// memory is short (throttled) it pauses and then starts again.
#include <zodvr/plugin.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "example_events.h"

namespace {

PI_EventCallback g_send;  // set in Load, before the worker starts
std::mutex g_lock;
std::condition_variable g_changed;  // g_closing or g_working changed
bool g_closing = false;             // g_lock: Close was called
bool g_working = false;             // g_lock: the worker is inside IOCTL

// One frame of the stream; start opens a new one. Answers the core's result.
int32_t SendFrame(bool start, unsigned n)
{
    unsigned char frame[64] = {static_cast<unsigned char>(n)};
    _EventParmsIn ev = {};
    ev.size = sizeof ev;
    ev.version = 1;
    ev.sourceId = STREAMER_ID;  // a stream is tracked per sender id
    ev.flags = EVENT_ROUTE_0;   // route 0 with bit 24 of the type set: tracked
    ev.type = FRAME_TYPE;
    ev.body[EVENT_BODY_STREAM_START] = start ? 1 : 0;
    ev.payload = frame;
    ev.payloadSize = sizeof frame;
    _EventParmsOut result = {};
    result.size = sizeof result;
    result.version = 1;
    g_send(&ev, &result);
    return result.result;
}

// Waits up to the given time or until Close; true when closing.
bool Pause(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds time)
{
    return g_changed.wait_for(lock, time, [] { return g_closing; });
}

}  // namespace

ZO_PLUGIN_EXPORT int Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    g_send = in->callback;
    out->id = STREAMER_ID;
    out->wantsWorker = 1;
    return 0;
}

// [guide:streamer-loop]
ZO_PLUGIN_EXPORT int IOCTL(_IOCTLParmsIn* in, _IOCTLParmsOut* out)
{
    (void)out;
    if (in->code != IOCTL_WORKER_THREAD)
        return 0;
    std::unique_lock<std::mutex> lock(g_lock);
    g_working = true;
    bool open = false;        // a stream is open: the next frame continues it
    unsigned streams = 0;     // streams started
    unsigned continued = 0;   // frames after the start of the current stream
    std::chrono::milliseconds wait(1);  // until the next frame
    for (unsigned n = 0; !Pause(lock, wait); ++n) {
        wait = std::chrono::milliseconds(1);
        lock.unlock();
        const int32_t result = SendFrame(!open, n);
        lock.lock();
        switch (result) {
        case EVENT_RESULT_OK:
            if (!open)
                std::fprintf(stderr, "[streamer] stream %u started\n", ++streams);
            else
                ++continued;
            open = true;
            break;
        case EVENT_RESULT_STREAM_LIMIT:  // the stream is closed: start a new one
            std::fprintf(stderr, "[streamer] stream limit after %u continuations; starting a new stream\n", continued);
            open = false;
            continued = 0;
            break;
        case EVENT_RESULT_THROTTLED:  // memory is short: the stream is closed
            std::fprintf(stderr, "[streamer] throttled; pausing for a second\n");
            open = false;
            continued = 0;
            wait = std::chrono::seconds(1);
            break;
        default:  // EVENT_RESULT_NO_STREAM, EVENT_RESULT_NO_MEMORY: this frame is lost
            open = false;
            continued = 0;
            break;
        }
    }
    std::fprintf(stderr, "[streamer] worker stopped after %u streams\n", streams);
    g_working = false;
    g_changed.notify_all();
    return 0;
}
// [/guide:streamer-loop]

ZO_PLUGIN_EXPORT int Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    (void)in;
    (void)out;
    std::unique_lock<std::mutex> lock(g_lock);
    g_closing = true;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return !g_working; });
    return 0;
}
