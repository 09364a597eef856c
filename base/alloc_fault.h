// Failure injection for the allocations of the event path. Tests arm it to make
// one allocation fail, or one and every later one; the service never arms it. A
// check while disarmed is one relaxed load of a global and a branch predicted not
// taken, next to an allocation that costs far more.
#pragma once

#include <stddef.h>

#include <atomic>
#include <memory>
#include <new>

namespace zo {

class CAllocFault {
public:
    // The nth check from now fails (n >= 1); when persistent, every later one too.
    static void Arm(unsigned long n, bool persistent);
    static void Disarm();
    // Checks made and failed since the last Arm.
    static unsigned long Checks();
    static unsigned long Failures();

    // True when the allocation about to be made is to fail.
    static bool Fails() { return __builtin_expect(s_bArmed.load(std::memory_order_relaxed), false) && Hit(); }
    // Fails the allocation as a throwing allocator does.
    static void Check()
    {
        if (Fails())
            throw std::bad_alloc();
    }

private:
    static bool Hit();
    static std::atomic<bool> s_bArmed;
};

// The allocator of the containers on the event path: the standard one, with a
// check before each allocation.
template <class T> struct FaultAllocator {
    typedef T value_type;
    FaultAllocator() = default;
    template <class U> FaultAllocator(const FaultAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        CAllocFault::Check();
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
};
template <class T, class U> bool operator==(const FaultAllocator<T>&, const FaultAllocator<U>&) { return true; }
template <class T, class U> bool operator!=(const FaultAllocator<T>&, const FaultAllocator<U>&) { return false; }

}  // namespace zo
