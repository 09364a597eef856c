/* A plugin for the soak of the real service: several copies, each a sender, a
 * receiver that checks every delivery, and by its configuration a keeper of
 * buffers and a reader answering read requests. Written against the public header
 * only.
 *
 * Each copy reads "<its own .so path>.conf" when loaded: lines "key=value" with
 *   index     its place among the copies, 0 to 7; its id is 0x534F0000 + index
 *   copies    how many copies are loaded (indices 0 to copies-1)
 *   threads   sender threads (at most 8)
 *   events    ordinary events its senders send, all threads together
 *   keep      1: keeps some buffers it receives and releases them from a thread of
 *             its own, in random order and after a random while
 *   requests  read requests (and halt requests among them) it sends for itself;
 *             not 0 also sets supportsRead
 *   seed      seed of its random choices
 * Every copy subscribes masks that follow from its index alone (soak_mask), so a
 * sender works out which copies an event reaches, by the core's routing rules, and
 * numbers its accepted events per receiver. Body and payload carry that numbering:
 * a receiver sees from each sender lane exactly the next number meant for it, with
 * the payload intact, or counts an error. Sender thread 0 also drives the copy's
 * tracked stream (starts, continuations past the 766 limit, continuations without
 * a start) and checks every answer against the stream's state. Every 1024 events
 * a sender sends a ping to every copy (EVENT_CONTROL) and waits for its own copy to
 * receive it, so the queue stays short. Read threads send on one lane of their
 * own, until their request is halted.
 * Its worker (IOCTL code 1) waits for the core's start alarm, runs the senders and
 * the requester, halts its request ids, waits for its read threads to end, and
 * sends a marker to every copy (EVENT_CONTROL). A copy that has seen the marker of
 * every copy has had every event meant for it; once it has also released what it
 * kept it writes "<so>.result" with done=1, and again at Close: lines key=value
 * sent, accepted, refused<code>, requests, halts, reads, expected (deliveries its
 * accepted events owe the copies), delivered, errors, streamErrors, kept, released.
 * Where the service's allocator is tcmalloc, copy 0 also reads its figures at the
 * core's start, after its first sender's warm-up (a tenth of its events) and once
 * every event arrived and every kept buffer went back; its result then has lines
 * heap<Figure><Start|Warm|End>, in bytes.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

#define MAX_COPIES 8
#define MAX_THREADS 8
#define READER_LANE MAX_THREADS
#define LANES (MAX_THREADS + 1)
#define BASE_ID 0x534F0000u
#define MAGIC 0x4B414F53u  /* "SOAK" */
#define MARKER 0x4B52414Du /* "MARK" */
#define PING 0x474E4950u   /* "PING" */
#define WINDOW 1024        /* events a sender lane has queued at most */
#define HEADER 64          /* body bytes copied to the front of a payload */
#define STREAM_TYPE 0x01000A05u
#define STREAM_LIMIT 766
#define LOWEST_CODE (-1)
#define HIGHEST_CODE 5
#define CODES (HIGHEST_CODE - LOWEST_CODE + 1)
#define MAX_PAYLOAD 65536
#define RING 4096
#define MAX_READ_THREADS 8
#define REQUEST_IDS 4

/* Body layout of every event of the soak (streamStart stays at its offset 0x12). */
#define AT_MAGIC 0
#define AT_SOURCE 4
#define AT_LANE 5
#define AT_RECEIVERS 6
#define AT_SEQ 8
#define AT_SIZE 12
#define AT_RECEIVER_SEQ 20

static const uint32_t kTypes[4] = {0x00000A00u, 0x00000A01u, 0x00000A02u, 0x00000A03u};

static struct {
    uint32_t index, copies, threads, events, keep, requests, seed;
} cfg;

/* The counts of one lane: written by its sender only (the reader lane under
 * g_readLock), read by others once the lane has ended. */
struct lane {
    uint32_t seq;
    uint32_t next[MAX_COPIES];
    unsigned long sent, accepted, expected, streamErrors;
    unsigned long codes[CODES], otherCodes;
    uint8_t payload[MAX_PAYLOAD];
};

