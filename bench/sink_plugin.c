/* A plugin for the benchmarks: takes every Write and IOCTL delivery, reads the
 * first payload byte as a real receiver would, and keeps nothing. */
#include "zodvr/plugin.h"

static unsigned long g_deliveries; /* atomic */
unsigned char g_sinkLast; /* not static: keeps the payload read from being optimised away */

static void take(const void *payload, uint32_t size)
{
    if (payload && size)
        g_sinkLast = *(const unsigned char *)payload;
    __atomic_fetch_add(&g_deliveries, 1, __ATOMIC_RELAXED);
}

ZO_PLUGIN_EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
    (void)out;
    return 0;
}

ZO_PLUGIN_EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out)
{
    (void)out;
    take(in->payload, in->payloadSize);
    return 0;
}

ZO_PLUGIN_EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    (void)out;
    take(in->payload, in->payloadSize);
    return 0;
}

/* How many deliveries all cores made to this library so far. */
ZO_PLUGIN_EXPORT unsigned long SinkDeliveries(void) { return __atomic_load_n(&g_deliveries, __ATOMIC_RELAXED); }
