#include "core/memory_limit.h"

#include <string.h>

#include <string>

#include "core/dvrcore.h"

namespace zo {
namespace core {

uint32_t MemoryLimit(bool haveSysinfo, uint64_t totalram, uint32_t memUnit, bool haveUname, const char* machine)
{
    const uint32_t twoGiB = 0x80000000u;
    const uint32_t threeGiB = 0xC0000000u;
    if (!haveSysinfo || !haveUname)
        return twoGiB;
    // The 64-bit build reads a 64-bit totalram; a product beyond 64 bits is simply huge.
    uint64_t total;
    if (__builtin_mul_overflow(totalram, static_cast<uint64_t>(memUnit), &total))
        total = UINT64_MAX;
    if (total <= twoGiB)
        return static_cast<uint32_t>(total);
    if (total <= threeGiB)
        return twoGiB;
    // Seven bytes, the terminating NUL included: "x86_64" and nothing longer.
    return machine && strncmp(machine, "x86_64", 7) == 0 ? threeGiB : twoGiB;
}


uint32_t ProcessMemoryLimit(CSystemProbe& system)
{
    uint64_t totalram = 0;
    uint32_t memUnit = 0;
    std::string machine;
    const bool haveSysinfo = system.TotalRam(totalram, memUnit);
    const bool haveUname = haveSysinfo && system.Machine(machine);
    return MemoryLimit(haveSysinfo, totalram, memUnit, haveUname, machine.c_str());
}

}  // namespace core
}  // namespace zo
