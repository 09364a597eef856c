// The copy an admitted event's payload gets before the callback returns.
#pragma once

#include <stddef.h>

namespace zo {

// Copies size bytes as memcpy does. On i386 a large block goes by the string
// instruction where the processor makes it fast (ERMS): the C library's 32-bit copy
// moves blocks of 24 KiB and more at about half that speed, into a destination that
// has left the cache.
void CopyPayload(void* to, const void* from, size_t size);

}  // namespace zo
