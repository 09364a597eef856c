/* A plugin that reports each of its calls to a function of the test that loads it,
 * so a test sees the order of calls across plugins and the core's state during them.
 *
 * Each copy reads "<its own .so path>.conf" in Load: lines "key=value" with id,
 * mask5, wantsWorker, openResult, readRequests (1: the worker sends read requests
 * without pause until Unload) and hook (the address of a
 * void (*)(const char *fileName, const char *entry) in the loading process).
 * Entries reported: "Load", "Open", "Close", "Unload", "Worker" (IOCTL code 1) and
 * "IOCTL" (any other code). Unload returns once the worker's thread has ended, since
 * the library goes right after (waiting at most ten seconds for a worker asked for
 * and never started).
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

typedef void (*hook_fn)(const char *fileName, const char *entry);

static struct {
    uint32_t id, mask5;
    uint32_t wantsWorker;
    int openResult;
    int readRequests;
    hook_fn hook;
} cfg;

static const char *g_name = "";
static PI_EventCallback g_callback;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_unloading, g_workerRunning; /* g_lock */
static pid_t g_workerTid;             /* g_lock */

static void configure(void)
{
    char hook[32] = "";
    const struct config_key keys[] = {
        KEY_U32("id", &cfg.id), KEY_U32("mask5", &cfg.mask5), KEY_U32("wantsWorker", &cfg.wantsWorker),
        KEY_INT("openResult", &cfg.openResult), KEY_INT("readRequests", &cfg.readRequests),
        KEY_STRING("hook", hook),
    };
    const char *slash = strrchr(own_path(), '/');
    g_name = slash ? slash + 1 : own_path();
    READ_OWN_CONFIG(keys);
    cfg.hook = (hook_fn)(uintptr_t)strtoull(hook, NULL, 0);
}

static void report(const char *entry)
{
    if (cfg.hook)
        cfg.hook(g_name, entry);
}

static int unloading(void)
{
    int u;
    pthread_mutex_lock(&g_lock);
    u = g_unloading;
    pthread_mutex_unlock(&g_lock);
    return u;
}

/* Read requests selecting nobody: each makes the core walk its plugin table. */
static void send_read_requests(void)
{
    while (!unloading()) {
        _EventParmsIn e;
        _EventParmsOut r;
        memset(&e, 0, sizeof e);
        e.size = sizeof e;
        e.version = 1;
        e.flags = EVENT_ROUTE_1;
        e.requestId = 0x52;
        memset(&r, 0, sizeof r);
        r.size = sizeof r;
        r.version = 1;
        g_callback(&e, &r);
    }
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    configure();
    g_callback = in->callback;
    g_workerRunning = (uint8_t)cfg.wantsWorker != 0;
    report("Load");
    out->id = cfg.id;
    out->routeMasks[5] = cfg.mask5;
    out->wantsWorker = (uint8_t)cfg.wantsWorker;
    return 0;
}

EXPORT int Unload(_UnloadParmsIn *in, _UnloadParmsOut *out)
{
    (void)in;
    (void)out;
    struct timespec deadline;
    const struct timespec pause = {0, 1000000};
    pid_t tid;
    int tries;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&g_lock);
    g_unloading = 1;
    while (g_workerRunning && pthread_cond_timedwait(&g_changed, &g_lock, &deadline) == 0) {
    }
    tid = g_workerTid;
    pthread_mutex_unlock(&g_lock);
    /* Returning from IOCTL still runs this library's code: wait for the thread. */
    for (tries = 0; tid && tries < 10000; ++tries) {
        if (syscall(SYS_tgkill, getpid(), tid, 0) != 0 && errno == ESRCH)
            break;
        nanosleep(&pause, NULL);
    }
    report("Unload");
    return 0;
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    (void)in;
    (void)out;
    report("Open");
    return cfg.openResult;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    report("Close");
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    (void)out;
    if (in->code != IOCTL_WORKER_THREAD) {
        report("IOCTL");
        return 0;
    }
    pthread_mutex_lock(&g_lock);
    g_workerTid = (pid_t)syscall(SYS_gettid);
    pthread_mutex_unlock(&g_lock);
    report("Worker");
    if (cfg.readRequests)
        send_read_requests();
    pthread_mutex_lock(&g_lock);
    g_workerRunning = 0;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
    return 0;
}
