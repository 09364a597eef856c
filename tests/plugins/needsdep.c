/* A plugin linked against the small library libzodep.so.1 (dep/zodep.c), found
 * beside the plugin: without that file beside it, the plugin cannot load. */
#define _GNU_SOURCE
#include "zodvr/plugin.h"
#include "test_plugin.h"

int zo_dep_id(void);

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
    out->id = (uint32_t)zo_dep_id();
    return 0;
}
