/* A sender of the end-to-end benchmark (service_bench.sh), loaded by the real service; the
 * script copies it once per sender, so each copy is an instance of its own, with the id
 * SENDER_ID_BASE + its place in the load order. It asks for a worker thread and, once the
 * dispatch thread has called it with the core's start-up broadcast, sends ZB_N events from
 * there (EVENT_ROUTE_1, a sequence number in the first 8 bytes), checking every result. ZB_S is
 * the payload size, or a comma list of sizes that the events take in turn (each sender
 * starting at its own place in the list). It writes one line to ZB_OUT:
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
#include "e2e_common.h"

#define EXPORT __attribute__((visibility("default")))
#define SENDER_ID_BASE 0x7B000001u
#define MAX_SIZES 16

static PI_EventCallback g_post;
static uint32_t g_id;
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
    const char *list = getenv("ZB_S") ? getenv("ZB_S") : "188";
    const unsigned long long n = strtoull(getenv("ZB_N") ? getenv("ZB_N") : "1000000", NULL, 10);
    uint32_t sizes[MAX_SIZES], largest = 8;
    unsigned count = 0, turn = g_id - SENDER_ID_BASE;
    unsigned long long seq, refused = 0, t0;
    char *payload;
    char line[96];
    _EventParmsIn ev;
    _EventParmsOut res;

    while (count < MAX_SIZES && *list) {
        char *end;
        sizes[count] = (uint32_t)strtoul(list, &end, 10);
        if (sizes[count] < 8) /* room for the sequence number */
            sizes[count] = 8;
        if (sizes[count] > largest)
            largest = sizes[count];
        ++count;
        list = *end == ',' ? end + 1 : end + strlen(end);
    }
    if (count == 0)
        sizes[count++] = 188;
    payload = calloc(1, largest);
    memset(&ev, 0, sizeof ev);
    t0 = now_ns();
    for (seq = 0; seq < n; ++seq) {
        memcpy(payload, &seq, sizeof seq);
        ev.size = sizeof ev;
        ev.version = 1;
        ev.payloadSize = sizes[turn++ % count];
        ev.payload = payload;
        ev.sourceId = g_id;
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
    if (!e2e_append_result(line))
        refused = ~0ull;
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    if (!e2e_claim_id("ZB_TX_SLOT_FILE", SENDER_ID_BASE, out, &g_id))
        return 1;
    g_post = in->callback;
    out->id = g_id;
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