static PI_EventCallback g_callback;
static uint32_t g_id;
static struct lane g_lanes[LANES];
static pthread_t g_senders[MAX_THREADS];
static int g_closing; /* atomic */

/* g_lock guards the state from g_coreStarted to g_written; g_cond announces each
 * change of it. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_coreStarted, g_workerEnded, g_drained, g_stopReleaser, g_written;
static uint32_t g_pinged[MAX_THREADS]; /* the last ping of each sender delivered back */
static unsigned g_readsStarted, g_readsEnded, g_requests, g_halts;
static struct kept {
    void *buffer;
    uint32_t size;
    uint8_t header[HEADER];
} g_ring[RING];
static unsigned g_keptCount;
static unsigned long g_kept, g_released, g_releaseErrors;

/* Serialises the read threads' sends, so that their lane numbers follow the
 * queue's order. */
static pthread_mutex_t g_readLock = PTHREAD_MUTEX_INITIALIZER;
static uint32_t g_readSeed;

/* The dispatch thread's own, read by Close once dispatch has ended. */
static uint32_t g_expect[MAX_COPIES][LANES];
static unsigned long g_delivered, g_errors;
static unsigned g_markers;
static uint32_t g_keepSeed;
static pthread_t g_releaser;
static int g_releaserStarted; /* set by the worker before it ends */

/* ---- The allocator's figures ---- */

/* tcmalloc's C interface, looked up in the process: plugins run in the service, and
 * a sanitizer build, whose allocator is the sanitizer's, has none. */
typedef int (*numeric_property)(const char *name, size_t *value);
static const struct {
    const char *key, *property;
} kHeapFigures[] = {
    {"Allocated", "generic.current_allocated_bytes"},
    {"Size", "generic.heap_size"},
    {"PageheapFree", "tcmalloc.pageheap_free_bytes"},
    {"PageheapUnmapped", "tcmalloc.pageheap_unmapped_bytes"},
    {"ThreadCaches", "tcmalloc.current_total_thread_cache_bytes"},
    {"CentralCaches", "tcmalloc.central_cache_free_bytes"},
    {"TransferCaches", "tcmalloc.transfer_cache_free_bytes"},
};
#define HEAP_FIGURES (sizeof kHeapFigures / sizeof kHeapFigures[0])
enum { HEAP_START, HEAP_WARM, HEAP_END, HEAP_READINGS };
static const char *const kHeapReadings[HEAP_READINGS] = {"Start", "Warm", "End"};
/* g_lock: each reading once, by copy 0 only. */
static size_t g_heap[HEAP_READINGS][HEAP_FIGURES];
static int g_heapRead[HEAP_READINGS];

/* Under g_lock. */
static void read_heap(int when)
{
    numeric_property get;
    unsigned f;
    if (cfg.index != 0 || g_heapRead[when])
        return;
    *(void **)&get = dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty");
    if (!get)
        return;
    for (f = 0; f < HEAP_FIGURES; ++f) {
        if (!get(kHeapFigures[f].property, &g_heap[when][f]))
            return;
    }
    g_heapRead[when] = 1;
}

/* Under g_lock: appends the readings taken to text. */
static size_t print_heap(char *text, size_t len, size_t size)
{
    unsigned w, f;
    for (w = 0; w < HEAP_READINGS; ++w) {
        for (f = 0; g_heapRead[w] && f < HEAP_FIGURES; ++f)
            len += (size_t)snprintf(text + len, size - len, "heap%s%s=%lu\n", kHeapFigures[f].key, kHeapReadings[w],
                                    (unsigned long)g_heap[w][f]);
    }
    return len;
}

