/* An example plugin that logs every event it receives through Write, one line each
 * on standard error: the ticker's ticks, the core's log lines and its memory alarm. */
#include <stdio.h>

#include <zodvr/plugin.h>

#include "example_events.h"

// [guide:logger-load]
ZO_PLUGIN_EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
    out->id = LOGGER_ID;
    /* routeMasks[m] pairs with route bit EventRouteBit(m): an event sent with that bit
       reaches Write when the mask holds every bit of its type's key. */
    out->routeMasks[TICK_ROUTE] = EventMaskForType(TICK_TYPE);
    out->routeMasks[CORE_LOG_ROUTE] = EventMaskForType(EVENT_TYPE_LOG);
    out->routeMasks[CORE_ALARM_ROUTE] = EventMaskForType(EVENT_TYPE_XML);
    out->supportsWrite = 1;
    return 0;
}
// [/guide:logger-load]

/* The first bytes of a payload as text into text[161], a dot for each byte that is
 * not printable. */
static void printable(char *text, const unsigned char *bytes, uint32_t size)
{
    uint32_t i;
    for (i = 0; bytes && i < size && i < 160; ++i)
        text[i] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? (char)bytes[i] : '.';
    text[i] = 0;
}

// [guide:logger-write]
ZO_PLUGIN_EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    /* The dispatch thread calls Write one event at a time, so this needs no lock; it
       keeps nothing (out->keep stays 0), so the payload is read during the call only. */
    char text[161];
    (void)out;
    printable(text, (const unsigned char *)in->payload, in->payloadSize);
    fprintf(stderr, "[logger] from 0x%08X flags 0x%04X type 0x%08X size %u: %s\n", (unsigned)in->sourceId,
            (unsigned)in->flags, (unsigned)in->type, (unsigned)in->payloadSize, text);
    return 0;
}
// [/guide:logger-write]
