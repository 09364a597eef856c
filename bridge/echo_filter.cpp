// The fingerprints of imported control events awaiting their echo.
#include "echo_filter.h"

#include <algorithm>

namespace zobridge {

CEchoFilter::Print CEchoFilter::Of(const void* payload, uint32_t size)
{
    // FNV-1a: a control payload is small, and only a multiset of them is kept.
    uint64_t hash = 14695981039346656037ull;
    const uint8_t* p = static_cast<const uint8_t*>(payload);
    for (uint32_t i = 0; p && i < size; ++i)
        hash = (hash ^ p[i]) * 1099511628211ull;
    return {hash, p ? size : 0};
}

bool CEchoFilter::Remove(const Print& p)
{
    const auto at = std::find(m_due.begin(), m_due.end(), p);
    if (at == m_due.end())
        return false;
    m_due.erase(at);
    return true;
}

void CEchoFilter::Expect(const void* payload, uint32_t size)
{
    const Print p = Of(payload, size);
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_due.size() >= kBound)
        m_due.erase(m_due.begin());
    m_due.push_back(p);
}

void CEchoFilter::Forget(const void* payload, uint32_t size)
{
    const Print p = Of(payload, size);
    std::lock_guard<std::mutex> hold(m_lock);
    Remove(p);
}

bool CEchoFilter::Take(const void* payload, uint32_t size)
{
    const Print p = Of(payload, size);
    std::lock_guard<std::mutex> hold(m_lock);
    return !m_due.empty() && Remove(p);
}

}  // namespace zobridge
