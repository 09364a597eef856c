/* The sender of the end-to-end benchmark (service_bench.sh), loaded by the real service.
 * It asks for a worker thread and, once the dispatch thread has called it with the core's
 * start-up broadcast, sends ZB_N events of ZB_S bytes from there (EVENT_ROUTE_1, a sequence
 * number in the first 8 bytes), checking every result. It writes one line to ZB_OUT:
 *   tx <t0 ns> <refused>
 * and keeps the thread until its Close. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zodvr/plugin.h"

#define EXPORT __attribute__((visibility("default")))
#define SENDER_ID 0x7B000001u

static PI_EventCallback g_post;
static int g_dispatching; /* atomic: the dispatch thread has called IOCTL */
static int g_closing;     /* atomic: Close was called */

static unsigned long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

static void nap(void)
{
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
}

static void send_all(void)
{
    const uint32_t size = (uint32_t)atol(getenv("ZB_S") ? getenv("ZB_S") : "188");
    const unsigned long long n = strtoull(getenv("ZB_N") ? getenv("ZB_N") : "1000000", NULL, 10);
    unsigned long long seq, refused = 0, t0;
    char *payload = calloc(1, size < 8 ? 8 : size);
    char line[96];
    _EventParmsIn ev;
    _EventParmsOut res;
    int fd;

    memset(&ev, 0, sizeof ev);
    t0 = now_ns();
    for (seq = 0; seq < n; ++seq) {
        memcpy(payload, &seq, sizeof seq);
        ev.size = sizeof ev;
        ev.version = 1;
        ev.payloadSize = size;
        ev.payload = payload;
        ev.sourceId = SENDER_ID;
        ev.flags = EVENT_ROUTE_1;
        ev.type = 0x10;
        res.size = sizeof res;
        res.version = 1;
        res.result = -99;
        g_post(&ev, &res);
        refused += res.result != EVENT_RESULT_OK;
    }
    free(payload);
    snprintf(line, sizeof line, "tx %llu %llu\n", t0, refused);
    fd = open(getenv("ZB_OUT"), O_WRONLY | O_APPEND);
    if (fd >= 0) {
        if (write(fd, line, strlen(line)) < 0)
            refused = ~0ull;
        close(fd);
    }
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    if (!getenv("ZB_OUT")) {
        out->error = 1;
        return 1;
    }
    g_post = in->callback;
    out->id = SENDER_ID;
    out->wantsWorker = 1;
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    (void)out;
    if (in->code != IOCTL_WORKER_THREAD) {
        __atomic_store_n(&g_dispatching, 1, __ATOMIC_RELEASE);
        return 0;
    }
    while (!__atomic_load_n(&g_dispatching, __ATOMIC_ACQUIRE) && !__atomic_load_n(&g_closing, __ATOMIC_ACQUIRE))
        nap();
    if (!__atomic_load_n(&g_closing, __ATOMIC_ACQUIRE))
        send_all();
    while (!__atomic_load_n(&g_closing, __ATOMIC_ACQUIRE)) /* the thread is ours until Close */
        nap();
    return 0;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    __atomic_store_n(&g_closing, 1, __ATOMIC_RELEASE);
    return 0;
}
