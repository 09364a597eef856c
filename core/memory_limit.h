// The memory limit of the process, from the machine's RAM and architecture.
#pragma once

#include <stdint.h>

struct CSystemProbe;

namespace zo {
namespace core {

// The allocator's byte count above which memory counts as low. Total RAM is
// totalram * memUnit without loss; a 32-bit process on a 64-bit kernel
// ("x86_64", matched exactly) may use 3 GiB, any other machine 2 GiB, a machine
// with less RAM only what it has. 2 GiB when either system call failed.
uint32_t MemoryLimit(bool haveSysinfo, uint64_t totalram, uint32_t memUnit, bool haveUname, const char* machine);

// The limit of this process from what the system reports; uname is asked only
// when sysinfo answered.
uint32_t ProcessMemoryLimit(CSystemProbe& system);

}  // namespace core
}  // namespace zo
