// An entry of the reader-thread registry.
#pragma once

#include "pt/sync.h"

// One per read thread in the registry. The registry lock guards pending; handoff
// counts 1 while nothing is pending and 0 while a buffer of the thread is in flight.
struct CStoredProvider {
    pt::semaphore handoff{1};
    char* pending = nullptr;  // the thread's last buffer, until it is freed
};
