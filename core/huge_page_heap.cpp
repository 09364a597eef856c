// tcmalloc's system allocator on huge-page regions.
#include "core/huge_page_heap.h"

#include <stdint.h>
#include <sys/mman.h>

#include <gperftools/malloc_extension.h>

namespace zo {
namespace core {

namespace {

// tcmalloc asks for a megabyte or more at a time under its page heap's lock and
// never gives address space back, so each request is a mapping of its own.
class CHugePageAllocator : public SysAllocator {
public:
    explicit CHugePageAllocator(SysAllocator* fallback) : m_fallback(fallback) {}

    void* Alloc(size_t size, size_t* actualSize, size_t alignment) override
    {
        size_t mapped = 0;
        void* region = alignment <= kHugePageBytes ? MapHugePageRegion(size, mapped) : nullptr;
        if (!region)
            return m_fallback ? m_fallback->Alloc(size, actualSize, alignment) : nullptr;
        if (actualSize)
            *actualSize = mapped;
        return region;
    }

private:
    SysAllocator* const m_fallback;  // tcmalloc's own, set once
};

}  // namespace

void* MapHugePageRegion(size_t size, size_t& actualSize)
{
    if (size == 0 || size > SIZE_MAX - 2 * kHugePageBytes)
        return nullptr;
    const size_t length = (size + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    // Mapped one huge page longer, then trimmed at both ends to the aligned part.
    const size_t span = length + kHugePageBytes;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePageBytes - 1) & ~static_cast<uintptr_t>(kHugePageBytes - 1);
    if (aligned > start)
        munmap(mapped, aligned - start);
    const uintptr_t end = start + span;
    if (end > aligned + length)
        munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // Only advice: where the kernel has huge pages off, the region is plain pages.
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    actualSize = length;
    return reinterpret_cast<void*>(aligned);
}

void UseHugePageHeap()
{
    MallocExtension* extension = MallocExtension::instance();
    // Lives as long as the process: tcmalloc may grow while static objects are destroyed.
    extension->SetSystemAllocator(new CHugePageAllocator(extension->GetSystemAllocator()));
}

}  // namespace core
}  // namespace zo
