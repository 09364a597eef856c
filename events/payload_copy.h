// The copy an admitted event's payload gets before the callback returns.
#pragma once

#include <stddef.h>

namespace zo {

// Copies size bytes as memcpy does. On i386 a large block goes by the string
// instruction where the processor makes it fast (ERMS): the C library's 32-bit copy
// moves blocks of 24 KiB and more at about half that speed, into a destination that
// has left the cache.
//
// The destination is mostly a buffer the dispatch thread freed a moment ago, whose
// first line the allocator wrote there and other lines of which the receivers read:
// those lines sit in another core's cache. On i386 a block up to a few pages first
// asks for every line of it for writing, so that their transfers overlap instead of
// coming one by one as the 16-byte stores of the C library's copy reach them; the
// sender's next locked instruction waits for the last of them. Between cores of
// different core complexes each transfer costs about a hundred nanoseconds, more
// than copying 4 KiB. The 64-bit build's copy stores a whole line at a time, so the
// stores of 4 KiB all wait in the store queue at once and their transfers overlap
// anyway: it measured slower with the hints, and goes without.
void CopyPayload(void* to, const void* from, size_t size);

}  // namespace zo
