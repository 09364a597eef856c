// Address space held back for the stop.
#pragma once

#include <stddef.h>

// Plugins may take every byte of address space the process is allowed, with
// threads or mappings, and then the stop could start no watchdog thread and its
// allocator could grow no further. From Start to the stop this holds an
// inaccessible mapping big enough for one thread's stack and the stop's heap; it
// costs no memory, only address space, and is given back as the stop begins.
// Main thread only.
class CStopReserve {
public:
    CStopReserve() = default;
    ~CStopReserve() { Release(); }
    CStopReserve(const CStopReserve&) = delete;
    CStopReserve& operator=(const CStopReserve&) = delete;

    // Holds the space; a process already short of it goes without.
    void Hold();
    // Gives it back; nothing when none is held.
    void Release();

    // What Hold takes: the stack of a thread started with default attributes, and
    // room for the allocator to grow.
    static size_t Size();

private:
    void* m_pBase = nullptr;
    size_t m_size = 0;
};
