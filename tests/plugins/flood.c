/* A plugin for the overload tests that sends ordinary events from threads of its
 * own as fast as the core takes them, written against the public header only.
 *
 * Each copy reads "<its own .so path>.conf" when loaded: lines "key=value" with
 *   id        its plugin id
 *   mode      bounded or nonstop
 *   threads   sender threads (at most 64)
 *   size      payload bytes of every event (at least 1)
 *   refusals  bounded: a sender ends its round once the core answered -1 this often
 *   rounds    bounded: how often the queue is filled and drained (default 1)
 *   work      nanoseconds each delivery of its own events takes, spent spinning
 *             (default 0): a receiver slower than its senders
 * Its worker (IOCTL code 1) waits for the core's start alarm, so that none of the
 * core's own start-up messages is refused, and then starts the senders. A sender
 * sends on route 1 with body bytes 0-3 its thread index and 4-7 its sequence
 * number, which advances only when the core answered 0, and a payload whose bytes
 * follow from both. The copy subscribes its own route and checks every delivery:
 * payload intact, and from each thread exactly the next sequence number.
 *   bounded: the first delivery of a round waits until every sender has ended the
 *            round, so the queue fills meanwhile; once all accepted events are
 *            delivered the next round starts, and after the last the copy writes
 *            its result.
 *   nonstop: senders go on until Close.
 * Close stops and joins the senders and writes the result again. The result,
 * "<so>.result", has lines key=value: sent, accepted, accepted<r> for each round,
 * refused (every answer but 0), refused<code> for each code answered, delivered,
 * errors, and done=1 last; it is written under another name and renamed. The first
 * -1 a sender sees creates "<so>.full".
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

#define MAX_THREADS 64
#define MAX_ROUNDS 8
#define FLOOD_TYPE 0x00000F10u
#define LOWEST_CODE (-1)
#define HIGHEST_CODE 5

static struct {
    uint32_t id;
    int nonstop;
    uint32_t threads, size, refusals, rounds, work;
} cfg;

/* A sender's counts: written by that sender only, read by others once it has ended
 * its round or been joined. */
struct sender {
    pthread_t thread;
    uint32_t index;
    unsigned long sent, accepted;
    unsigned long codes[HIGHEST_CODE - LOWEST_CODE + 1];
    unsigned long otherCodes;
};

static PI_EventCallback g_callback;
/* g_lock guards the state from g_coreStarted to g_roundAccepted; g_cond announces
 * each change of it. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_coreStarted, g_closing, g_launched;
static unsigned g_started;
static unsigned g_ended;         /* rounds ended, summed over the senders */
static unsigned g_round;         /* the round senders may send in; written by dispatch */
static unsigned long g_accepted; /* accepted up to the last round that ended */
static unsigned long g_roundAccepted[MAX_ROUNDS];
static struct sender g_senders[MAX_THREADS];
static int g_stop, g_full; /* atomic */
/* The dispatch thread's own, read by Close once dispatch has ended. */
static uint32_t g_expected[MAX_THREADS];
static unsigned long g_delivered, g_errors;
static int g_draining;

static void read_config(void)
{
    char mode[16] = "";
    const struct config_key keys[] = {
        KEY_U32("id", &cfg.id), KEY_STRING("mode", mode), KEY_U32("threads", &cfg.threads),
        KEY_U32("size", &cfg.size), KEY_U32("refusals", &cfg.refusals), KEY_U32("rounds", &cfg.rounds),
        KEY_U32("work", &cfg.work),
    };
    cfg.size = 1;
    cfg.rounds = 1;
    READ_OWN_CONFIG(keys);
    cfg.nonstop = !strncmp(mode, "nonstop", 7);
    if (cfg.threads > MAX_THREADS)
        cfg.threads = MAX_THREADS;
    if (cfg.size == 0)
        cfg.size = 1;
    if (cfg.rounds == 0 || cfg.nonstop)
        cfg.rounds = 1;
    else if (cfg.rounds > MAX_ROUNDS)
        cfg.rounds = MAX_ROUNDS;
}

/* Byte k of the payload of event seq of thread: neighbouring events differ in
 * every byte. */
