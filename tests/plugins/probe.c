/* A probe plugin for the tests, written against the public header only.
 *
 * Each copy reads "<its own .so path>.conf" when loaded: lines "key=value" with
 *   id, mask0..mask8, wantsWorker, supportsRead, supportsWrite, reserved1 (the byte
 *   at 0x35), loadResult, loadError, openResult, keep (set the keep word in Write
 *   and IOCTL), block (Read and worker IOCTL wait until Close when 1).
 * Sending events (nothing is sent unless "send" or "ownThreads" is given):
 *   send          comma list of the calls that send: Load, Open, Close, Read,
 *                 Write, IOCTL (codes 2 and 3), Worker (IOCTL code 1)
 *   sendCount     events sent per sending call (default 1)
 *   sendCalls     how many calls send, counted over all listed entries (default 1;
 *                 0 = every call)
 *   sendFlags, sendType, sendSource (default: the probe's id)
 *   sendRequestId the event's requestId (default: inside Read the Read's
 *                 requestId, elsewhere 0)
 *   sendPayload   payload length in bytes (default 0: no payload); the payload is
 *                 u32 thread index (0 for calls of the core, i+1 for own thread i),
 *                 u32 sequence number of the copy's sends (from 0), then byte k = k
 *   sendSizes     comma list of payload lengths overriding sendPayload: event k of
 *                 each sending call gets the (k mod n)th length, 0 = no payload
 *   sendStart     streamStart byte of the first event of each sending call
 *   ownThreads, ownSends  Open starts ownThreads threads of the probe's own, each
 *                 sending ownSends events as above; Close joins them
 * Keeping and releasing:
 *   releaseThread 1: every buffer kept is released at once from a thread of the
 *                 probe's own (joined at Close)
 *   releaseAtClose 1: Close releases every buffer still kept
 *   releaseInWrite 1: Write keeps every buffer and releases it before it returns,
 *                 from a thread of the probe's own, while the core is still handing
 *                 it to others (keep is not needed)
 *   closeJoins    1: Close waits until every Read and worker IOCTL call returned
 *   closeSends    Read, once it has sent, waits until Close is called and sends this
 *                 many more events with the Read's request id before it returns
 * Numbers are C integers (0x.. for hex). Every call is appended to
 * "<its own .so path>.log" as one line:
 *   <Entry> tid=<n> in=<hex bytes of the input record> out=<hex of the output record>
 * where the output record is shown as the core passed it in, before the probe
 * changed it. Write and IOCTL deliveries also show the payload as payload=<hex>.
 * Each event sent adds "Sending" before the callback and "Sent" after it (in = the
 * event record, out = the result record), with payload=<hex>; each release request
 * adds "Released" (in = the request, out = its result).
 * Exported for tests that load the probe themselves: ProbeReleaseKept() releases
 * every buffer kept so far from the calling thread and answers how many;
 * ProbeActiveCalls() answers how many Read and worker IOCTL calls have not returned.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zodvr/plugin.h"
#include "call_log.h"
#include "test_plugin.h"

#define SEND_LOAD 0x01
#define SEND_OPEN 0x02
#define SEND_CLOSE 0x04
#define SEND_READ 0x08
#define SEND_WRITE 0x10
#define SEND_IOCTL 0x20
#define SEND_WORKER 0x40

#define MAX_OWN_THREADS 64
#define MAX_SEND_SIZES 16

static struct {
    uint32_t id;
    uint32_t masks[EVENT_ROUTE_COUNT];
    uint32_t wantsWorker, reserved1, supportsRead, supportsWrite;
    int loadResult;
    uint32_t loadError;
    int openResult;
    uint32_t keep;
    int block;
    unsigned send;
    uint32_t sendCount, sendCalls;
    uint32_t sendFlags, sendType, sendSource, sendRequestId, sendPayload;
    unsigned hasSendSource, hasSendRequestId;
    uint32_t sendSizes[MAX_SEND_SIZES];
    unsigned sendSizeCount;
    uint32_t sendStart;
    uint32_t ownThreads, ownSends;
    int releaseThread, releaseAtClose, releaseInWrite, closeJoins;
    uint32_t closeSends;
} cfg;

static PI_EventCallback g_callback;
/* g_lock guards g_closed, g_active, the kept list and the release queue. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_closed_cond = PTHREAD_COND_INITIALIZER;
static pthread_cond_t g_idle_cond = PTHREAD_COND_INITIALIZER;
static pthread_cond_t g_release_cond = PTHREAD_COND_INITIALIZER;
static int g_closed;
static int g_active; /* Read and worker IOCTL calls under way */
static void **g_kept;
static size_t g_keptCount, g_keptCap;
static void **g_toRelease;
static size_t g_toReleaseCount, g_toReleaseCap;
static int g_releaserRunning, g_releaserStop;
static pthread_t g_releaser;
static pthread_t g_own[MAX_OWN_THREADS];
static unsigned g_ownStarted;
static unsigned g_sendCallsUsed; /* atomic */
static unsigned g_sequence;      /* atomic */

