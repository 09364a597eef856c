/* A library with entry points but no Load: the core must release it without ever
 * calling into it. */
#include <stdlib.h>

#include "zodvr/plugin.h"

#define EXPORT __attribute__((visibility("default")))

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
