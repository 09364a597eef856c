// Synchronisation objects of the threading layer: trigger, counting semaphore and
// the timed semaphore every thread carries to relax.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pt {

// An event flag. Auto-reset: a wait consumes the signalled state, so several posts
// before one wait give one wake-up. Manual: it stays signalled until reset.
// A post made before anyone waits is kept. A post while the state is already set is
// a load, and while nobody sleeps on it one atomic exchange and a load: a busy waiter
// is never woken. Waiters sleep on the state word itself (a futex), so a wake-up is
// one system call on each side and no lock.
//
// A post that finds the state set orders nothing by itself: a waiter sees what the
// poster did before it through a lock the poster released before posting and the
// waiter takes after its wait, as the event queue's senders and dispatcher do.
class trigger {
public:
    trigger(bool autoreset, bool state);
    trigger(const trigger&) = delete;
    trigger& operator=(const trigger&) = delete;

    void post();
    void signal() { post(); }
    void reset();
    void wait();
    // As wait, for a trigger with one waiter: while the posts come closer together
    // than spin, it spins up to spin for the next one instead of sleeping. A stream
    // that dense is then taken without a sleep and a wake-up, one system call on each
    // side per post; a sparser one never spins, since a spin that caught nothing is
    // followed by a sleep whose length decides anew.
    void wait(std::chrono::nanoseconds spin);

private:
    bool take() { return m_autoreset ? m_state.exchange(0) == 1 : m_state.load() == 1; }
    void sleep();

    const bool m_autoreset;
    std::atomic<int> m_state;        // 1 set, 0 clear; the word waiters sleep on
    std::atomic<int> m_sleepers{0};  // waiters between their look at a clear m_state and their return
    std::chrono::nanoseconds m_lastSleep = std::chrono::nanoseconds::max();  // the one waiter's, spinning or not
};

// A counting semaphore.
class semaphore {
public:
    explicit semaphore(int initvalue = 0);
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    void wait();
    void post();
    void signal() { post(); }

protected:
    std::mutex m_lock;  // guards m_count
    std::condition_variable m_cond;
    int m_count;
};

// A counting semaphore whose wait may time out.
class timedsem : public semaphore {
public:
    explicit timedsem(int initvalue = 0) : semaphore(initvalue) {}

    // Waits at most msecs milliseconds (negative: without limit); true when the
    // wait took a post, false on time-out.
    bool wait(int msecs);
    void wait() { semaphore::wait(); }
};

}  // namespace pt
