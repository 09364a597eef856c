// The trigger on a futex, the semaphores on the standard library's mutex and
// condition variable.
#include "pt/sync.h"

#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace pt {

namespace {

// Sleeps while word holds value; returns at a wake, a signal, or at once when the
// word differs. The kernel compares and queues the sleeper in one step, so a wake
// made after the word changed cannot be missed.
void FutexWait(std::atomic<int>& word, int value)
{
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<int>& word, int count)
{
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the kernel waits on the state word as a plain int");

}  // namespace

trigger::trigger(bool autoreset, bool state) : m_autoreset(autoreset), m_state(state ? 1 : 0) {}

void trigger::post()
{
    // Set already, by a post the waiter has not taken yet: that take comes after this
    // look in the one order of sequentially consistent operations, so the waiter's
    // next look at the work, under the lock this poster released before posting,
    // finds what it added. A sender whose waiter is busy then posts without a locked
    // instruction, which would wait for every store before it.
    if (m_state.load() == 1)
        return;
    // Either this sees the waiter that is about to sleep, or the waiter sees the state
    // set here: both sides write, then read the other's word, sequentially consistent.
    if (m_state.exchange(1) == 1 || m_sleepers.load() == 0)
        return;
    FutexWake(m_state, m_autoreset ? 1 : INT_MAX);
}

void trigger::reset() { m_state.store(0); }

void trigger::wait()
{
    if (!take())
        sleep();
}

void trigger::sleep()
{
    m_sleepers.fetch_add(1);
    while (!take())
        FutexWait(m_state, 0);
    m_sleepers.fetch_sub(1);
}

void trigger::wait(std::chrono::nanoseconds spin)
{
    typedef std::chrono::steady_clock Clock;
    if (take())
        return;
    if (m_lastSleep < spin) {
        m_lastSleep = std::chrono::nanoseconds::max();  // unless the spin catches the post
        const Clock::time_point until = Clock::now() + spin;
        do {
            for (int i = 0; i < 16; ++i) {
                if (m_state.load(std::memory_order_relaxed) == 1 && take()) {
                    m_lastSleep = std::chrono::nanoseconds::zero();
                    return;
                }
                __builtin_ia32_pause();
            }
        } while (Clock::now() < until);
        sleep();
        return;
    }
    const Clock::time_point asleep = Clock::now();
    sleep();
    m_lastSleep = Clock::now() - asleep;
}

semaphore::semaphore(int initvalue) : m_count(initvalue) {}

void semaphore::wait()
{
    std::unique_lock<std::mutex> g(m_lock);
    m_cond.wait(g, [this] { return m_count > 0; });
    --m_count;
}

void semaphore::post()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_count;
    }
    m_cond.notify_one();
}

bool timedsem::wait(int msecs)
{
    if (msecs < 0) {
        semaphore::wait();
        return true;
    }
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_cond.wait_for(g, std::chrono::milliseconds(msecs), [this] { return m_count > 0; }))
        return false;
    --m_count;
    return true;
}

}  // namespace pt
