// Whether a read thread waits in its handoff, for tests that check it still waits.
#pragma once

#include "threads/reader_registry.h"

namespace zotest {

// Whether a registered reader (the one of thread threadId, any when 0) sleeps in a
// handoff, on the semaphore of its registry entry: it waits until the buffer it
// handed off before is freed.
bool ReaderWaitsInHandOff(CReaderRegistry& registry, unsigned long threadId = 0);

}  // namespace zotest
