#include "threads/plugin_calls.h"

#include "pt/thread.h"

bool CPluginCalls::Enter(const void* entryPoint)
{
    bool noted = true;
    pthread_mutex_lock(&m_lock);
    try {
        m_calls.insert(entryPoint);
    } catch (const std::bad_alloc&) {
        noted = false;
    }
    pthread_mutex_unlock(&m_lock);
    return noted;
}

void CPluginCalls::Leave(const void* entryPoint)
{
    pthread_mutex_lock(&m_lock);
    auto it = m_calls.find(entryPoint);
    if (it != m_calls.end())
        m_calls.erase(it);
    pthread_mutex_unlock(&m_lock);
}

bool CPluginCalls::InProgress(const void* const* entryPoints, int count)
{
    bool busy = false;
    pthread_mutex_lock(&m_lock);
    for (int i = 0; i < count && !busy; ++i)
        busy = entryPoints[i] && m_calls.count(entryPoints[i]) != 0;
    pthread_mutex_unlock(&m_lock);
    return busy;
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
