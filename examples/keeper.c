/* An example plugin that asks the reader for data with a read request, keeps the
 * buffers of its answers past the Write call, and releases each one later from its
 * worker thread; after five answers it halts the request. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <zodvr/plugin.h>

#include "example_events.h"

#define CHUNKS_WANTED 5
#define MAX_KEPT 16

static PI_EventCallback g_send; /* set in Load, before the worker starts */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER; /* g_closing or g_working changed */
static void *g_kept[MAX_KEPT]; /* g_lock: the core's buffers this plugin holds */
static int g_keptCount;        /* g_lock */
static unsigned g_received;    /* g_lock: answers received */
static unsigned g_keptTotal;   /* g_lock: buffers kept */
static unsigned g_released;    /* g_lock: buffers released */
static int g_closing;          /* g_lock: Close was called */
static int g_working;          /* g_lock: the worker is inside IOCTL */

static _EventParmsIn new_event(void)
{
    _EventParmsIn ev;
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = 1;
    return ev;
}

static int32_t send_event(_EventParmsIn *ev)
{
    _EventParmsOut result = {sizeof result, 1, 0};
    g_send(ev, &result);
    return result.result;
}

// [guide:keeper-release]
/* Gives the core back a reference this plugin kept: the buffer is freed once no
 * other holder is left, and a reader waiting to send its next answer goes on. */
static void release(void *buffer)
{
    _EventParmsIn ev = new_event();
    ev.flags = EVENT_RELEASE; /* the whole word: a release request */
    ev.payload = buffer;      /* the address Write was given */
    ev.sourceId = KEEPER_ID;  /* the id the reference is held under */
    send_event(&ev);
}
// [/guide:keeper-release]

/* Releases every buffer held; called with g_lock held, which is safe here because a
 * release request never calls back into a plugin. */
static void release_all(void)
{
    while (g_keptCount > 0) {
        release(g_kept[--g_keptCount]);
        ++g_released;
    }
}

ZO_PLUGIN_EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    g_send = in->callback;
    out->id = KEEPER_ID;
    out->routeMasks[FETCH_ROUTE] = EventMaskForType(CHUNK_TYPE);
    out->supportsWrite = 1;
    out->wantsWorker = 1;
    return 0;
}

// [guide:keeper-request]
ZO_PLUGIN_EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    /* A read request: sourceId 0, a route bit and a type that select the readers by
       their masks, and the id their answers will carry. The core starts one Read per
       selected reader on a thread of its own and answers 0 whether any matched. */
    static const char what[] = "send chunks";
    _EventParmsIn ev = new_event();
    (void)in;
    (void)out;
    ev.sourceId = 0;
    ev.flags = EventRouteBit(FETCH_ROUTE);
    ev.type = FETCH_TYPE;
    ev.requestId = FETCH_REQUEST_ID;
    ev.payload = (void *)what; /* handed to Read, valid until it returns */
    ev.payloadSize = sizeof what - 1;
    send_event(&ev);
    return 0;
}
// [/guide:keeper-request]

// [guide:keeper-write]
ZO_PLUGIN_EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    int halt = 0;
    if (in->type != CHUNK_TYPE || !in->payload)
        return 0;
    pthread_mutex_lock(&g_lock);
    ++g_received;
    if (g_received <= CHUNKS_WANTED && g_keptCount < MAX_KEPT) {
        g_kept[g_keptCount++] = in->payload;
        out->keep = 1; /* the buffer stays valid after this call, until released */
        ++g_keptTotal;
        fprintf(stderr, "[keeper] keeps %.*s\n", (int)in->payloadSize, (const char *)in->payload);
    }
    halt = g_received == CHUNKS_WANTED;
    pthread_mutex_unlock(&g_lock);
    if (halt) {
        /* A halt request: every later answer to the request is refused with
           EVENT_RESULT_HALTED, which tells the reader to stop. */
        _EventParmsIn ev = new_event();
        ev.sourceId = 0;
        ev.flags = EVENT_HALT;
        ev.requestId = in->requestId;
        send_event(&ev);
    }
    return 0;
}
// [/guide:keeper-write]

/* The worker: wakes every 100 ms and releases what it holds, so that each buffer is
 * kept for a while after its Write returned. */
ZO_PLUGIN_EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    (void)out;
    if (in->code != IOCTL_WORKER_THREAD)
        return 0;
    pthread_mutex_lock(&g_lock);
    g_working = 1;
    while (!g_closing) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000 * 1000 * 1000) {
            until.tv_nsec -= 1000 * 1000 * 1000;
            ++until.tv_sec;
        }
        pthread_cond_timedwait(&g_changed, &g_lock, &until);
        release_all();
    }
    g_working = 0;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
    return 0;
}

ZO_PLUGIN_EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    g_closing = 1;
    pthread_cond_broadcast(&g_changed);
    while (g_working)
        pthread_cond_wait(&g_changed, &g_lock);
    /* Nothing is delivered any more: what is still held goes back now. */
    release_all();
    fprintf(stderr, "[keeper] received %u answers, kept %u buffers, released %u\n", g_received, g_keptTotal,
            g_released);
    pthread_mutex_unlock(&g_lock);
    return 0;
}
