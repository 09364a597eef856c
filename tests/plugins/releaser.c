/* A test plugin that gives back every buffer it keeps before its Write returns,
 * from a thread of its own, while the core is still handing the buffer to others.
 * Written against the public header only.
 *
 * Each copy reads "<its own .so path>.conf" when loaded: lines "key=value" with
 * id, mask0..mask8 and supportsWrite as the probe has them. Each Write and each
 * release is appended to "<its own .so path>.log" in the probe's format:
 *   Write tid=<n> in=<hex of the input record> out=<hex of the output record> payload=<hex>
 *   Released tid=<n> in=<hex of the release request> out=<hex of its result record>
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <string.h>

#include "zodvr/plugin.h"
#include "call_log.h"
#include "test_plugin.h"

static struct {
    uint32_t id;
    uint32_t masks[EVENT_ROUTE_COUNT];
    uint32_t supportsWrite;
} cfg;

static PI_EventCallback g_callback;

static void read_config(void)
{
    const struct config_key keys[] = {
        KEY_U32("id", &cfg.id), KEY_U32("mask0", &cfg.masks[0]), KEY_U32("mask1", &cfg.masks[1]),
        KEY_U32("mask2", &cfg.masks[2]), KEY_U32("mask3", &cfg.masks[3]), KEY_U32("mask4", &cfg.masks[4]),
        KEY_U32("mask5", &cfg.masks[5]), KEY_U32("mask6", &cfg.masks[6]), KEY_U32("mask7", &cfg.masks[7]),
        KEY_U32("mask8", &cfg.masks[8]), KEY_U32("supportsWrite", &cfg.supportsWrite),
    };
    READ_OWN_CONFIG(keys);
}

static void *release(void *buffer)
{
    release_and_record(g_callback, cfg.id, buffer);
    return NULL;
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    read_config();
    g_callback = in->callback;
    out->id = cfg.id;
    memcpy(out->routeMasks, cfg.masks, sizeof cfg.masks);
    out->supportsWrite = (uint8_t)cfg.supportsWrite;
    return 0;
}

EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    pthread_t t;
    record("Write", in, sizeof *in, out, sizeof *out, in->payload, in->payload ? in->payloadSize : 0);
    if (!in->payload)
        return 0;
    if (pthread_create(&t, NULL, release, in->payload) == 0) {
        pthread_join(t, NULL);
        out->keep = 1;
    }
    return 0;
}