static uint32_t next_random(uint32_t *state)
{
    uint32_t x = *state ? *state : 0x9E3779B9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

/* Mask m of the copy with the given index: a spread of none, all, one or two data
 * types and the stream, the same in every copy; mask 8 selects the copy's reads. */
static uint32_t soak_mask(uint32_t index, int m)
{
    uint32_t h, mask = 0;
    if (m == 8)
        return 0x00010000u << index;
    h = ((index + 1) * 2654435761u) ^ ((uint32_t)(m + 1) * 40503u);
    switch ((h >> 7) % 6) {
    case 1: mask = 0xFFFFFFFFu; break;
    case 2: mask = EventDispatchKey(kTypes[(index + m) % 4]); break;
    case 3: mask = EventDispatchKey(kTypes[(index + m) % 4]) | EventDispatchKey(kTypes[(index + m + 1) % 4]); break;
    case 4: mask = EventDispatchKey(STREAM_TYPE); break;
    case 5: mask = EventDispatchKey(kTypes[(index + m) % 4]) | EventDispatchKey(STREAM_TYPE); break;
    }
    if (m == 2)
        mask |= EventDispatchKey(EVENT_TYPE_XML); /* the core's start alarm */
    return mask;
}

/* The copies an event from this copy reaches, as a bit mask by index. */
static uint8_t receivers_of(const _EventParmsIn *ev)
{
    uint8_t set = 0;
    uint32_t r, masks[EVENT_ROUTE_COUNT];
    int m;
    for (r = 0; r < cfg.copies; ++r) {
        for (m = 0; m < EVENT_ROUTE_COUNT; ++m)
            masks[m] = soak_mask(r, m);
        if (((ev->flags & EVENT_BROADCAST) && r != cfg.index) || (ev->flags & EVENT_CONTROL) ||
            EventMatches(EventDispatchKey(ev->type), ev->flags, masks))
            set |= (uint8_t)(1u << r);
    }
    return set;
}

static uint8_t pattern(const uint8_t *header, uint32_t k)
{
    uint32_t seq;
    memcpy(&seq, header + AT_SEQ, 4);
    return (uint8_t)(k * 7 + seq * 31 + header[AT_SOURCE] * 97 + header[AT_LANE] * 13);
}

/* Payload byte k: the header for the first bytes, then a pattern of the event. */
static int payload_intact(const uint8_t *payload, uint32_t size, const uint8_t *header)
{
    uint32_t k;
    for (k = 0; k < size; ++k) {
        if (payload[k] != (k < HEADER ? header[k] : pattern(header, k)))
            return 0;
    }
    return 1;
}

/* Called under g_lock once every lane has ended. */
static void write_result(void)
{
    struct lane sum;
    char text[4096];
    size_t len = 0;
    unsigned i, c;
    memset(&sum, 0, offsetof(struct lane, payload));
    for (i = 0; i < LANES; ++i) {
        sum.sent += g_lanes[i].sent;
        sum.accepted += g_lanes[i].accepted;
        sum.expected += g_lanes[i].expected;
        sum.streamErrors += g_lanes[i].streamErrors;
        for (c = 0; c < CODES; ++c)
            sum.codes[c] += g_lanes[i].codes[c];
        sum.otherCodes += g_lanes[i].otherCodes;
    }
    len += (size_t)snprintf(text + len, sizeof text - len, "sent=%lu\naccepted=%lu\n", sum.sent, sum.accepted);
    for (c = 0; c < CODES; ++c) {
        if ((int)c + LOWEST_CODE != EVENT_RESULT_OK)
            len += (size_t)snprintf(text + len, sizeof text - len, "refused%d=%lu\n", (int)c + LOWEST_CODE,
                                    sum.codes[c]);
    }
    len += (size_t)snprintf(text + len, sizeof text - len,
                            "refusedOther=%lu\nrequests=%u\nhalts=%u\nreads=%u\nexpected=%lu\ndelivered=%lu\n"
                            "errors=%lu\nstreamErrors=%lu\nkept=%lu\nreleased=%lu\ndone=1\n",
                            sum.otherCodes, g_requests, g_halts, g_readsEnded, sum.expected, g_delivered,
                            g_errors + g_releaseErrors, sum.streamErrors, g_kept, g_released);
    len = print_heap(text, len, sizeof text);
    (void)len;
    write_own_file("result", text);
}

/* Under g_lock: the first result once every event meant for this copy arrived and
 * everything kept went back. */
static void result_when_done(void)
{
    if (g_drained && g_workerEnded && !g_keptCount && !g_written) {
        read_heap(HEAP_END);
        write_result();
        g_written = 1;
    }
}

/* ---- Sending ---- */

static int32_t send(_EventParmsIn *ev)
{
    _EventParmsOut res;
    res.size = sizeof res;
    res.version = 1;
    res.result = 0x7eadbeef;
    g_callback(ev, &res);
    return res.result;
}

/* Sends ev (flags, type, requestId, payload size set; payload pointer null or not)
 * on a lane: numbers it, fills the payload, counts the answer. */
static int32_t send_on(struct lane *l, uint32_t laneIndex, _EventParmsIn *ev, uint32_t size, int withPayload)
{
    const uint32_t delivered = withPayload ? size : 0;
    uint8_t set;
    uint32_t r, k;
    int32_t result;
    ev->size = sizeof *ev;
    ev->version = 1;
    ev->sourceId = g_id;
    ev->payloadSize = size;
    ev->payload = withPayload ? l->payload : NULL;
    set = receivers_of(ev);
    memcpy(ev->body + AT_MAGIC, &(uint32_t){MAGIC}, 4);
    ev->body[AT_SOURCE] = (uint8_t)cfg.index;
    ev->body[AT_LANE] = (uint8_t)laneIndex;
    ev->body[AT_RECEIVERS] = set;
    memcpy(ev->body + AT_SEQ, &l->seq, 4);
    memcpy(ev->body + AT_SIZE, &delivered, 4);
    for (r = 0; r < cfg.copies; ++r)
        memcpy(ev->body + AT_RECEIVER_SEQ + 4 * r, &l->next[r], 4);
    for (k = 0; withPayload && k < size; ++k)
        l->payload[k] = k < HEADER ? ev->body[k] : pattern(ev->body, k);
    result = send(ev);
    ++l->sent;
    if (result >= LOWEST_CODE && result <= HIGHEST_CODE)
        ++l->codes[result - LOWEST_CODE];
    else
        ++l->otherCodes;
    if (result == EVENT_RESULT_OK) {
        ++l->accepted;
        ++l->seq;
        for (r = 0; r < cfg.copies; ++r) {
            if (set & (1u << r)) {
                ++l->next[r];
                ++l->expected;
            }
        }
    }
    return result;
}

/* Random flags, type and payload size of an ordinary event. */
static void random_event(uint32_t *rng, _EventParmsIn *ev, uint32_t *size, int *withPayload)
{
    const uint32_t x = next_random(rng);
    int m;
    memset(ev, 0, sizeof *ev);
    for (m = 0; m < EVENT_ROUTE_COUNT; ++m) {
        if (next_random(rng) % 3 == 0)
            ev->flags |= EventRouteBit(m);
    }
    if (x % 32 == 0)
        ev->flags |= EVENT_BROADCAST;
    if ((x >> 5) % 32 == 0)
        ev->flags |= EVENT_CONTROL;
    if ((x >> 10) % 16 == 0)
        ev->flags |= 0x4000u; /* a bit the core passes on unread */
    if ((x >> 14) % 64 == 0)
        ev->flags = EVENT_HALT; /* from a plugin: an event that reaches nobody */
    if (ev->flags == EVENT_RELEASE)
        ev->flags |= EVENT_ROUTE_1;
    ev->type = kTypes[(x >> 20) % 4];
    *withPayload = (x >> 22) % 16 != 0;
    if (ev->flags & (EVENT_BROADCAST | EVENT_CONTROL)) {
        /* IOCTL records carry no body: the payload's header stands in for it. */
        *size = HEADER + next_random(rng) % 960;
        *withPayload = 1;
    } else if ((x >> 26) % 64 == 0) {
        *size = next_random(rng) % (MAX_PAYLOAD + 1);
    } else {
        *size = next_random(rng) % 513;
    }
}

/* The tracked stream of this copy, driven by sender thread 0 alone. */
struct stream {
    int open;
    uint32_t count, runLength, runs;
};

static void stream_event(struct lane *l, uint32_t *rng, struct stream *s)
{
    _EventParmsIn ev;
    uint32_t size;
    int withPayload, start, expectOk;
    int32_t result;
    random_event(rng, &ev, &size, &withPayload);
    ev.flags = (ev.flags & ~(EVENT_BROADCAST | EVENT_CONTROL | EVENT_HALT | EVENT_RELEASE)) | EVENT_ROUTE_0;
    ev.type = STREAM_TYPE;
    if (size > 512)
        size = 512;
    /* A run of up to 1000 continuations, some past the limit; now and then a
     * continuation while none is open. */
    start = (!s->open && next_random(rng) % 8 != 0) || (s->open && s->count >= s->runLength);
    if (start) {
        s->runLength = s->runs++ ? next_random(rng) % 1001 : STREAM_LIMIT + 1; /* the first one to the limit */
        ev.body[EVENT_BODY_STREAM_START] = 1;
    }
    result = send_on(l, 0, &ev, size, withPayload);
    if (result == EVENT_RESULT_NO_MEMORY || result == EVENT_RESULT_THROTTLED) {
        s->open = 0; /* the core closed the stream */
        return;
    }
    if (start) {
        expectOk = 1;
        s->open = 1;
        s->count = 0;
    } else if (!s->open) {
        expectOk = 0;
        if (result != EVENT_RESULT_NO_STREAM)
            ++l->streamErrors;
    } else if (s->count >= STREAM_LIMIT) {
        expectOk = 0;
        s->open = 0;
        if (result != EVENT_RESULT_STREAM_LIMIT)
            ++l->streamErrors;
    } else {
        expectOk = 1;
        ++s->count;
    }
    if (expectOk && result != EVENT_RESULT_OK)
        ++l->streamErrors;
}

/* Waits until dispatch has reached the lane's queued events, so that the queue
 * holds a window per lane and the resident size tells what the core keeps. */
static void ping(struct lane *l, uint32_t index, uint32_t n)
{
    _EventParmsIn ev = new_event();
    ev.sourceId = g_id;
    ev.flags = EVENT_CONTROL;
    ev.payloadSize = HEADER;
    ev.payload = l->payload;
    memset(l->payload, 0, HEADER);
    memcpy(l->payload, &(uint32_t){PING}, 4);
    l->payload[AT_SOURCE] = (uint8_t)cfg.index;
    l->payload[AT_LANE] = (uint8_t)index;
    memcpy(l->payload + AT_SEQ, &n, 4);
    while (send(&ev) == EVENT_RESULT_NO_MEMORY && !__atomic_load_n(&g_closing, __ATOMIC_RELAXED))
        sched_yield();
    pthread_mutex_lock(&g_lock);
    while (g_pinged[index] != n && !__atomic_load_n(&g_closing, __ATOMIC_RELAXED))
        pthread_cond_wait(&g_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);
}

static void *sender(void *arg)
{
    const uint32_t index = (uint32_t)(uintptr_t)arg;
    struct lane *l = &g_lanes[index];
    const unsigned long events = cfg.events / cfg.threads + (index < cfg.events % cfg.threads);
    uint32_t rng = cfg.seed * 2654435761u + index * 40503u + 1;
    struct stream s = {0, 0, 0, 0};
    while (l->sent < events && !__atomic_load_n(&g_closing, __ATOMIC_RELAXED)) {
        if (index == 0 && next_random(&rng) % 2 == 0) {
            stream_event(l, &rng, &s);
        } else {
            _EventParmsIn ev;
            uint32_t size;
            int withPayload;
            random_event(&rng, &ev, &size, &withPayload);
            send_on(l, index, &ev, size, withPayload);
        }
        if (l->sent % WINDOW == 0) {
            ping(l, index, (uint32_t)(l->sent / WINDOW));
            /* Right after a ping its own events are delivered. */
            if (index == 0 && l->sent >= events / 10) {
                pthread_mutex_lock(&g_lock);
                read_heap(HEAP_WARM);
                pthread_mutex_unlock(&g_lock);
            }
        }
    }
    return NULL;
}

/* ---- Read requests and read threads ---- */

static uint32_t request_id(uint32_t k)
{
    return ((cfg.index + 1) << 8) + 1 + k;
}

static void request(uint32_t flags, uint32_t id)
{
    _EventParmsIn ev = new_event();
    ev.flags = flags;
    ev.requestId = id;
    ev.type = 0x00010000u << cfg.index; /* selects this copy's mask 8 alone */
    send(&ev);
}

/* Read and halt requests for this copy's own ids, at most MAX_READ_THREADS read
 * threads at a time; then every id halted and every read thread ended. */
static void requester(void)
{
    uint32_t rng = cfg.seed * 2246822519u + 7, k;
    unsigned n;
    for (n = 0; n < cfg.requests && !__atomic_load_n(&g_closing, __ATOMIC_RELAXED); ++n) {
        const uint32_t x = next_random(&rng);
        const uint32_t id = request_id(x % REQUEST_IDS);
        if ((x >> 8) % 5 < 2) {
            request(EVENT_HALT, id);
            pthread_mutex_lock(&g_lock);
            ++g_halts;
            pthread_mutex_unlock(&g_lock);
            continue;
        }
        pthread_mutex_lock(&g_lock);
        while (g_requests - g_readsEnded >= MAX_READ_THREADS)
            pthread_cond_wait(&g_cond, &g_lock);
        ++g_requests;
        pthread_mutex_unlock(&g_lock);
        request(EVENT_ROUTE_8, id);
    }
    for (k = 0; k < REQUEST_IDS; ++k)
        request(EVENT_HALT, request_id(k));
    pthread_mutex_lock(&g_lock);
    while (g_readsEnded < g_requests)
        pthread_cond_wait(&g_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);
}

/* A read thread: up to 32 events on the reader lane, until its id is halted. */
static void read_thread(uint32_t requestId)
{
    unsigned n, count;
    pthread_mutex_lock(&g_readLock);
    count = 1 + next_random(&g_readSeed) % 32;
    pthread_mutex_unlock(&g_readLock);
    for (n = 0; n < count && !__atomic_load_n(&g_closing, __ATOMIC_RELAXED); ++n) {
        _EventParmsIn ev;
        uint32_t size;
        int withPayload;
        int32_t result;
        pthread_mutex_lock(&g_readLock);
        random_event(&g_readSeed, &ev, &size, &withPayload);
        ev.requestId = requestId;
        result = send_on(&g_lanes[READER_LANE], READER_LANE, &ev, size, withPayload);
        pthread_mutex_unlock(&g_readLock);
        if (result == EVENT_RESULT_HALTED)
            break;
    }
}

/* ---- Keeping and releasing ---- */

/* On the dispatch thread: keeps the buffer now and then. */
static uint32_t maybe_keep(void *buffer, uint32_t size, const uint8_t *header)
{
    uint32_t keep = 0;
    if (!cfg.keep || !buffer || next_random(&g_keepSeed) % 4 != 0)
        return 0;
    pthread_mutex_lock(&g_lock);
    if (g_keptCount < RING && !g_stopReleaser) {
        struct kept *k = &g_ring[g_keptCount++];
        k->buffer = buffer;
        k->size = size;
        memcpy(k->header, header, HEADER);
        ++g_kept;
        keep = 1;
        pthread_cond_broadcast(&g_cond);
    }
    pthread_mutex_unlock(&g_lock);
    return keep;
}

/* Releases kept buffers in random order, letting a random number pile up first. */
static void *releaser(void *arg)
{
    uint32_t rng = cfg.seed * 3266489917u + 11, wanted = 0;
    (void)arg;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        struct kept k;
        unsigned at;
        if (!g_keptCount) {
            if (g_stopReleaser)
                break;
            pthread_cond_wait(&g_cond, &g_lock);
            continue;
        }
        if (g_keptCount < wanted && !g_drained && !g_stopReleaser) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 1000000;
            if (until.tv_nsec >= 1000000000) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000;
            }
            pthread_cond_timedwait(&g_cond, &g_lock, &until);
        }
        wanted = next_random(&rng) % 33;
        at = next_random(&rng) % g_keptCount;
        k = g_ring[at];
        g_ring[at] = g_ring[--g_keptCount];
        pthread_mutex_unlock(&g_lock);
        {
            _EventParmsIn ev;
            int32_t result;
            ev = new_event();
            ev.flags = EVENT_RELEASE;
            ev.sourceId = g_id;
            ev.payload = k.buffer;
            ev.payloadSize = k.size;
            /* The buffer is still the one delivered, untouched by anybody. */
            const int intact = payload_intact((const uint8_t *)k.buffer, k.size, k.header);
            result = send(&ev);
            pthread_mutex_lock(&g_lock);
            ++g_released;
            if (!intact || result != EVENT_RESULT_OK)
                ++g_releaseErrors;
        }
        result_when_done();
    }
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

