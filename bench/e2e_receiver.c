/* A receiver of the end-to-end benchmark (service_bench.sh); the script copies it once per
 * receiver, so each copy is an instance of its own. Write counts the events of the ZB_SENDERS
 * senders (ZB_N each), reads the sequence number and checks the order of each sender's. With ZB_KEEP set, the first ZB_KEEP copies keep
 * every buffer and release it from a thread of their own shortly after. On the last event it
 * appends one line to ZB_OUT:
 *   rx <id> <events> <out of order> <t_last ns> <max RSS KiB> <minor faults>
 * (the RSS and faults are the whole process's). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "e2e_common.h"

#define EXPORT __attribute__((visibility("default")))
#define RECEIVER_ID_BASE 0x7A000000u
#define SENDER_ID_BASE 0x7B000001u
#define MAX_SENDERS 64
#define RING 4096 /* kept buffers on their way to the releasing thread; a power of two */

static uint32_t g_id;
static unsigned long long g_n, g_count, g_gaps;
static unsigned g_senders;
static unsigned long long g_next[MAX_SENDERS]; /* the sequence number due from each sender */
static PI_EventCallback g_post;
static int g_keeper;
/* The dispatch thread hands kept buffers to the releaser through a ring: one writer, one reader.
 * Each side's index has a line of its own, and the writer looks at the reader's only when the
 * ring seems full, so that the ring adds no miss per event to what the core's keeping costs. */
static void *g_ring[RING];
static unsigned g_head __attribute__((aligned(64)));         /* atomic */
static unsigned g_tail __attribute__((aligned(64)));         /* atomic */
static unsigned g_tail_seen __attribute__((aligned(64)));    /* the dispatch thread's last look at g_tail */
static int g_stop;                                            /* atomic */
static pthread_t g_releaser;

static unsigned long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

/* Spins, yielding the processor between looks, and never sleeps: a release costs the core's
 * work only, not a wake-up of this thread. It takes all that came since its last look at
 * the head before it looks again. */
static void *release_kept(void *arg)
{
    _EventParmsIn ev;
    _EventParmsOut res;
    unsigned tail = 0;
    (void)arg;
    for (;;) {
        const unsigned head = __atomic_load_n(&g_head, __ATOMIC_ACQUIRE);
        if (tail == head) {
            if (__atomic_load_n(&g_stop, __ATOMIC_ACQUIRE))
                return NULL;
            sched_yield();
            continue;
        }
        for (; tail != head; ++tail) {
            memset(&ev, 0, sizeof ev);
            ev.size = sizeof ev;
            ev.version = 1;
            ev.payload = g_ring[tail % RING];
            ev.sourceId = g_id;
            ev.flags = EVENT_RELEASE;
            res.size = sizeof res;
            res.version = 1;
            g_post(&ev, &res);
            __atomic_store_n(&g_tail, tail + 1, __ATOMIC_RELEASE);
        }
    }
}

static void report(void)
{
    struct rusage ru;
    char line[160];
    const unsigned long long t_last = now_ns();
    getrusage(RUSAGE_SELF, &ru);
    snprintf(line, sizeof line, "rx %u %llu %llu %llu %ld %ld\n", g_id, g_count, g_gaps, t_last, ru.ru_maxrss,
             ru.ru_minflt);
    if (!e2e_append_result(line))
        g_gaps = ~0ull;
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    if (!e2e_claim_id("ZB_SLOT_FILE", RECEIVER_ID_BASE, out, &g_id))
        return 1;
    g_senders = (unsigned)atoi(getenv("ZB_SENDERS") ? getenv("ZB_SENDERS") : "1");
    if (g_senders < 1 || g_senders > MAX_SENDERS) {
        out->error = 4;
        return 1;
    }
    g_n = g_senders * strtoull(getenv("ZB_N") ? getenv("ZB_N") : "1000000", NULL, 10);
    g_keeper = getenv("ZB_KEEP") && g_id - RECEIVER_ID_BASE < (uint32_t)atoi(getenv("ZB_KEEP"));
    g_post = in->callback;
    out->id = g_id;
    out->routeMasks[1] = 0xFFFFFFFFu;
    out->supportsWrite = 1;
    return 0;
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    (void)in;
    (void)out;
    if (g_keeper && pthread_create(&g_releaser, NULL, release_kept, NULL) != 0)
        g_keeper = 0;
    return 0;
}

EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    const uint32_t sender = in->sourceId - SENDER_ID_BASE;
    unsigned long long seq;
    if (sender >= g_senders || in->payloadSize < sizeof seq)
        return 0;
    memcpy(&seq, in->payload, sizeof seq);
    g_gaps += seq != g_next[sender]++;
    if (g_keeper) {
        const unsigned head = __atomic_load_n(&g_head, __ATOMIC_RELAXED);
        /* A full ring lets this one go unkept rather than stall the dispatch thread. */
        if (head - g_tail_seen == RING)
            g_tail_seen = __atomic_load_n(&g_tail, __ATOMIC_ACQUIRE);
        if (head - g_tail_seen < RING) {
            g_ring[head % RING] = in->payload;
            __atomic_store_n(&g_head, head + 1, __ATOMIC_RELEASE);
            out->keep = 1;
        }
    }
    if (++g_count == g_n)
        report();
    return 0;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    if (g_keeper) {
        __atomic_store_n(&g_stop, 1, __ATOMIC_RELEASE);
        pthread_join(g_releaser, NULL);
    }
    return 0;
}
