/* A plugin that calls the core's callback as a careless or hostile plugin would.
 * Its configuration "<own path>.conf" gives:
 *   id      its id (default 0x5200)
 *   late    1: Open starts a thread of its own that, once Unload has returned, keeps
 *           sending ordinary events (lateSends of them, default 1000) while the
 *           service goes on with its stop; at the process's exit the library's
 *           destructor waits for it and sends once more. Built with -z nodelete,
 *           so its code outlives its Unload.
 *   nulls   1: Open first calls the callback with a NULL input record, a NULL
 *           output record and both NULL
 *   halts   Open sends this many halt requests, each for a request id of its own
 *   reads   Open sends this many read requests (type readType, flags readFlags);
 *           with readsOnAlarm 1 they are sent instead from Write when the core's
 *           first alarm arrives, so that the core's own threads are running
 * Open then always sends one ordinary event on route 1.
 * Every outcome is appended to "<own path>.results" as one whole line:
 *   null-in result=<n> | null-out | null-both | valid result=<n>
 *   halts refused=<n> of=<n> | reads not-ok=<n> of=<n>
 *   late result=<n> count=<n> | exit result=<n>
 * where "late" counts the late sends that got each result.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

static struct {
    uint32_t id, nulls, late, lateSends, halts, reads, readType, readFlags, readsOnAlarm;
} cfg;

static int (*g_callback)(_EventParmsIn *, _EventParmsOut *);
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_unloaded, g_lateDone, g_lateStarted;

static void result_line(const char *fmt, long a, long b)
{
    char line[128];
    const int len = snprintf(line, sizeof line, fmt, a, b);
    append_own_line("results", line, (size_t)len);
}

static _EventParmsOut new_out(void)
{
    _EventParmsOut out;
    memset(&out, 0, sizeof out);
    out.size = sizeof out;
    out.version = 1;
    out.result = 12345;
    return out;
}

/* One ordinary event from this plugin on route 1, with a small payload. */
static int32_t send_event(void)
{
    static const char payload[16] = "late or not";
    _EventParmsIn in = new_event();
    _EventParmsOut out = new_out();
    in.sourceId = cfg.id;
    in.flags = EVENT_ROUTE_1;
    in.type = 0x100;
    in.payload = (void *)payload;
    in.payloadSize = sizeof payload;
    g_callback(&in, &out);
    return out.result;
}

static void *late_sender(void *arg)
{
    int32_t results[2] = {0, 0};
    long counts[2] = {0, 0};
    int kinds = 0, k;
    uint32_t i;
    (void)arg;
    pthread_mutex_lock(&g_lock);
    while (!g_unloaded)
        pthread_cond_wait(&g_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);
    for (i = 0; i < cfg.lateSends; ++i) {
        const int32_t r = send_event();
        for (k = 0; k < kinds && results[k] != r; ++k) {
        }
        if (k == kinds && kinds < 2)
            results[kinds++] = r;
        if (k < 2)
            ++counts[k];
    }
    for (k = 0; k < kinds; ++k)
        result_line("late result=%ld count=%ld\n", results[k], counts[k]);
    pthread_mutex_lock(&g_lock);
    g_lateDone = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

/* At the process's exit, long after the core was stopped and perhaps destroyed. */
__attribute__((destructor)) static void at_exit_send(void)
{
    struct timespec until;
    if (!g_lateStarted)
        return;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 30;
    pthread_mutex_lock(&g_lock);
    while (!g_lateDone && pthread_cond_timedwait(&g_cond, &g_lock, &until) == 0) {
    }
    pthread_mutex_unlock(&g_lock);
    result_line("exit result=%ld\n", send_event(), 0);
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    const struct config_key keys[] = {
        KEY_U32("id", &cfg.id),       KEY_U32("late", &cfg.late),         KEY_U32("lateSends", &cfg.lateSends),
        KEY_U32("halts", &cfg.halts), KEY_U32("reads", &cfg.reads),       KEY_U32("readType", &cfg.readType),
        KEY_U32("readFlags", &cfg.readFlags), KEY_U32("nulls", &cfg.nulls),
        KEY_U32("readsOnAlarm", &cfg.readsOnAlarm),
    };
    cfg.id = 0x5200;
    cfg.lateSends = 1000;
    own_path();
    read_own_config(keys, sizeof keys / sizeof keys[0]);
    g_callback = in->callback;
    out->id = cfg.id;
    if (cfg.readsOnAlarm) {
        out->routeMasks[CORE_ALARM_ROUTE] = EventMaskForType(EVENT_TYPE_XML);
        out->supportsWrite = 1;
    }
    return 0;
}

static void send_reads(void)
{
    uint32_t i, others = 0;
    for (i = 0; i < cfg.reads; ++i) {
        _EventParmsIn read = new_event();
        _EventParmsOut answer = new_out();
        read.type = cfg.readType;
        read.flags = cfg.readFlags;
        read.requestId = 0x7000 + i;
        g_callback(&read, &answer);
        others += answer.result != EVENT_RESULT_OK;
    }
    result_line("reads not-ok=%ld of=%ld\n", (long)others, (long)cfg.reads);
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    _EventParmsIn event = new_event();
    _EventParmsOut answer = new_out();
    uint32_t i, refused = 0;
    (void)in;
    (void)out;
    if (cfg.nulls) {
        g_callback(NULL, &answer);
        result_line("null-in result=%ld\n", answer.result, 0);
        event.sourceId = cfg.id;
        event.flags = EVENT_ROUTE_1;
        g_callback(&event, NULL);
        result_line("null-out\n", 0, 0);
        g_callback(NULL, NULL);
        result_line("null-both\n", 0, 0);
    }
    result_line("valid result=%ld\n", send_event(), 0);

    if (cfg.halts) {
        for (i = 0; i < cfg.halts; ++i) {
            _EventParmsIn halt = new_event();
            answer = new_out();
            halt.flags = EVENT_HALT;
            halt.requestId = i + 1;
            g_callback(&halt, &answer);
            refused += answer.result != EVENT_RESULT_OK;
        }
        result_line("halts refused=%ld of=%ld\n", (long)refused, (long)cfg.halts);
    }
    if (cfg.reads && !cfg.readsOnAlarm)
        send_reads();
    if (cfg.late) {
        pthread_t t;
        if (pthread_create(&t, NULL, late_sender, NULL) == 0) {
            pthread_detach(t);
            g_lateStarted = 1;
        }
    }
    return 0;
}

/* Only the core's alarms are routed here. */
EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    static int sent;
    (void)in;
    (void)out;
    if (cfg.reads && !sent) {
        sent = 1;
        send_reads();
    }
    return 0;
}

EXPORT int Unload(_UnloadParmsIn *in, _UnloadParmsOut *out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    g_unloaded = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    return 0;
}
