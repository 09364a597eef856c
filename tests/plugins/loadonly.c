/* A plugin exporting Load and nothing else, asking for everything the core can lend:
 * a worker, reads and writes. The core must skip each call it cannot make. */
#define _GNU_SOURCE
#include "zodvr/plugin.h"
#include "test_plugin.h"

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
    out->id = 0x4C4F;
    out->wantsWorker = 1;
    out->supportsRead = 1;
    out->supportsWrite = 1;
    out->routeMasks[6] = 0xFFFFFFFFu;
    return 0;
}
