/* A plugin that exports a function for others to use: the core loads plugin
 * libraries without making their symbols global, so a later plugin that needs the
 * function (unresolved.c) must still fail to load. */
#define _GNU_SOURCE
#include "zodvr/plugin.h"
#include "test_plugin.h"

EXPORT int zo_test_exported(void) { return 42; }

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
    out->id = 0x4558;
    return 0;
}
