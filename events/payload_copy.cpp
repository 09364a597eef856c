// The payload copy: the C library's, on i386 with the destination's lines asked for
// first, or the string instruction for large blocks.
#include "events/payload_copy.h"

#include <stdint.h>
#include <string.h>

#if defined(__i386__)
#include <cpuid.h>

#include "events/prefetch.h"
#endif

namespace zo {

#if defined(__i386__)
namespace {

// Up to this the destination's lines are asked for before the copy: well within the
// first-level cache, so none is evicted before the copy writes it.
const size_t kPrefetchUpTo = 16 << 10;
const uintptr_t kLine = 64;

// Below this the C library's copy is as fast or faster (measured on Zen 5, i386).
const size_t kStringCopyFrom = 24 << 10;

bool FastStringCopy()
{
    unsigned a, b, c, d;
    const unsigned kErms = 1u << 9;  // leaf 7, EBX
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & kErms);
}

const bool g_bFastStringCopy = FastStringCopy();

}  // namespace

void CopyPayload(void* to, const void* from, size_t size)
{
    if (size != 0 && size <= kPrefetchUpTo && g_bPrefetchForWrite) {
        // Every line the block touches, the first and last ones partly outside it.
        const uintptr_t end = reinterpret_cast<uintptr_t>(to) + size;
        for (uintptr_t line = reinterpret_cast<uintptr_t>(to) & ~(kLine - 1); line < end; line += kLine)
            PrefetchForWrite(reinterpret_cast<const char*>(line));
    }
    if (size >= kStringCopyFrom && g_bFastStringCopy) {
        __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
        return;
    }
    memcpy(to, from, size);
}
#else
void CopyPayload(void* to, const void* from, size_t size) { memcpy(to, from, size); }
#endif

}  // namespace zo
