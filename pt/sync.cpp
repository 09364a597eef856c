// Trigger and semaphores on the standard library's mutex and condition variable.
#include "pt/sync.h"

#include <chrono>

namespace pt {

trigger::trigger(bool autoreset, bool state) : m_autoreset(autoreset), m_state(state) {}

void trigger::post()
{
    // Either this sees the waiter that is about to sleep, or the waiter sees the state
    // set here: both sides write, then read the other's word, sequentially consistent.
    if (m_state.exchange(true) || m_sleepers.load() == 0)
        return;
    // The waiter holds the lock from its look at the state until it sleeps.
    { std::lock_guard<std::mutex> g(m_lock); }
    if (m_autoreset)
        m_cond.notify_one();
    else
        m_cond.notify_all();
}

void trigger::reset() { m_state.store(false); }

void trigger::wait()
{
    const auto take = [this] { return m_autoreset ? m_state.exchange(false) : m_state.load(); };
    if (take())
        return;
    std::unique_lock<std::mutex> g(m_lock);
    m_sleepers.fetch_add(1);
    while (!take())
        m_cond.wait(g);
    m_sleepers.fetch_sub(1);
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
