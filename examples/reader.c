/* An example plugin that answers read requests: for each request that selects it,
 * Read sends numbered chunks of text carrying the request's id, one at a time as the
 * receivers let go of the previous one, until the request is halted or all are sent. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <zodvr/plugin.h>

#include "example_events.h"

#define CHUNKS 64

static PI_EventCallback g_send; /* set in Load */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_left = PTHREAD_COND_INITIALIZER; /* g_reading went down */
static int g_closing; /* g_lock: Close was called */
static int g_reading; /* g_lock: Read calls under way */

ZO_PLUGIN_EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    g_send = in->callback;
    out->id = READER_ID;
    /* Read requests select their readers by this mask and the request's read key. */
    out->routeMasks[FETCH_ROUTE] = EventReadMaskForType(FETCH_TYPE);
    out->supportsRead = 1;
    return 0;
}

// [guide:reader-read]
ZO_PLUGIN_EXPORT int Read(_ReadParmsIn *in, _ReadParmsOut *out)
{
    unsigned n = 0;
    int32_t result = EVENT_RESULT_OK;
    (void)out;
    if (in->requestId == 0)
        return 0; /* the asynchronous reader: this plugin only answers requests */
    pthread_mutex_lock(&g_lock);
    if (g_closing) {
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    ++g_reading;
    pthread_mutex_unlock(&g_lock);

    while (n < CHUNKS && result == EVENT_RESULT_OK) {
        char text[64];
        _EventParmsIn ev;
        _EventParmsOut answer = {sizeof answer, 1, 0};
        int closing;
        pthread_mutex_lock(&g_lock);
        closing = g_closing;
        pthread_mutex_unlock(&g_lock);
        if (closing)
            break;
        snprintf(text, sizeof text, "chunk %u of request %u", n + 1, (unsigned)in->requestId);
        memset(&ev, 0, sizeof ev);
        ev.size = sizeof ev;
        ev.version = 1;
        ev.sourceId = READER_ID;
        ev.requestId = in->requestId; /* an answer: sent from this thread, paced */
        ev.flags = EventRouteBit(FETCH_ROUTE);
        ev.type = CHUNK_TYPE;
        ev.payload = text;
        ev.payloadSize = (uint32_t)strlen(text);
        /* Waits here while the previous chunk is still held by a receiver. */
        g_send(&ev, &answer);
        result = answer.result;
        if (result == EVENT_RESULT_OK)
            ++n;
    }
    if (result == EVENT_RESULT_HALTED)
        fprintf(stderr, "[reader] request %u halted after %u chunks\n", (unsigned)in->requestId, n);
    else
        fprintf(stderr, "[reader] request %u: %u chunks sent, result %d\n", (unsigned)in->requestId, n, (int)result);

    pthread_mutex_lock(&g_lock);
    --g_reading;
    pthread_cond_broadcast(&g_left);
    pthread_mutex_unlock(&g_lock);
    return 0;
}
// [/guide:reader-read]

ZO_PLUGIN_EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    g_closing = 1;
    pthread_mutex_unlock(&g_lock);
    return 0;
}

// [guide:reader-unload]
ZO_PLUGIN_EXPORT int Unload(_UnloadParmsIn *in, _UnloadParmsOut *out)
{
    /* No chunk waits any more: once dispatch has ended, before any Close, the core
       lets a waiting chunk through and later ones pass at once, even while a receiver
       still keeps one. So each Read sees g_closing at its next chunk and ends. */
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    while (g_reading > 0)
        pthread_cond_wait(&g_left, &g_lock);
    pthread_mutex_unlock(&g_lock);
    return 0;
}
// [/guide:reader-unload]
