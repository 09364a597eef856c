// The memory limit of the process, from the machine's RAM and architecture.
#pragma once

#include <stdint.h>

namespace zo {
namespace core {

// The allocator's byte count above which memory counts as low. Total RAM is
// totalram * memUnit without loss; a 32-bit process on a 64-bit kernel
// ("x86_64", matched exactly) may use 3 GiB, any other machine 2 GiB, a machine
// with less RAM only what it has. 2 GiB when either system call failed.
uint32_t MemoryLimit(bool haveSysinfo, uint64_t totalram, uint32_t memUnit, bool haveUname, const char* machine);

}  // namespace core
}  // namespace zo
