// The real system probe: the allocator's count and total RAM.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/dvrcore.h"

namespace {

// The build flag decides which half is compiled: with tcmalloc the reading must follow a large
// block, without it the query must fail.
TEST(SystemProbe, CountsTheProcessAllocatorsBytesOnlyWhereTcmallocIsTheAllocator)
{
    CSystemProbe probe;
    uint64_t before = 0;
#ifdef ZO_WITH_TCMALLOC
    ASSERT_TRUE(probe.AllocatedBytes(before)) << "tcmalloc should answer the allocated-bytes query.";
    // Never touched: the allocator counts what it handed out, not what is resident.
    const size_t size = 256u << 20;
    // The volatile pointer keeps the compiler from dropping a malloc and free pair whose memory is
    // never used.
    void* volatile block = malloc(size);
    ASSERT_NE(block, nullptr);
    uint64_t during = 0;
    ASSERT_TRUE(probe.AllocatedBytes(during));
    EXPECT_GE(during, before + size) << "malloc should be tcmalloc's, so that the reading grows with it.";
    free(block);
    uint64_t after = 0;
    ASSERT_TRUE(probe.AllocatedBytes(after));
    // Half the block is left as slack, so the reading must fall by more than 128 MiB.
    EXPECT_LT(after, during - size / 2) << "A freed block should leave the reading.";
#else
    EXPECT_FALSE(probe.AllocatedBytes(before))
        << "Without tcmalloc the reading should report failure rather than a number.";
#endif
}

TEST(SystemProbe, ReportsTheMachinesRamInBytesThroughItsUnit)
{
    CSystemProbe probe;
    uint64_t totalram = 0;
    uint32_t memUnit = 0;
    ASSERT_TRUE(probe.TotalRam(totalram, memUnit));
    // The cast makes the product 64 bits wide, since a 32-bit long would overflow from 4 GiB of
    // memory.
    EXPECT_EQ(totalram * memUnit, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE))
        << "Total RAM should be the machine's physical memory in bytes.";
}

}  // namespace
