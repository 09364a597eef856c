// The heap beneath tcmalloc on huge-page regions: their alignment, length and
// advice, and that tcmalloc grows into them once they are installed.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <sstream>
#include <string>

#include "support/test_support.h"

#ifdef ZO_WITH_TCMALLOC
#include "core/huge_page_heap.h"
#endif

namespace {

#ifdef ZO_WITH_TCMALLOC

using zo::core::kHugePageBytes;

// The mapping of this process that holds address, from /proc/self/smaps: its
// extent and its VmFlags line; false when no mapping holds it.
struct Mapping {
    uintptr_t begin = 0, end = 0;
    std::string flags;
};
bool MappingOf(const void* address, Mapping& found)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    std::istringstream smaps(zotest::ReadFile("/proc/self/smaps"));
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long begin = 0, end = 0;
        if (sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2) {
            inside = begin <= at && at < end;
            if (inside)
                found.begin = begin, found.end = end;
        } else if (inside && line.compare(0, 8, "VmFlags:") == 0) {
            found.flags = line.substr(8) + " ";
            return true;
        }
    }
    return false;
}

// The size of the process's address space, in kB.
unsigned long long AddressSpaceKiB()
{
    std::istringstream status(zotest::ReadFile("/proc/self/status"));
    unsigned long long kib = 0;
    for (std::string line; std::getline(status, line);)
        if (sscanf(line.c_str(), "VmSize: %llu kB", &kib) == 1)
            break;
    return kib;
}

TEST(HugePageHeap, RegionsAreWholeAlignedHugePagesAdvisedForTheKernel)
{
    struct Case {
        size_t size;
        size_t length;
    } cases[] = {
        {1, kHugePageBytes},
        {1u << 20, kHugePageBytes},  // what tcmalloc asks for at least
        {kHugePageBytes, kHugePageBytes},
        {kHugePageBytes + 1, 2 * kHugePageBytes},
        {7u << 20, 4 * kHugePageBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("a request of " + std::to_string(c.size) + " bytes");
        size_t length = 0;
        AddressSpaceKiB();  // the reading's own allocations are made
        const unsigned long long before = AddressSpaceKiB();
        char* region = static_cast<char*>(zo::core::MapHugePageRegion(c.size, length));
        const unsigned long long after = AddressSpaceKiB();
        ASSERT_NE(region, nullptr) << "The region should be mapped.";
        EXPECT_EQ(after - before, c.length / 1024)
            << "What was mapped beyond the region to align it should be unmapped again.";
        EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % kHugePageBytes, 0u)
            << "The region should start on a huge page, or the kernel cannot back it with one.";
        EXPECT_EQ(length, c.length) << "The region should be the request rounded up to whole huge pages.";
        memset(region, 0x5A, length);  // writable to its last byte
        Mapping mapping;
        ASSERT_TRUE(MappingOf(region, mapping));
        EXPECT_NE(mapping.flags.find(" hg "), std::string::npos)
            << "The region should be advised for huge pages; its flags are" << mapping.flags;
        munmap(region, length);
    }
}

TEST(HugePageHeap, TcmallocGrowsIntoHugePageRegionsOnceInstalled)
{
    zo::core::UseHugePageHeap();
    // Larger than anything tcmalloc holds free, so that it must grow for it.
    const size_t size = 96u << 20;
    char* block = static_cast<char*>(malloc(size));
    ASSERT_NE(block, nullptr);
    for (size_t at = 0; at < size; at += 4096)
        block[at] = 1;
    Mapping first, last;
    ASSERT_TRUE(MappingOf(block, first) && MappingOf(block + size - 1, last));
    EXPECT_NE(first.flags.find(" hg "), std::string::npos)
        << "A block tcmalloc grew for should lie in a huge-page region; its flags are" << first.flags;
    EXPECT_NE(last.flags.find(" hg "), std::string::npos) << "So should its last byte; its flags are" << last.flags;
    free(block);
}

#else

TEST(HugePageHeap, IsTcmallocsOnly)
{
    GTEST_SKIP() << "Sanitizer builds keep their own allocator, which takes no system allocator.";
}

#endif

}  // namespace
