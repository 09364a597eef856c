// The real clock, allocator reading, RAM size and machine name.
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>

#include "core/dvrcore.h"

#ifdef ZO_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

time_t CSystemProbe::Now() { return time(nullptr); }

#ifdef ZO_WITH_TCMALLOC
bool CSystemProbe::AllocatedBytes(uint64_t& bytes)
{
    size_t value = 0;
    if (!MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &value))
        return false;
    bytes = value;
    return true;
}
#else
// Sanitizer builds keep their own allocator, which tcmalloc cannot count.
bool CSystemProbe::AllocatedBytes(uint64_t&) { return false; }
#endif

bool CSystemProbe::TotalRam(uint64_t& totalram, uint32_t& memUnit)
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return false;
    totalram = info.totalram;
    memUnit = info.mem_unit;
    return true;
}

bool CSystemProbe::Machine(std::string& machine)
{
    struct utsname name;
    if (uname(&name) != 0)
        return false;
    machine = name.machine;
    return true;
}