static unsigned parse_send(const char *list)
{
    static const struct {
        const char *name;
        unsigned bit;
    } names[] = {{"Load", SEND_LOAD}, {"Open", SEND_OPEN}, {"Close", SEND_CLOSE}, {"Read", SEND_READ},
                 {"Write", SEND_WRITE}, {"IOCTL", SEND_IOCTL}, {"Worker", SEND_WORKER}};
    unsigned bits = 0;
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        const char *p = list;
        size_t n = strlen(names[i].name);
        while ((p = strstr(p, names[i].name)) != NULL) {
            int startOk = p == list || p[-1] == ',';
            int endOk = p[n] == 0 || p[n] == ',' || p[n] == '\n' || p[n] == '\r' || p[n] == ' ';
            if (startOk && endOk)
                bits |= names[i].bit;
            p += n;
        }
    }
    return bits;
}

/* Keys named after the member of cfg they set. */
#define U32(member) KEY_U32(#member, &cfg.member)
#define INT(member) KEY_INT(#member, &cfg.member)
#define MASK(m) KEY_U32("mask" #m, &cfg.masks[m])

static void read_config(void)
{
    char send[512] = "";
    const struct config_key keys[] = {
        U32(id), MASK(0), MASK(1), MASK(2), MASK(3), MASK(4), MASK(5), MASK(6), MASK(7), MASK(8),
        U32(wantsWorker), U32(supportsRead), U32(supportsWrite), U32(reserved1),
        INT(loadResult), U32(loadError), INT(openResult), U32(keep), INT(block),
        KEY_STRING("send", send), U32(sendCount), U32(sendCalls), U32(sendFlags), U32(sendType),
        KEY_U32_GIVEN("sendSource", &cfg.sendSource, &cfg.hasSendSource),
        KEY_U32_GIVEN("sendRequestId", &cfg.sendRequestId, &cfg.hasSendRequestId),
        U32(sendPayload), KEY_LIST("sendSizes", cfg.sendSizes, &cfg.sendSizeCount), U32(sendStart),
        U32(ownThreads), U32(ownSends),
        INT(releaseThread), INT(releaseAtClose), INT(releaseInWrite), INT(closeJoins), U32(closeSends),
    };
    cfg.sendCount = 1;
    cfg.sendCalls = 1;
    READ_OWN_CONFIG(keys);
    cfg.send = parse_send(send);
    if (cfg.ownThreads > MAX_OWN_THREADS)
        cfg.ownThreads = MAX_OWN_THREADS;
}

static void wait_for_close(void)
{
    pthread_mutex_lock(&g_lock);
    while (!g_closed)
        pthread_cond_wait(&g_closed_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);
}

static void enter_long_call(void)
{
    pthread_mutex_lock(&g_lock);
    ++g_active;
    pthread_mutex_unlock(&g_lock);
}

static void leave_long_call(void)
{
    pthread_mutex_lock(&g_lock);
    if (--g_active == 0)
        pthread_cond_broadcast(&g_idle_cond);
    pthread_mutex_unlock(&g_lock);
}

/* ---- Sending ---- */

