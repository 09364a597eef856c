/* A plugin whose worker call does not end with its Close: copied as "lingering*.so"
 * the worker, released by Close, keeps running the plugin's own code for a while
 * before it returns; copied as "stuck*.so" it never returns at all. */
#define _GNU_SOURCE
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_closed;
static int g_stuck;
static volatile unsigned long g_spins;

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
    g_stuck = strstr(own_path(), "/stuck") != NULL;
    out->id = g_stuck ? 0x5101 : 0x5100;
    out->wantsWorker = 1;
    return 0;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    g_closed = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    struct timespec start, now;
    (void)out;
    if (in->code != IOCTL_WORKER_THREAD)
        return 0;
    pthread_mutex_lock(&g_lock);
    while (!g_closed || g_stuck)
        pthread_cond_wait(&g_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);
    /* Still inside the library, well after Close and Unload have returned. */
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        ++g_spins;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 300);
    return 0;
}
