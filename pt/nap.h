// A timed sleep of one thread that another thread may cut short.
#pragma once

#include <atomic>
#include <chrono>

namespace pt {

// One thread sleeps in it; any thread may end that sleep at once. A wake made while
// nobody sleeps is kept, and ends the next sleep at its start: a waker that set its
// news before it woke is never missed by a sleeper that looks at the news after its
// sleep. Unlike a trigger's, a sleep here is never ended by the work it waits for:
// whoever adds work does not know of it and makes no system call.
class nap {
public:
    nap() = default;
    nap(const nap&) = delete;
    nap& operator=(const nap&) = delete;

    // Sleeps for length, or until a wake; consumes the wake.
    void sleep_for(std::chrono::nanoseconds length);
    void wake();

private:
    std::atomic<int> m_woken{0};  // 1: a wake not yet consumed; the word the sleeper sleeps on
};

}  // namespace pt
