/* A plugin for the counters tests that publishes counters of its own, written against
 * the public header only.
 *
 * Each copy reads "<its own .so path>.conf": id, mask1 (its routeMasks[1]; 0: it
 * receives nothing), send (events of route 1, type 0x101, with a payload of
 * payload bytes, sent from a thread of its own started by Open), orphans (events
 * sent after them that continue a tracked stream never started: refused with 3),
 * strays (events with a request id from a thread that reads for no request:
 * refused with 1), keep (how many of the buffers it receives it keeps until Close).
 * Once its thread has sent everything it writes "<own path>.result": "sent=N",
 * "accepted=N", "refused=N", "done=1", one per line. Its own counters: "writes"
 * (Write calls), "accepted" (events the core accepted).
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

static uint32_t g_id = 0xC0C0, g_mask1, g_send, g_payload = 188, g_orphans, g_strays, g_keep;
static PI_EventCallback g_callback;
static pthread_t g_thread;
static int g_started;
static uint64_t g_writes, g_accepted;
static char *g_kept[64];
static uint32_t g_keptCount;

// [guide:own-counters]
static const _PluginCounter g_counters[] = {{"writes", &g_writes}, {"accepted", &g_accepted}};

ZO_PLUGIN_EXPORT const _PluginCounter *PluginCounters(uint32_t *count)
{
    *count = 2;
    return g_counters;
}
// [/guide:own-counters]

static int32_t send_one(uint32_t type, uint32_t flags, uint32_t requestId, char *payload, uint32_t size)
{
    _EventParmsIn ev = new_event();
    _EventParmsOut out = {sizeof out, 1, 0};
    ev.sourceId = g_id;
    ev.flags = flags;
    ev.type = type;
    ev.requestId = requestId;
    ev.payload = size ? payload : NULL;
    ev.payloadSize = size;
    g_callback(&ev, &out);
    return out.result;
}

static void *sender(void *unused)
{
    char *payload = calloc(1, g_payload + 1);
    uint64_t refused = 0;
    uint32_t i;
    char text[200];
    (void)unused;
    for (i = 0; i < g_send; ++i) {
        if (send_one(0x101, EVENT_ROUTE_1, 0, payload, g_payload) == EVENT_RESULT_OK)
            __atomic_fetch_add(&g_accepted, 1, __ATOMIC_RELAXED);
        else
            ++refused;
    }
    /* Route 0 with the tracked-stream type bit and no start: no stream is open. */
    for (i = 0; i < g_orphans; ++i)
        refused += send_one(0x01000101, EVENT_ROUTE_0, 0, payload, g_payload) != EVENT_RESULT_OK;
    for (i = 0; i < g_strays; ++i)
        refused += send_one(0x101, EVENT_ROUTE_1, 77, payload, g_payload) != EVENT_RESULT_OK;
    free(payload);
    snprintf(text, sizeof text, "sent=%u\naccepted=%llu\nrefused=%llu\ndone=1\n", g_send + g_orphans + g_strays,
             (unsigned long long)__atomic_load_n(&g_accepted, __ATOMIC_RELAXED), (unsigned long long)refused);
    write_own_file("result", text);
    return NULL;
}

ZO_PLUGIN_EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    const struct config_key keys[] = {
        KEY_U32("id", &g_id),           KEY_U32("mask1", &g_mask1),     KEY_U32("send", &g_send),
        KEY_U32("payload", &g_payload), KEY_U32("orphans", &g_orphans), KEY_U32("strays", &g_strays),
        KEY_U32("keep", &g_keep),
    };
    own_path();
    READ_OWN_CONFIG(keys);
    g_callback = in->callback;
    out->id = g_id;
    out->routeMasks[1] = g_mask1;
    out->supportsWrite = g_mask1 != 0;
    return 0;
}

ZO_PLUGIN_EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    (void)in, (void)out;
    if (g_send || g_orphans || g_strays)
        g_started = pthread_create(&g_thread, NULL, sender, NULL) == 0;
    return 0;
}

ZO_PLUGIN_EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    // [guide:own-counters-add]
    __atomic_fetch_add(&g_writes, 1, __ATOMIC_RELAXED);
    // [/guide:own-counters-add]
    if (g_keptCount < g_keep && g_keptCount < 64 && in->payload) {
        g_kept[g_keptCount++] = in->payload;
        out->keep = 1;
    }
    return 0;
}

ZO_PLUGIN_EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    uint32_t i;
    (void)in, (void)out;
    if (g_started)
        pthread_join(g_thread, NULL);
    for (i = 0; i < g_keptCount; ++i) {
        _EventParmsIn ev = new_event();
        _EventParmsOut res = {sizeof res, 1, 0};
        ev.sourceId = g_id;
        ev.flags = EVENT_RELEASE;
        ev.payload = g_kept[i];
        g_callback(&ev, &res);
    }
    g_keptCount = 0;
    return 0;
}
