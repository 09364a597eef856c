// Address space held back for the core's own threads.
#pragma once

#include <stddef.h>

// Plugins may take every byte of address space the process is allowed, with
// threads or mappings, and then the core could start none of its own threads and
// its allocator could grow no further. This holds an inaccessible mapping big
// enough for a number of threads' stacks and some heap; it costs no memory, only
// address space, and is given back just before the core needs it. Main thread only.
class CAddressReserve {
public:
    CAddressReserve() = default;
    ~CAddressReserve() { Release(); }
    CAddressReserve(const CAddressReserve&) = delete;
    CAddressReserve& operator=(const CAddressReserve&) = delete;

    // Holds room for this many threads started with default attributes and for the
    // allocator to grow; a process already short of it goes without.
    void Hold(unsigned threads);
    // Gives it back; nothing when none is held.
    void Release();

    // What Hold takes.
    static size_t Size(unsigned threads);

private:
    void* m_pBase = nullptr;
    size_t m_size = 0;
};
