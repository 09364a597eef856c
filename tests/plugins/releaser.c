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
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "call_log.h"

#define EXPORT __attribute__((visibility("default")))

static struct {
    uint32_t id;
    uint32_t masks[EVENT_ROUTE_COUNT];
    uint8_t supportsWrite;
} cfg;

static PI_EventCallback g_callback;

static void read_config(void)
{
    char name[4200], line[512];
    FILE *f;
    snprintf(name, sizeof name, "%s.conf", g_path);
    f = fopen(name, "r");
    if (!f)
        return;
    while (fgets(line, sizeof line, f)) {
        char *eq = strchr(line, '=');
        unsigned long v;
        if (!eq)
            continue;
        *eq = 0;
        v = strtoul(eq + 1, NULL, 0);
        if (!strcmp(line, "id")) cfg.id = (uint32_t)v;
        else if (!strncmp(line, "mask", 4) && line[4] >= '0' && line[4] <= '8' && !line[5])
            cfg.masks[line[4] - '0'] = (uint32_t)v;
        else if (!strcmp(line, "supportsWrite")) cfg.supportsWrite = (uint8_t)v;
    }
    fclose(f);
}

static void *release(void *buffer)
{
    release_and_record(g_callback, cfg.id, buffer);
    return NULL;
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    self_path();
    read_config();
    g_callback = in->callback;
    out->id = cfg.id;
    memcpy(out->routeMasks, cfg.masks, sizeof cfg.masks);
    out->supportsWrite = cfg.supportsWrite;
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
