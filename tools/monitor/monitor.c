/* The event monitor: a plugin that prints every event it can see, one line each,
 * to standard error or to the file named by ZODVR_MONITOR_FILE.
 *
 * It asks for every event (all nine routing masks all ones, Write supported) and
 * also shows what arrives through IOCTL (broadcasts, code 2; control events, code
 * 3), for which the core passes neither sender nor type. Filters:
 *   ZODVR_MONITOR_ROUTES  comma list of 0..8 (route bits paired with the masks),
 *                         "broadcast" and "control"; unset: every event
 *   ZODVR_MONITOR_TYPES   comma list of event types (C integers, 0x.. for hex); an
 *                         event through IOCTL has no type and is then left out
 *   ZODVR_MONITOR_ID      the monitor's plugin id (default 0x004D4F4E)
 *
 * Write and IOCTL run on the dispatch thread, which every plugin waits for, so
 * they only append the line to a buffer in memory; the worker thread the core lends
 * the monitor writes the buffer out. When the buffer is full lines are dropped and
 * counted, never waited for. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "tools/event_text.h"

#define EXPORT __attribute__((visibility("default")))

#define DEFAULT_ID 0x004D4F4Eu
#define BUFFER_SIZE (256 * 1024)
/* How often the worker writes out what gathered. */
#define FLUSH_MS 100
#define NO_TYPE_FILTER ((size_t)-1)
#define MAX_TYPES 64

/* Set in Load, read-only afterwards. */
static int g_fd = STDERR_FILENO;
static uint32_t g_routes = 0xFFFFFFFFu; /* route bits, EVENT_BROADCAST, EVENT_CONTROL */
static uint32_t g_types[MAX_TYPES];
static size_t g_typeCount = NO_TYPE_FILTER;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wake;                   /* with g_lock: closing, or the worker ended */
static char g_buffer[BUFFER_SIZE];              /* g_lock */
static size_t g_used;                           /* g_lock */
static unsigned long g_dropped;                 /* g_lock: lines that found no room */
static int g_closing;                           /* g_lock */
static int g_workerRunning;                     /* g_lock */
/* Only the thread that writes out uses it: the worker, or Close once it ended. */
static char g_out[BUFFER_SIZE];

static void write_all(const char *text, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(g_fd, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        size -= (size_t)n;
    }
}

/* Writes out what gathered; the caller holds g_lock, which is let go meanwhile. */
static void flush_locked(void)
{
    const size_t size = g_used;
    const unsigned long dropped = g_dropped;
    char note[64];
    memcpy(g_out, g_buffer, size);
    g_used = 0;
    g_dropped = 0;
    pthread_mutex_unlock(&g_lock);
    write_all(g_out, size);
    if (dropped) {
        snprintf(note, sizeof note, "monitor: %lu lines dropped\n", dropped);
        write_all(note, strlen(note));
    }
    pthread_mutex_lock(&g_lock);
}

static void append(const char *line)
{
    const size_t size = strlen(line);
    pthread_mutex_lock(&g_lock);
    if (BUFFER_SIZE - g_used >= size) {
        memcpy(g_buffer + g_used, line, size);
        g_used += size;
    } else {
        ++g_dropped;
    }
    pthread_mutex_unlock(&g_lock);
}

static int type_wanted(uint32_t type)
{
    size_t i;
    if (g_typeCount == NO_TYPE_FILTER)
        return 1;
    for (i = 0; i < g_typeCount; ++i)
        if (g_types[i] == type)
            return 1;
    return 0;
}

static void show(const char *via, int known, uint32_t sourceId, uint32_t flags, uint32_t type, uint32_t size,
                 const void *payload)
{
    char event[ZO_EVENT_TEXT_LINE], line[ZO_EVENT_TEXT_LINE + 32];
    zo_event_text(known, sourceId, flags, type, size, payload, event, sizeof event);
    snprintf(line, sizeof line, "monitor: %s %s\n", via, event);
    append(line);
}