static uint8_t pattern(uint32_t thread, uint32_t seq, uint32_t k)
{
    return (uint8_t)(k + 31 * seq + 97 * thread);
}

static void fill(uint8_t *payload, uint32_t thread, uint32_t seq)
{
    uint32_t k;
    for (k = 0; k < cfg.size; ++k)
        payload[k] = pattern(thread, seq, k);
}

static int intact(const uint8_t *payload, uint32_t thread, uint32_t seq)
{
    uint32_t k;
    for (k = 0; k < cfg.size; ++k) {
        if (payload[k] != pattern(thread, seq, k))
            return 0;
    }
    return 1;
}

/* Called when every sender has ended or been joined. */
static void write_result(void)
{
    struct sender sum;
    char text[2048];
    size_t len = 0;
    unsigned i, c;
    memset(&sum, 0, sizeof sum);
    for (i = 0; i < g_started; ++i) {
        sum.sent += g_senders[i].sent;
        sum.accepted += g_senders[i].accepted;
        for (c = 0; c < sizeof sum.codes / sizeof sum.codes[0]; ++c)
            sum.codes[c] += g_senders[i].codes[c];
        sum.otherCodes += g_senders[i].otherCodes;
    }
    len += (size_t)snprintf(text + len, sizeof text - len, "sent=%lu\naccepted=%lu\n", sum.sent, sum.accepted);
    for (i = 0; i < cfg.rounds; ++i)
        len += (size_t)snprintf(text + len, sizeof text - len, "accepted%u=%lu\n", i, g_roundAccepted[i]);
    len += (size_t)snprintf(text + len, sizeof text - len, "refused=%lu\n", sum.sent - sum.accepted);
    for (c = 0; c < sizeof sum.codes / sizeof sum.codes[0]; ++c) {
        if (sum.codes[c] && (int)c + LOWEST_CODE != EVENT_RESULT_OK)
            len += (size_t)snprintf(text + len, sizeof text - len, "refused%d=%lu\n", (int)c + LOWEST_CODE,
                                    sum.codes[c]);
    }
    if (sum.otherCodes)
        len += (size_t)snprintf(text + len, sizeof text - len, "refusedOther=%lu\n", sum.otherCodes);
    snprintf(text + len, sizeof text - len, "delivered=%lu\nerrors=%lu\ndone=1\n", g_delivered, g_errors);
    write_own_file("result", text);
}

/* ---- Senders ---- */

static void send_one(struct sender *s, const uint8_t *payload, uint32_t seq)
{
    _EventParmsIn ev = new_event();
    _EventParmsOut res;
    ev.payloadSize = cfg.size;
    ev.payload = (void *)payload;
    ev.sourceId = cfg.id;
    ev.flags = EVENT_ROUTE_1;
    ev.type = FLOOD_TYPE;
    memcpy(ev.body, &s->index, 4);
    memcpy(ev.body + 4, &seq, 4);
    res.size = sizeof res;
    res.version = 1;
    res.result = 0x7eadbeef;
    g_callback(&ev, &res);
    ++s->sent;
    if (res.result == EVENT_RESULT_OK)
        ++s->accepted;
    if (res.result >= LOWEST_CODE && res.result <= HIGHEST_CODE)
        ++s->codes[res.result - LOWEST_CODE];
    else
        ++s->otherCodes;
    if (res.result == EVENT_RESULT_NO_MEMORY && !__atomic_exchange_n(&g_full, 1, __ATOMIC_RELAXED))
        write_own_file("full", "1\n");
}

static void *sender(void *arg)
{
    struct sender *s = (struct sender *)arg;
    uint8_t *payload = (uint8_t *)malloc(cfg.size);
    uint32_t seq = 0;
    unsigned round;
    if (payload)
        fill(payload, s->index, seq);
    for (round = 0; round < cfg.rounds; ++round) {
        const unsigned long refusedBefore = s->codes[EVENT_RESULT_NO_MEMORY - LOWEST_CODE];
        pthread_mutex_lock(&g_lock);
        while (g_round < round && !g_closing)
            pthread_cond_wait(&g_cond, &g_lock);
        pthread_mutex_unlock(&g_lock);
        while (payload && !__atomic_load_n(&g_stop, __ATOMIC_RELAXED) &&
               (cfg.nonstop || s->codes[EVENT_RESULT_NO_MEMORY - LOWEST_CODE] - refusedBefore < cfg.refusals)) {
            const unsigned long accepted = s->accepted;
            send_one(s, payload, seq);
            if (s->accepted != accepted)
                fill(payload, s->index, ++seq);
        }
        pthread_mutex_lock(&g_lock);
        ++g_ended;
        pthread_cond_broadcast(&g_cond);
        pthread_mutex_unlock(&g_lock);
    }
    free(payload);
    return NULL;
}