static void send_events(uint32_t threadIndex, unsigned count, uint32_t requestId)
{
    unsigned i;
    for (i = 0; i < count; ++i) {
        _EventParmsIn ev;
        _EventParmsOut res;
        uint8_t *payload = NULL;
        uint32_t seq = __atomic_fetch_add(&g_sequence, 1, __ATOMIC_RELAXED), k;
        uint32_t size = cfg.sendSizeCount ? cfg.sendSizes[i % cfg.sendSizeCount] : cfg.sendPayload;
        ev = new_event();
        ev.sourceId = cfg.hasSendSource ? cfg.sendSource : cfg.id;
        ev.requestId = requestId;
        ev.flags = cfg.sendFlags;
        ev.type = cfg.sendType;
        ev.body[EVENT_BODY_STREAM_START] = i == 0 ? (uint8_t)cfg.sendStart : 0;
        if (size) {
            payload = (uint8_t *)malloc(size);
            if (!payload)
                return;
            for (k = 0; k < size; ++k)
                payload[k] = (uint8_t)k;
            memcpy(payload, &threadIndex, size < 4 ? size : 4);
            if (size > 4)
                memcpy(payload + 4, &seq, size < 8 ? size - 4 : 4);
            ev.payloadSize = size;
            ev.payload = payload;
        }
        res.size = sizeof res;
        res.version = 1;
        res.result = 0x7eadbeef;
        record("Sending", &ev, sizeof ev, &res, sizeof res, payload, size);
        g_callback(&ev, &res);
        record("Sent", &ev, sizeof ev, &res, sizeof res, payload, size);
        free(payload);
    }
}

/* Sends from inside an entry point when that entry is listed and calls remain. */
static void maybe_send(unsigned entryBit, uint32_t readRequestId)
{
    unsigned used;
    if (!(cfg.send & entryBit))
        return;
    used = __atomic_fetch_add(&g_sendCallsUsed, 1, __ATOMIC_RELAXED);
    if (cfg.sendCalls && used >= cfg.sendCalls)
        return;
    send_events(0, cfg.sendCount, cfg.hasSendRequestId ? cfg.sendRequestId : readRequestId);
}

static void *own_thread(void *arg)
{
    uint32_t index = (uint32_t)(uintptr_t)arg;
    send_events(index + 1, cfg.ownSends, cfg.hasSendRequestId ? cfg.sendRequestId : 0);
    return NULL;
}

/* ---- Keeping and releasing ---- */

static void push(void ***list, size_t *count, size_t *cap, void *p)
{
    if (*count == *cap) {
        size_t n = *cap ? 2 * *cap : 16;
        void **grown = (void **)realloc(*list, n * sizeof *grown);
        if (!grown)
            return;
        *list = grown;
        *cap = n;
    }
    (*list)[(*count)++] = p;
}

static void release(void *buffer)
{
    release_and_record(g_callback, cfg.id, buffer);
}

static void *releaser(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        while (g_toReleaseCount == 0 && !g_releaserStop)
            pthread_cond_wait(&g_release_cond, &g_lock);
        if (g_toReleaseCount == 0)
            break;
        {
            void *buffer = g_toRelease[--g_toReleaseCount];
            pthread_mutex_unlock(&g_lock);
            release(buffer);
            pthread_mutex_lock(&g_lock);
        }
    }
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

static void stop_releaser(void)
{
    int running;
    pthread_mutex_lock(&g_lock);
    running = g_releaserRunning;
    g_releaserStop = 1;
    g_releaserRunning = 0;
    pthread_cond_broadcast(&g_release_cond);
    pthread_mutex_unlock(&g_lock);
    if (running)
        pthread_join(g_releaser, NULL);
}

/* Called after a delivery whose keep word the probe set. */
static void kept(void *buffer)
{
    if (!buffer)
        return;
    pthread_mutex_lock(&g_lock);
    if (cfg.releaseThread) {
        if (!g_releaserRunning && !g_releaserStop &&
            pthread_create(&g_releaser, NULL, releaser, NULL) == 0)
            g_releaserRunning = 1;
        push(&g_toRelease, &g_toReleaseCount, &g_toReleaseCap, buffer);
        pthread_cond_broadcast(&g_release_cond);
    } else {
        push(&g_kept, &g_keptCount, &g_keptCap, buffer);
    }
    pthread_mutex_unlock(&g_lock);
}

static void *release_from_thread(void *buffer)
{
    release(buffer);
    return NULL;
}

/* Releases buffer from a thread of the probe's own and answers whether it did. */
static int release_at_once(void *buffer)
{
    pthread_t t;
    if (pthread_create(&t, NULL, release_from_thread, buffer) != 0)
        return 0;
    pthread_join(t, NULL);
    return 1;
}

