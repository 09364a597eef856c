/* A library with entry points but no Load: the core must release it without ever
 * calling into it. */
#define _GNU_SOURCE
#include <stdlib.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

EXPORT int Unload(_UnloadParmsIn *in, _UnloadParmsOut *out)
{
    (void)in;
    (void)out;
    abort();
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    (void)in;
    (void)out;
    abort();
}
