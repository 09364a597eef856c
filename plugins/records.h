// Helpers for the calls the core makes into plugins.
#pragma once

#include <stdint.h>
#include <string.h>

namespace zo {

// A record for a plugin entry point: every byte zero, then its own size and version.
template <class Record> Record NewRecord(uint32_t version = 1)
{
    Record r;
    memset(&r, 0, sizeof r);
    r.size = sizeof r;
    r.version = version;
    return r;
}

// Wall-clock milliseconds, for the load and open times of plugins.
int64_t NowMs();

}  // namespace zo
