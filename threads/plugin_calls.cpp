#include "threads/plugin_calls.h"

#include "pt/thread.h"

bool CPluginCalls::Enter(const void* entryPoint)
{
    pt::lock_guard hold(m_lock);
    try {
        m_calls.insert(entryPoint);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CPluginCalls::Leave(const void* entryPoint)
{
    pt::lock_guard hold(m_lock);
    auto it = m_calls.find(entryPoint);
    if (it != m_calls.end())
        m_calls.erase(it);
}

bool CPluginCalls::InProgress(const void* const* entryPoints, int count)
{
    pt::lock_guard hold(m_lock);
    for (int i = 0; i < count; ++i)
        if (entryPoints[i] && m_calls.count(entryPoints[i]) != 0)
            return true;
    return false;
}

bool CPluginCalls::WaitUntilIdle(const void* const* entryPoints, int count, unsigned timeoutMs)
{
    for (unsigned waited = 0; InProgress(entryPoints, count); ++waited) {
        if (waited >= timeoutMs)
            return false;
        pt::psleep(1);
    }
    return true;
}
