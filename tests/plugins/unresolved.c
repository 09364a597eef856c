/* A plugin that calls a function no library it depends on defines. Bound lazily it
 * would load; the core binds every symbol at load time, so it fails there. */
#define _GNU_SOURCE
#include "zodvr/plugin.h"
#include "test_plugin.h"

int zo_test_exported(void);

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
    out->id = 0x554E;
    return 0;
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    (void)in;
    (void)out;
    return zo_test_exported();
}
