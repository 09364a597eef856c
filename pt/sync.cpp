// Trigger and semaphores on the standard library's mutex and condition variable.
#include "pt/sync.h"

#include <chrono>

namespace pt {

trigger::trigger(bool autoreset, bool state) : m_autoreset(autoreset), m_state(state) {}

void trigger::post()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_state = true;
    }
    if (m_autoreset)
        m_cond.notify_one();
    else
        m_cond.notify_all();
}

void trigger::reset()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_state = false;
}

void trigger::wait()
{
    std::unique_lock<std::mutex> g(m_lock);
    m_cond.wait(g, [this] { return m_state; });
    if (m_autoreset)
        m_state = false;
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
