// An example plugin that sends a tick ten times a second from the worker thread the
// core lends it, and ends that thread at Close.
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

// [guide:ticker-send]
void SendTick(unsigned n)
{
    char text[32];
    const int length = std::snprintf(text, sizeof text, "tick %u", n);
    _EventParmsIn ev = {};
    ev.size = sizeof ev;
    ev.version = 1;
    ev.sourceId = TICKER_ID;
    ev.flags = EventRouteBit(TICK_ROUTE);
    ev.type = TICK_TYPE;
    ev.payload = text;  // copied by the core before it answers
    ev.payloadSize = static_cast<uint32_t>(length);
    _EventParmsOut result = {};
    result.size = sizeof result;
    result.version = 1;
    g_send(&ev, &result);
    if (result.result != EVENT_RESULT_OK)  // -1: the core had no memory for the copy
        std::fprintf(stderr, "[ticker] tick %u refused with %d\n", n, static_cast<int>(result.result));
}
// [/guide:ticker-send]

}  // namespace

ZO_PLUGIN_EXPORT int Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    g_send = in->callback;
    out->id = TICKER_ID;
    out->wantsWorker = 1;  // IOCTL code 1 on a thread of the core, right after Load
    return 0;
}

// [guide:ticker-worker]
ZO_PLUGIN_EXPORT int IOCTL(_IOCTLParmsIn* in, _IOCTLParmsOut* out)
{
    (void)out;
    if (in->code != IOCTL_WORKER_THREAD)
        return 0;  // broadcasts (plugins.xml, core.xml) are of no interest here
    std::unique_lock<std::mutex> lock(g_lock);
    g_working = true;
    unsigned ticks = 0;
    // Wakes every 100 ms, or at once when Close sets g_closing.
    while (!g_changed.wait_for(lock, std::chrono::milliseconds(100), [] { return g_closing; })) {
        lock.unlock();  // never call the core with a lock of one's own held
        SendTick(++ticks);
        lock.lock();
    }
    std::fprintf(stderr, "[ticker] worker stopped after %u ticks\n", ticks);
    g_working = false;
    g_changed.notify_all();
    return 0;  // the thread goes back to the core and ends
}
// [/guide:ticker-worker]

// [guide:ticker-close]
ZO_PLUGIN_EXPORT int Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    (void)in;
    (void)out;
    // The core does not stop the worker: tell it to end and wait until it has left
    // the loop. A worker that had not entered IOCTL yet returns at once when it does.
    std::unique_lock<std::mutex> lock(g_lock);
    g_closing = true;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return !g_working; });
    return 0;
}
// [/guide:ticker-close]

ZO_PLUGIN_EXPORT int Unload(_UnloadParmsIn* in, _UnloadParmsOut* out)
{
    (void)in;
    (void)out;
    std::fprintf(stderr, "[ticker] unloaded\n");
    return 0;
}
