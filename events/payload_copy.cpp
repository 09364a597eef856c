// The payload copy: the C library's, or the string instruction for large blocks on i386.
#include "events/payload_copy.h"

#include <string.h>

#if defined(__i386__)
#include <cpuid.h>
#endif

namespace zo {

#if defined(__i386__)
namespace {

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
    if (size < kStringCopyFrom || !g_bFastStringCopy) {
        memcpy(to, from, size);
        return;
    }
    __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
}
#else
void CopyPayload(void* to, const void* from, size_t size) { memcpy(to, from, size); }
#endif

}  // namespace zo
