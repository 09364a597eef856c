// The memory beneath tcmalloc: regions the kernel may back with transparent huge
// pages, so that a queue which grows by hundreds of megabytes takes one page fault
// per 2 MiB instead of one per 4 KiB page.
#pragma once

#include <stddef.h>

namespace zo {
namespace core {

// The size and alignment of the regions: one huge page of x86.
const size_t kHugePageBytes = 2u << 20;

// Maps a region of at least size bytes, aligned to kHugePageBytes and a multiple of
// it long, advised for huge pages; its length goes to actualSize. Null when the
// address space has no room for it.
void* MapHugePageRegion(size_t size, size_t& actualSize);

// Makes tcmalloc take the memory it grows by from MapHugePageRegion, keeping its
// own system allocator for requests that need more alignment or find no room.
// Called once, before the process starts threads.
void UseHugePageHeap();

}  // namespace core
}  // namespace zo
