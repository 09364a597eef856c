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

#define EXPORT __attribute__((visibility("default")))

static struct {
    uint32_t id;
    uint32_t masks[EVENT_ROUTE_COUNT];
    uint8_t supportsWrite;
} cfg;

static char g_path[4096];
static PI_EventCallback g_callback;

static void self_path(void)
{
    Dl_info info;
    if (dladdr((void *)&self_path, &info) && info.dli_fname)
        snprintf(g_path, sizeof g_path, "%s", info.dli_fname);
}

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

static void hex(char *dst, const void *src, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *p = (const uint8_t *)src;
    size_t i;
    for (i = 0; i < n; ++i) {
        dst[2 * i] = digits[p[i] >> 4];
        dst[2 * i + 1] = digits[p[i] & 15];
    }
    dst[2 * n] = 0;
}

/* One line per call, written with a single append so lines never interleave. */
static void record(const char *entry, const void *in, size_t inSize, const void *out, size_t outSize,
                   const void *payload, size_t payloadSize)
{
    char name[4200];
    size_t cap = 128 + 2 * (inSize + outSize + payloadSize);
    char *line = (char *)malloc(cap);
    size_t len;
    int fd;
    if (!line)
        return;
    len = (size_t)snprintf(line, cap, "%s tid=%lu in=", entry, (unsigned long)pthread_self());
    hex(line + len, in, inSize);
    len += 2 * inSize;
    len += (size_t)snprintf(line + len, cap - len, " out=");
    hex(line + len, out, outSize);
    len += 2 * outSize;
    if (payload) {
        len += (size_t)snprintf(line + len, cap - len, " payload=");
        hex(line + len, payload, payloadSize);
        len += 2 * payloadSize;
    }
    line[len++] = '\n';
    snprintf(name, sizeof name, "%s.log", g_path);
    fd = open(name, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        if (write(fd, line, len) < 0) {
        }
        close(fd);
    }
    free(line);
}

static void *release(void *buffer)
{
    _EventParmsIn ev;
    _EventParmsOut res;
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = 1;
    ev.payload = buffer;
    ev.sourceId = cfg.id;
    ev.flags = EVENT_RELEASE;
    res.size = sizeof res;
    res.version = 1;
    res.result = 0x7eadbeef; /* the core must overwrite it */
    g_callback(&ev, &res);
    record("Released", &ev, sizeof ev, &res, sizeof res, NULL, 0);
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