/* A route list: numbers 0..8 and the words broadcast and control. */
static void read_routes(const char *text)
{
    char copy[256], *token, *rest;
    g_routes = 0;
    snprintf(copy, sizeof copy, "%s", text);
    for (token = strtok_r(copy, ", ", &rest); token; token = strtok_r(NULL, ", ", &rest)) {
        char *end;
        const long route = strtol(token, &end, 10);
        if (!strcmp(token, "broadcast"))
            g_routes |= EVENT_BROADCAST;
        else if (!strcmp(token, "control"))
            g_routes |= EVENT_CONTROL;
        else if (*end == 0 && end != token && route >= 0 && route < EVENT_ROUTE_COUNT)
            g_routes |= EventRouteBit((int)route);
        else {
            char note[320];
            snprintf(note, sizeof note, "monitor: ZODVR_MONITOR_ROUTES: no route \"%s\"\n", token);
            append(note);
        }
    }
}

static void read_types(const char *text)
{
    char copy[1024], *token, *rest;
    g_typeCount = 0;
    snprintf(copy, sizeof copy, "%s", text);
    for (token = strtok_r(copy, ", ", &rest); token && g_typeCount < MAX_TYPES; token = strtok_r(NULL, ", ", &rest)) {
        char *end;
        const unsigned long type = strtoul(token, &end, 0);
        if (*end == 0 && end != token) {
            g_types[g_typeCount++] = (uint32_t)type;
        } else {
            char note[1100];
            snprintf(note, sizeof note, "monitor: ZODVR_MONITOR_TYPES: no type \"%s\"\n", token);
            append(note);
        }
    }
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    const char *file = getenv("ZODVR_MONITOR_FILE");
    const char *routes = getenv("ZODVR_MONITOR_ROUTES");
    const char *types = getenv("ZODVR_MONITOR_TYPES");
    const char *id = getenv("ZODVR_MONITOR_ID");
    pthread_condattr_t attr;
    int m;
    (void)in;

    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_wake, &attr);
    pthread_condattr_destroy(&attr);
    if (file && *file) {
        g_fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_fd < 0) {
            out->error = (uint32_t)errno;
            return 1;
        }
    }
    if (routes && *routes)
        read_routes(routes);
    if (types && *types)
        read_types(types);

    out->id = id && *id ? (uint32_t)strtoul(id, NULL, 0) : DEFAULT_ID;
    for (m = 0; m < EVENT_ROUTE_COUNT; ++m)
        out->routeMasks[m] = 0xFFFFFFFFu;
    out->supportsWrite = 1;
    out->wantsWorker = 1;
    return 0;
}

EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    (void)out;
    if ((in->flags & g_routes) && type_wanted(in->type))
        show("Write", 1, in->sourceId, in->flags, in->type, in->payloadSize, in->payload);
    return 0;
}

/* Writes out what gathered every FLUSH_MS, until Close. */
static void run_worker(void)
{
    pthread_mutex_lock(&g_lock);
    g_workerRunning = 1;
    while (!g_closing) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += FLUSH_MS * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_nsec -= 1000000000L;
            ++until.tv_sec;
        }
        pthread_cond_timedwait(&g_wake, &g_lock, &until);
        flush_locked();
    }
    g_workerRunning = 0;
    pthread_cond_broadcast(&g_wake);
    pthread_mutex_unlock(&g_lock);
}

EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    (void)out;
    if (in->code == IOCTL_WORKER_THREAD)
        run_worker();
    else if (in->code == IOCTL_EVENT_BROADCAST && (g_routes & EVENT_BROADCAST) && g_typeCount == NO_TYPE_FILTER)
        show("IOCTL 2", 0, 0, EVENT_BROADCAST, 0, in->payloadSize, in->payload);
    else if (in->code == IOCTL_EVENT_CONTROL && (g_routes & EVENT_CONTROL) && g_typeCount == NO_TYPE_FILTER)
        show("IOCTL 3", 0, 0, EVENT_CONTROL, 0, in->payloadSize, in->payload);
    return 0;
}

/* The worker must have left the plugin's code before Unload returns: Close waits
 * for it, then writes out the rest itself. */
EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    g_closing = 1;
    pthread_cond_broadcast(&g_wake);
    while (g_workerRunning)
        pthread_cond_wait(&g_wake, &g_lock);
    flush_locked();
    pthread_mutex_unlock(&g_lock);
    return 0;
}

EXPORT int Unload(_UnloadParmsIn *in, _UnloadParmsOut *out)
{
    (void)in;
    (void)out;
    if (g_fd != STDERR_FILENO)
        close(g_fd);
    pthread_cond_destroy(&g_wake);
    return 0;
}
