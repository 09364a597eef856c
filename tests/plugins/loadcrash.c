/* A plugin whose Load sends one text event (flags EVENT_ROUTE_6, type
 * EVENT_TYPE_LOG, payload "Load ends by <how>") and then ends as "<own path>.conf"
 * says: "end=segv" writes to a page it may not touch, "end=abort" aborts, "end=hang"
 * never returns; anything else returns 0 with id 0xC7A5. */
#define _GNU_SOURCE
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    char end[32] = "return";
    char text[64];
    _EventParmsIn ev = new_event();
    _EventParmsOut result;
    const struct config_key keys[] = {KEY_STRING("end", end)};
    READ_OWN_CONFIG(keys);

    snprintf(text, sizeof text, "Load ends by %s", end);
    ev.payload = text;
    ev.payloadSize = (uint32_t)strlen(text);
    ev.sourceId = 0xC7A5;
    ev.flags = EVENT_ROUTE_6;
    ev.type = EVENT_TYPE_LOG;
    memset(&result, 0, sizeof result);
    in->callback(&ev, &result);

    if (!strcmp(end, "segv"))
        /* A real fault, which no sanitizer takes for a bug of its own to report. */
        *(volatile int *)mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) = 1;
    else if (!strcmp(end, "abort"))
        abort();
    else if (!strcmp(end, "hang"))
        for (;;)
            pause();
    out->id = 0xC7A5;
    return 0;
}