/* ---- Deliveries (the dispatch thread) ---- */

static void check(const uint8_t *header, const void *payload, uint32_t size)
{
    uint32_t source, lane, seq, want;
    memcpy(&want, header + AT_SIZE, 4);
    source = header[AT_SOURCE];
    lane = header[AT_LANE];
    ++g_delivered;
    if (source >= cfg.copies || lane >= LANES || !(header[AT_RECEIVERS] & (1u << cfg.index))) {
        ++g_errors;
        return;
    }
    memcpy(&seq, header + AT_RECEIVER_SEQ + 4 * cfg.index, 4);
    if (seq != g_expect[source][lane] || size != want || (size && !payload) ||
        (size && !payload_intact((const uint8_t *)payload, size, header)))
        ++g_errors;
    g_expect[source][lane] = seq + 1;
}

static void marker(void)
{
    pthread_mutex_lock(&g_lock);
    if (++g_markers == cfg.copies) {
        g_drained = 1;
        pthread_cond_broadcast(&g_cond);
        result_when_done();
    }
    pthread_mutex_unlock(&g_lock);
}

static void pinged(const uint8_t *header)
{
    if (header[AT_SOURCE] != cfg.index || header[AT_LANE] >= MAX_THREADS)
        return;
    pthread_mutex_lock(&g_lock);
    memcpy(&g_pinged[header[AT_LANE]], header + AT_SEQ, 4);
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
}

