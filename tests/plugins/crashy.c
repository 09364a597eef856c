/* A test plugin that crashes where "<its own .so path>.conf" says, with
 *   crash=Write    Write writes to a page it may not touch (on the dispatch thread)
 *   crash=libc     Write hands such a page to strlen, which faults inside libc
 *   crash=worker   the worker IOCTL (code 1) writes to such a page
 *   crash=Open     Open does
 *   crash=thread   Open starts a thread of its own that does
 *   crash=abort    Write calls abort()
 *   crash=child    Open forks a child that does, waits for it and notes in
 *                  "<own path>.child" the signal that ended it
 *   hang=constructor  the library's constructor never returns
 *   waitFor=<suffix>  the crash waits until "<own path>.<suffix>" exists
 * To be called at all it sends, from its Open, a log line on route 6 that it takes
 * itself. Written against the public header only; the faults are real ones, which
 * no sanitizer takes for a bug of its own to report.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

static const uint32_t kId = 0xC3A5;

static char g_crash[32];
static char g_hang[32];
static char g_waitFor[32];
static PI_EventCallback g_callback;
static pthread_t g_thread;

__attribute__((constructor)) static void read_config(void)
{
    const struct config_key keys[] = {KEY_STRING("crash", g_crash), KEY_STRING("hang", g_hang),
                                      KEY_STRING("waitFor", g_waitFor)};
    READ_OWN_CONFIG(keys);
    if (!strcmp(g_hang, "constructor"))
        for (;;)
            pause();
}

/* A page that no access may touch. */
static char *forbidden_page(void)
{
    return (char *)mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

static void fault(void) { *(volatile int *)forbidden_page() = 1; }

static void wait_for_file(void)
{
    char name[4200];
    if (!g_waitFor[0])
        return;
    snprintf(name, sizeof name, "%s.%s", own_path(), g_waitFor);
    while (access(name, F_OK) != 0)
        usleep(10000);
}

static void maybe_crash(const char *where)
{
    if (strcmp(g_crash, where) != 0)
        return;
    wait_for_file();
    fault();
}

static void *own_thread(void *arg)
{
    (void)arg;
    fault();
    return NULL;
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    own_path();
    g_callback = in->callback;
    out->id = kId;
    out->routeMasks[6] = 0xFFFFFFFFu;
    out->supportsWrite = 1;
    out->wantsWorker = !strcmp(g_crash, "worker");
    return 0;
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    static const char text[] = "the crashy plugin is open";
    _EventParmsIn ev = new_event();
    _EventParmsOut res = {sizeof res, 1, 0};
    (void)in;
    (void)out;
    maybe_crash("Open");
    if (!strcmp(g_crash, "thread"))
        pthread_create(&g_thread, NULL, own_thread, NULL);
    if (!strcmp(g_crash, "child")) {
        char note[32];
        int status = 0;
        const pid_t child = fork();
        if (child == 0)
            fault();
        waitpid(child, &status, 0);
        snprintf(note, sizeof note, "signal=%d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        write_own_file("child", note);
    }
    ev.payload = (void *)text;
    ev.payloadSize = (uint32_t)strlen(text);
    ev.sourceId = kId;
    ev.flags = EVENT_ROUTE_6;
    ev.type = EVENT_TYPE_LOG;
    g_callback(&ev, &res);
    return 0;
}

EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    (void)in;
    (void)out;
    maybe_crash("Write");
    if (!strcmp(g_crash, "libc")) {
        char *volatile page = forbidden_page();
        out->keep = (uint32_t)strlen(page);
    }
    if (!strcmp(g_crash, "abort"))
        abort();
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    (void)out;
    if (in->code == 1)
        maybe_crash("worker");
    return 0;
}
