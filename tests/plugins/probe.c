/* A probe plugin for the tests, written against the public header only.
 *
 * Each copy reads "<its own .so path>.conf" when loaded: lines "key=value" with
 *   id, mask0..mask8, wantsWorker, supportsRead, supportsWrite, reserved1 (the byte
 *   at 0x35), loadResult, loadError, openResult, keep (set the keep word in Write
 *   and IOCTL), block (Read and worker IOCTL wait until Close when 1).
 * Numbers are C integers (0x.. for hex). Every call is appended to
 * "<its own .so path>.log" as one line:
 *   <Entry> tid=<n> in=<hex bytes of the input record> out=<hex of the output record>
 * where the output record is shown as the core passed it in, before the probe
 * changed it. Write and IOCTL deliveries also show the payload as payload=<hex>.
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
    uint8_t wantsWorker, reserved1, supportsRead, supportsWrite;
    int loadResult;
    uint32_t loadError;
    int openResult;
    uint32_t keep;
    int block;
} cfg;

static char g_path[4096];
static PI_EventCallback g_callback;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_closed_cond = PTHREAD_COND_INITIALIZER;
static int g_closed;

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
        else if (!strcmp(line, "wantsWorker")) cfg.wantsWorker = (uint8_t)v;
        else if (!strcmp(line, "reserved1")) cfg.reserved1 = (uint8_t)v;
        else if (!strcmp(line, "supportsRead")) cfg.supportsRead = (uint8_t)v;
        else if (!strcmp(line, "supportsWrite")) cfg.supportsWrite = (uint8_t)v;
        else if (!strcmp(line, "loadResult")) cfg.loadResult = (int)strtol(eq + 1, NULL, 0);
        else if (!strcmp(line, "loadError")) cfg.loadError = (uint32_t)v;
        else if (!strcmp(line, "openResult")) cfg.openResult = (int)strtol(eq + 1, NULL, 0);
        else if (!strcmp(line, "keep")) cfg.keep = (uint32_t)v;
        else if (!strcmp(line, "block")) cfg.block = (int)v;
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

static void wait_for_close(void)
{
    pthread_mutex_lock(&g_lock);
    while (!g_closed)
        pthread_cond_wait(&g_closed_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    self_path();
    read_config();
    record("Load", in, sizeof *in, out, sizeof *out, NULL, 0);
    g_callback = in->callback;
    out->id = cfg.id;
    memcpy(out->routeMasks, cfg.masks, sizeof cfg.masks);
    out->wantsWorker = cfg.wantsWorker;
    out->reserved1 = cfg.reserved1;
    out->supportsRead = cfg.supportsRead;
    out->supportsWrite = cfg.supportsWrite;
    out->error = cfg.loadError;
    return cfg.loadResult;
}

EXPORT int Unload(_UnloadParmsIn *in, _UnloadParmsOut *out)
{
    record("Unload", in, sizeof *in, out, sizeof *out, NULL, 0);
    return 0;
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    record("Open", in, sizeof *in, out, sizeof *out, NULL, 0);
    return cfg.openResult;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    record("Close", in, sizeof *in, out, sizeof *out, NULL, 0);
    pthread_mutex_lock(&g_lock);
    g_closed = 1;
    pthread_cond_broadcast(&g_closed_cond);
    pthread_mutex_unlock(&g_lock);
    return 0;
}

EXPORT int Read(_ReadParmsIn *in, _ReadParmsOut *out)
{
    record("Read", in, sizeof *in, out, sizeof *out, in->payload, in->payload ? in->payloadSize : 0);
    if (cfg.block)
        wait_for_close();
    return 0;
}

EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    record("Write", in, sizeof *in, out, sizeof *out, in->payload, in->payload ? in->payloadSize : 0);
    out->keep = cfg.keep;
    return 0;
}

EXPORT int Seek(void *in, void *out)
{
    (void)in;
    (void)out;
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    record("IOCTL", in, sizeof *in, out, sizeof *out, in->payload, in->payload ? in->payloadSize : 0);
    if (in->code == IOCTL_WORKER_THREAD) {
        if (cfg.block)
            wait_for_close();
        return 0;
    }
    out->keep = cfg.keep;
    return 0;
}