static int is_soak(const uint8_t *header, uint32_t magic)
{
    uint32_t m;
    memcpy(&m, header, 4);
    return m == magic;
}

/* ---- The worker ---- */

static void run(void)
{
    _EventParmsIn ev;
    uint32_t i, started = 0;
    pthread_mutex_lock(&g_lock);
    while (!g_coreStarted && !__atomic_load_n(&g_closing, __ATOMIC_RELAXED))
        pthread_cond_wait(&g_cond, &g_lock);
    read_heap(HEAP_START);
    g_releaserStarted = pthread_create(&g_releaser, NULL, releaser, NULL) == 0;
    pthread_mutex_unlock(&g_lock);
    for (i = 0; i < cfg.threads; ++i) {
        if (pthread_create(&g_senders[i], NULL, sender, (void *)(uintptr_t)i) != 0)
            break;
        started = i + 1;
    }
    requester();
    for (i = 0; i < started; ++i)
        pthread_join(g_senders[i], NULL);

    ev = new_event();
    ev.sourceId = g_id;
    ev.flags = EVENT_CONTROL;
    ev.payloadSize = HEADER;
    ev.payload = g_lanes[0].payload;
    memset(g_lanes[0].payload, 0, HEADER);
    memcpy(g_lanes[0].payload, &(uint32_t){MARKER}, 4);
    /* A full queue refuses; the marker waits for room. */
    while (send(&ev) == EVENT_RESULT_NO_MEMORY && !__atomic_load_n(&g_closing, __ATOMIC_RELAXED))
        sched_yield();
}

