/* A sample plugin that shows on standard output what the core tells the plugins:
 * its own life (Load, Open, Close, Unload), the XML documents the core broadcasts
 * (the plugin status report, the configuration) and the core's log lines. */
#include <stdio.h>
#include <string.h>

#include "zodvr/plugin.h"

static void show(const char *what, const void *text, uint32_t size)
{
    printf("[console plugin] %s: %.*s\n", what, (int)size, text ? (const char *)text : "");
    fflush(stdout);
}

ZO_PLUGIN_EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
    out->id = 0x00C0501E;
    /* Log lines (type 0x01000002) arrive by route bit 6 through Write. */
    out->routeMasks[6] = EventDispatchKey(EVENT_TYPE_LOG);
    out->supportsWrite = 1;
    show("loaded", "", 0);
    return 0;
}

ZO_PLUGIN_EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    (void)in;
    (void)out;
    show("opened", "", 0);
    return 0;
}

ZO_PLUGIN_EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    show("closed", "", 0);
    return 0;
}

ZO_PLUGIN_EXPORT int Unload(_UnloadParmsIn *in, _UnloadParmsOut *out)
{
    (void)in;
    (void)out;
    show("unloaded", "", 0);
    return 0;
}

ZO_PLUGIN_EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    (void)out;
    if (in->type == EVENT_TYPE_LOG)
        show("core log", in->payload, in->payloadSize);
    return 0;
}

ZO_PLUGIN_EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    (void)out;
    if (in->code == IOCTL_EVENT_BROADCAST && in->payloadSize >= 5 && !memcmp(in->payload, "<?xml", 5))
        show("broadcast", in->payload, in->payloadSize);
    return 0;
}
