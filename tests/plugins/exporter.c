/* A plugin that exports a function for others to use: the core loads plugin
 * libraries without making their symbols global, so a later plugin that needs the
 * function (unresolved.c) must still fail to load. */
#include "zodvr/plugin.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int zo_test_exported(void) { return 42; }

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
    out->id = 0x4558;
    return 0;
}