/* ---- Entry points ---- */

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    const struct config_key keys[] = {
        KEY_U32("index", &cfg.index),       KEY_U32("copies", &cfg.copies), KEY_U32("threads", &cfg.threads),
        KEY_U32("events", &cfg.events),     KEY_U32("keep", &cfg.keep),     KEY_U32("requests", &cfg.requests),
        KEY_U32("seed", &cfg.seed),
    };
    int m;
    cfg.copies = 1;
    READ_OWN_CONFIG(keys);
    if (cfg.copies > MAX_COPIES)
        cfg.copies = MAX_COPIES;
    if (cfg.index >= cfg.copies)
        cfg.index = cfg.copies - 1;
    if (cfg.threads > MAX_THREADS)
        cfg.threads = MAX_THREADS;
    if (!cfg.threads)
        cfg.events = 0;
    cfg.seed ^= cfg.index * 0x85EBCA6Bu;
    g_readSeed = cfg.seed * 374761393u + 3;
    g_keepSeed = cfg.seed * 668265263u + 5;
    g_id = BASE_ID + cfg.index;
    g_callback = in->callback;
    out->id = g_id;
    for (m = 0; m < EVENT_ROUTE_COUNT; ++m)
        out->routeMasks[m] = soak_mask(cfg.index, m);
    out->wantsWorker = 1;
    out->supportsRead = cfg.requests != 0;
    out->supportsWrite = 1;
    return 0;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    __atomic_store_n(&g_closing, 1, __ATOMIC_RELAXED);
    pthread_mutex_lock(&g_lock);
    pthread_cond_broadcast(&g_cond);
    while (!g_workerEnded || g_readsEnded < g_readsStarted)
        pthread_cond_wait(&g_cond, &g_lock);
    g_stopReleaser = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    if (g_releaserStarted)
        pthread_join(g_releaser, NULL);
    pthread_mutex_lock(&g_lock);
    write_result();
    pthread_mutex_unlock(&g_lock);
    return 0;
}

EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    if (in->sourceId == CORE_ID) {
        if (in->type == EVENT_TYPE_XML && (in->flags & EVENT_ROUTE_2)) {
            pthread_mutex_lock(&g_lock);
            g_coreStarted = 1;
            pthread_cond_broadcast(&g_cond);
            pthread_mutex_unlock(&g_lock);
        }
        return 0;
    }
    if (in->sourceId - BASE_ID >= cfg.copies || !is_soak(in->body, MAGIC)) {
        ++g_errors;
        return 0;
    }
    check(in->body, in->payload, in->payloadSize);
    out->keep = maybe_keep(in->payload, in->payloadSize, in->body);
    return 0;
}

EXPORT int Read(_ReadParmsIn *in, _ReadParmsOut *out)
{
    (void)out;
    if (!in->requestId)
        return 0; /* the asynchronous reader has nothing to do */
    pthread_mutex_lock(&g_lock);
    ++g_readsStarted;
    pthread_mutex_unlock(&g_lock);
    read_thread(in->requestId);
    pthread_mutex_lock(&g_lock);
    ++g_readsEnded;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    if (in->code == IOCTL_WORKER_THREAD) {
        run();
        pthread_mutex_lock(&g_lock);
        g_workerEnded = 1;
        pthread_cond_broadcast(&g_cond);
        result_when_done();
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    /* Broadcasts and control events: the core's own, the markers, or soak events
     * whose payload begins with their body. */
    if (in->payloadSize >= HEADER && in->payload && is_soak((const uint8_t *)in->payload, MARKER)) {
        marker();
    } else if (in->payloadSize >= HEADER && in->payload && is_soak((const uint8_t *)in->payload, PING)) {
        pinged((const uint8_t *)in->payload);
    } else if (in->payloadSize >= HEADER && in->payload && is_soak((const uint8_t *)in->payload, MAGIC)) {
        uint8_t header[HEADER];
        memcpy(header, in->payload, HEADER);
        check(header, in->payload, in->payloadSize);
        out->keep = maybe_keep(in->payload, in->payloadSize, header);
    }
    return 0;
}
