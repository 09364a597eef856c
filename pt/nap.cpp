// The nap on a futex.
#include "pt/nap.h"

#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace pt {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the kernel waits on the word as a plain int");
// The futex call reads its time-out with the kernel's long-sized seconds: a build
// with 64-bit time on a 32-bit system would need the call that takes that instead.
static_assert(sizeof(timespec::tv_sec) == sizeof(long), "the time-out as the futex call reads it");

void nap::sleep_for(std::chrono::nanoseconds length)
{
    if (m_woken.exchange(0) == 1 || length.count() <= 0)
        return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
    timespec timeout;
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_nsec = static_cast<long>((length - seconds).count());
    // The kernel compares and queues in one step: a wake after the exchange above
    // either changed the word first or finds the sleeper queued.
    syscall(SYS_futex, reinterpret_cast<int*>(&m_woken), FUTEX_WAIT_PRIVATE, 0, &timeout, nullptr, 0);
    // A wake this does not read stays for the next sleep.
    m_woken.exchange(0);
}

void nap::wake()
{
    m_woken.store(1);
    syscall(SYS_futex, reinterpret_cast<int*>(&m_woken), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace pt