EXPORT int ProbeReleaseKept(void)
{
    /* Only what was kept when called: a release may let a reader send the next
     * buffer, which can arrive and be kept while this loop still runs. */
    int n, total;
    pthread_mutex_lock(&g_lock);
    total = (int)g_keptCount;
    pthread_mutex_unlock(&g_lock);
    for (n = 0; n < total; ++n) {
        void *buffer;
        pthread_mutex_lock(&g_lock);
        buffer = g_kept[0];
        memmove(g_kept, g_kept + 1, --g_keptCount * sizeof *g_kept);
        pthread_mutex_unlock(&g_lock);
        release(buffer);
    }
    return n;
}

EXPORT int ProbeActiveCalls(void)
{
    int n;
    pthread_mutex_lock(&g_lock);
    n = g_active;
    pthread_mutex_unlock(&g_lock);
    return n;
}

/* ---- Entry points ---- */

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    read_config();
    record("Load", in, sizeof *in, out, sizeof *out, NULL, 0);
    g_callback = in->callback;
    out->id = cfg.id;
    memcpy(out->routeMasks, cfg.masks, sizeof cfg.masks);
    out->wantsWorker = (uint8_t)cfg.wantsWorker;
    out->reserved1 = (uint8_t)cfg.reserved1;
    out->supportsRead = (uint8_t)cfg.supportsRead;
    out->supportsWrite = (uint8_t)cfg.supportsWrite;
    out->error = cfg.loadError;
    maybe_send(SEND_LOAD, 0);
    return cfg.loadResult;
}

EXPORT int Unload(_UnloadParmsIn *in, _UnloadParmsOut *out)
{
    record("Unload", in, sizeof *in, out, sizeof *out, NULL, 0);
    stop_releaser();
    free(g_kept);
    free(g_toRelease);
    g_kept = g_toRelease = NULL;
    g_keptCount = g_keptCap = g_toReleaseCount = g_toReleaseCap = 0;
    return 0;
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    unsigned i;
    record("Open", in, sizeof *in, out, sizeof *out, NULL, 0);
    for (i = g_ownStarted; i < cfg.ownThreads; ++i) {
        if (pthread_create(&g_own[i], NULL, own_thread, (void *)(uintptr_t)i) != 0)
            break;
        g_ownStarted = i + 1;
    }
    maybe_send(SEND_OPEN, 0);
    return cfg.openResult;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    unsigned i;
    record("Close", in, sizeof *in, out, sizeof *out, NULL, 0);
    pthread_mutex_lock(&g_lock);
    g_closed = 1;
    pthread_cond_broadcast(&g_closed_cond);
    if (cfg.closeJoins)
        while (g_active > 0)
            pthread_cond_wait(&g_idle_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);
    for (i = 0; i < g_ownStarted; ++i)
        pthread_join(g_own[i], NULL);
    g_ownStarted = 0;
    stop_releaser();
    if (cfg.releaseAtClose)
        ProbeReleaseKept();
    maybe_send(SEND_CLOSE, 0);
    return 0;
}

EXPORT int Read(_ReadParmsIn *in, _ReadParmsOut *out)
{
    enter_long_call();
    record("Read", in, sizeof *in, out, sizeof *out, in->payload, in->payload ? in->payloadSize : 0);
    maybe_send(SEND_READ, in->requestId);
    if (cfg.block || cfg.closeSends)
        wait_for_close();
    if (cfg.closeSends)
        send_events(0, cfg.closeSends, cfg.hasSendRequestId ? cfg.sendRequestId : in->requestId);
    leave_long_call();
    return 0;
}

EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    record("Write", in, sizeof *in, out, sizeof *out, in->payload, in->payload ? in->payloadSize : 0);
    if (cfg.releaseInWrite) {
        out->keep = in->payload && release_at_once(in->payload);
    } else {
        out->keep = cfg.keep;
        if (cfg.keep)
            kept(in->payload);
    }
    maybe_send(SEND_WRITE, 0);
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
    if (in->code == IOCTL_WORKER_THREAD) {
        enter_long_call();
        record("IOCTL", in, sizeof *in, out, sizeof *out, in->payload, in->payload ? in->payloadSize : 0);
        maybe_send(SEND_WORKER, 0);
        if (cfg.block)
            wait_for_close();
        leave_long_call();
        return 0;
    }
    record("IOCTL", in, sizeof *in, out, sizeof *out, in->payload, in->payload ? in->payloadSize : 0);
    out->keep = cfg.keep;
    if (cfg.keep)
        kept(in->payload);
    maybe_send(SEND_IOCTL, 0);
    return 0;
}
