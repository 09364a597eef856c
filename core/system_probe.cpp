// The real clock, allocator reading, RAM size and machine name.
#include <time.h>

#include "core/dvrcore.h"

time_t CSystemProbe::Now() { return time(nullptr); }
bool CSystemProbe::AllocatedBytes(uint64_t&) { return false; }  // TODO(scheduler)
bool CSystemProbe::TotalRam(uint32_t&, uint32_t&) { return false; }
bool CSystemProbe::Machine(std::string&) { return false; }
