// The end of a run whose invariant broke.
#include "base/assert.h"

#include <stdio.h>
#include <stdlib.h>

namespace zo {
void AssertionFailed(const char* file, int line, const char* condition)
{
    fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
    abort();
}
}