/* The worker: starts the senders once the core has sent its start alarm. */
static void launch(void)
{
    pthread_mutex_lock(&g_lock);
    while (!g_coreStarted && !g_closing)
        pthread_cond_wait(&g_cond, &g_lock);
    for (; !g_closing && g_started < cfg.threads; ++g_started) {
        struct sender *s = &g_senders[g_started];
        s->index = g_started;
        if (pthread_create(&s->thread, NULL, sender, s) != 0)
            break;
    }
    g_launched = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
}

/* ---- Deliveries ---- */

/* The first delivery of a bounded round waits until every sender ended the round. */
static void wait_for_round_end(void)
{
    unsigned long total = 0;
    unsigned i;
    pthread_mutex_lock(&g_lock);
    while (!g_launched || g_ended < g_started * (g_round + 1))
        pthread_cond_wait(&g_cond, &g_lock);
    for (i = 0; i < g_started; ++i)
        total += g_senders[i].accepted;
    g_roundAccepted[g_round] = total - g_accepted;
    g_accepted = total;
    pthread_mutex_unlock(&g_lock);
    g_draining = 1;
}

static void check(const _WriteParmsIn *in)
{
    uint32_t thread, seq;
    memcpy(&thread, in->body, 4);
    memcpy(&seq, in->body + 4, 4);
    ++g_delivered;
    if (thread >= cfg.threads || seq != g_expected[thread] || in->body[EVENT_BODY_STREAM_START] != 0 ||
        in->payloadSize != cfg.size || !in->payload || !intact((const uint8_t *)in->payload, thread, seq))
        ++g_errors;
    if (thread < cfg.threads)
        g_expected[thread] = seq + 1;
}

static uint64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Spends cfg.work nanoseconds, as a receiver with real work to do would. */
static void work(void)
{
    const uint64_t until = cfg.work ? now_ns() + cfg.work : 0;
    while (cfg.work && now_ns() < until) {
    }
}

/* ---- Entry points ---- */

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    read_config();
    g_callback = in->callback;
    out->id = cfg.id;
    out->routeMasks[1] = EventDispatchKey(FLOOD_TYPE);
    out->routeMasks[2] = EventDispatchKey(EVENT_TYPE_XML); /* the core's alarm */
    out->wantsWorker = 1;
    out->supportsWrite = 1;
    return 0;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    unsigned i, started;
    (void)in;
    (void)out;
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
    pthread_mutex_lock(&g_lock);
    g_closing = 1;
    started = g_started;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    for (i = 0; i < started; ++i)
        pthread_join(g_senders[i].thread, NULL);
    write_result();
    return 0;
}

EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    (void)out;
    if (in->sourceId == CORE_ID && in->type == EVENT_TYPE_XML && (in->flags & EVENT_ROUTE_2)) {
        pthread_mutex_lock(&g_lock);
        g_coreStarted = 1;
        pthread_cond_broadcast(&g_cond);
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    if (in->sourceId != cfg.id)
        return 0;
    if (!cfg.nonstop && !g_draining)
        wait_for_round_end();
    check(in);
    work();
    if (!cfg.nonstop && g_delivered == g_accepted) {
        g_draining = 0;
        if (g_round + 1 == cfg.rounds) {
            write_result();
            return 0;
        }
        pthread_mutex_lock(&g_lock);
        ++g_round;
        pthread_cond_broadcast(&g_cond);
        pthread_mutex_unlock(&g_lock);
    }
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    (void)out;
    if (in->code == IOCTL_WORKER_THREAD)
        launch();
    return 0;
}
