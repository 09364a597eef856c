/* A test plugin one of whose calls blocks: for ever, or for a while and then
 * returns. Written against the public header only.
 *
 * Each copy reads "<its own .so path>.conf" when loaded: lines "key=value" with
 *   call=Close|Unload|Write|broadcast|control  the call that blocks (IOCTL code 2
 *                                              or 3 for the last two)
 *   returnAfterMs=<n>                          it returns after n ms instead
 * To be called at all it sends, from its Open, a log line on route 6 that it takes
 * itself (Write) or a control event (control); broadcasts come from the core. Each
 * call is appended to "<its own .so path>.log" as the other test plugins log them,
 * before it blocks.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "call_log.h"
#include "test_plugin.h"

static const uint32_t kId = 0x5700;

static char g_call[32];
static int g_returnAfterMs = -1;
static PI_EventCallback g_callback;

static void read_config(void)
{
    const struct config_key keys[] = {
        KEY_STRING("call", g_call),
        KEY_INT("returnAfterMs", &g_returnAfterMs),
    };
    READ_OWN_CONFIG(keys);
}

/* Blocks when call is the configured one. */
static void maybe_block(const char *call)
{
    struct timespec t;
    if (strcmp(call, g_call) != 0)
        return;
    if (g_returnAfterMs < 0) {
        for (;;)
            pause();
    }
    t.tv_sec = g_returnAfterMs / 1000;
    t.tv_nsec = (g_returnAfterMs % 1000) * 1000000L;
    while (nanosleep(&t, &t) != 0) {
    }
}

static void send_event(uint32_t flags, uint32_t type, const char *text)
{
    _EventParmsIn ev;
    _EventParmsOut res = {sizeof res, 1, 0};
    ev = new_event();
    ev.payload = (void *)text;
    ev.payloadSize = (uint32_t)strlen(text);
    ev.sourceId = kId;
    ev.flags = flags;
    ev.type = type;
    g_callback(&ev, &res);
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    read_config();
    g_callback = in->callback;
    out->id = kId;
    if (!strcmp(g_call, "Write")) {
        out->routeMasks[6] = 0xFFFFFFFFu;
        out->supportsWrite = 1;
    }
    return 0;
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    record("Open", in, sizeof *in, out, sizeof *out, NULL, 0);
    if (!strcmp(g_call, "Write"))
        send_event(EVENT_ROUTE_6, EVENT_TYPE_LOG, "the stuck plugin is open");
    else if (!strcmp(g_call, "control"))
        send_event(EVENT_CONTROL, 0, "the stuck plugin is open");
    return 0;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    record("Close", in, sizeof *in, out, sizeof *out, NULL, 0);
    maybe_block("Close");
    return 0;
}

EXPORT int Unload(_UnloadParmsIn *in, _UnloadParmsOut *out)
{
    record("Unload", in, sizeof *in, out, sizeof *out, NULL, 0);
    maybe_block("Unload");
    return 0;
}

EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    record("Write", in, sizeof *in, out, sizeof *out, NULL, 0);
    maybe_block("Write");
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    record("IOCTL", in, sizeof *in, out, sizeof *out, NULL, 0);
    if (in->code == IOCTL_EVENT_BROADCAST)
        maybe_block("broadcast");
    else if (in->code == IOCTL_EVENT_CONTROL)
        maybe_block("control");
    return 0;
}
