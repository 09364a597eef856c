// The memory limit of the process from total RAM, its unit and the machine name.
#include <gtest/gtest.h>

#include "core/memory_limit.h"

namespace {

// Runs MemoryLimit over a table with rows on both sides of each boundary. RAM up to 2 GiB is the
// limit itself, and more than that gives 2 GiB, or 3 GiB when RAM exceeds 3 GiB and the machine is
// x86_64. A failed sysinfo or uname gives 2 GiB, even with 1 GiB of RAM.
TEST(MemoryLimit, FollowsTheRamAndTheMachineTable)
{
    // Up to 3 * GiB, 0xC0000000, fits in 32 bits, but 4 * GiB would wrap to 0, so larger totals
    // are written with ull.
    const uint32_t GiB = 0x40000000u;
    struct Case {
        const char* what;
        bool haveSysinfo;
        uint64_t totalram;
        // Bytes are totalram times this unit: 0x100000 * 0x1000 is 4 GiB, which 32-bit arithmetic
        // would turn into 0.
        uint32_t memUnit;
        bool haveUname;
        // Null only where haveUname is false. The whole name must match, including case: "x86",
        // "x86_64_v2" and "X86_64" all stay at 2 GiB.
        const char* machine;
        uint32_t limit;
    } cases[] = {
        {"sysinfo fails", false, 8ull * GiB, 1, true, "x86_64", 2 * GiB},
        {"uname fails", true, 8ull * GiB, 1, false, nullptr, 2 * GiB},
        {"uname fails on a small machine", true, GiB, 1, false, nullptr, 2 * GiB},
        {"1 GiB", true, GiB, 1, true, "x86_64", GiB},
        {"1 GiB in pages", true, GiB / 4096, 4096, true, "i686", GiB},
        {"just under 2 GiB", true, 2ull * GiB - 1, 1, true, "i686", 2 * GiB - 1},
        {"exactly 2 GiB", true, 2ull * GiB, 1, true, "x86_64", 2 * GiB},
        {"2 GiB and a byte", true, 2ull * GiB + 1, 1, true, "x86_64", 2 * GiB},
        {"exactly 3 GiB on x86_64", true, 3ull * GiB, 1, true, "x86_64", 2 * GiB},
        {"3 GiB and a byte on x86_64", true, 3ull * GiB + 1, 1, true, "x86_64", 3 * GiB},
        {"3 GiB and a byte on i686", true, 3ull * GiB + 1, 1, true, "i686", 2 * GiB},
        {"8 GiB on x86_64", true, 8ull * GiB, 1, true, "x86_64", 3 * GiB},
        {"4 GiB in pages: the product exceeds 32 bits", true, 0x100000, 0x1000, true, "x86_64", 3 * GiB},
        {"16 GiB in pages on i686", true, 0x400000, 0x1000, true, "i686", 2 * GiB},
        {"exactly 4 GiB in one 32-bit count of units", true, 0x80000000u, 2, true, "x86_64", 3 * GiB},
        {"a machine name that only starts with x86_64", true, 8ull * GiB, 1, true, "x86_64_v2", 2 * GiB},
        {"a machine name that is a prefix of x86_64", true, 8ull * GiB, 1, true, "x86", 2 * GiB},
        {"another case", true, 8ull * GiB, 1, true, "X86_64", 2 * GiB},
        {"aarch64", true, 8ull * GiB, 1, true, "aarch64", 2 * GiB},
        {"a product beyond 64 bits", true, UINT64_MAX / 2, 4, true, "x86_64", 3 * GiB},
        {"no RAM reported", true, 0, 1, true, "x86_64", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zo::core::MemoryLimit(c.haveSysinfo, c.totalram, c.memUnit, c.haveUname, c.machine), c.limit)
            << "The memory limit does not follow the table.";
    }
}

}  // namespace
