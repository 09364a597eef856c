// Asking for a cache line that is about to be written or read, ahead of the access.
#pragma once

#include <stddef.h>

#if defined(__i386__)
#include <cpuid.h>
#endif

namespace zo {

#if defined(__i386__)
// The i386 build's baseline processor has no prefetch instruction, so the compiler's
// built-in emits nothing there: the processor's prefetch for writing is used where it
// reports one.
inline bool ProcessorPrefetchesForWrite()
{
    unsigned a, b, c, d;
    const unsigned kPrefetchW = 1u << 8;  // leaf 0x80000001, ECX: PREFETCHW
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & kPrefetchW);
}

inline const bool g_bPrefetchForWrite = ProcessorPrefetchesForWrite();

inline void PrefetchForWrite(const void* line)
{
    if (g_bPrefetchForWrite)
        __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char*>(line)));
}
// The same processor bit reports the prefetch for reading.
inline void PrefetchForRead(const void* line)
{
    if (g_bPrefetchForWrite)
        __asm__ volatile("prefetch %0" : : "m"(*static_cast<const char*>(line)));
}
#else
inline void PrefetchForWrite(const void* line) { __builtin_prefetch(line, 1); }
inline void PrefetchForRead(const void* line) { __builtin_prefetch(line, 0); }
#endif

// Every cache line of the bytes [start, start + bytes), bytes > 0.
inline void PrefetchRangeForWrite(const void* start, size_t bytes)
{
    const char* const first = static_cast<const char*>(start);
    for (size_t at = 0; at < bytes; at += 64)
        PrefetchForWrite(first + at);
    PrefetchForWrite(first + bytes - 1);
}
inline void PrefetchRangeForRead(const void* start, size_t bytes)
{
    const char* const first = static_cast<const char*>(start);
    for (size_t at = 0; at < bytes; at += 64)
        PrefetchForRead(first + at);
    PrefetchForRead(first + bytes - 1);
}

}  // namespace zo
