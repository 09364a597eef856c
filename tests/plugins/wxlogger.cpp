// A test plugin that logs through the framework from a thread of its own (its
// worker), as a plugin built with the same framework may: the record must reach
// the service's log while the service runs, not only when it stops.
#include <pthread.h>

#include <wx/log.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static bool g_closed;

EXPORT int Load(_LoadParmsIn*, _LoadParmsOut* out)
{
    out->id = 0x7700;
    out->wantsWorker = 1;
    return 0;
}

EXPORT int Close(_CloseParmsIn*, _CloseParmsOut*)
{
    pthread_mutex_lock(&g_lock);
    g_closed = true;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn* in, _IOCTLParmsOut*)
{
    if (in->code != IOCTL_WORKER_THREAD)
        return 0;
    wxLogWarning("worker of the wxlogger plugin is running");
    pthread_mutex_lock(&g_lock);
    while (!g_closed)
        pthread_cond_wait(&g_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);
    return 0;
}
