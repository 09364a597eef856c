// The round trips that count plain exports as exported.
#include "flush_confirmer.h"

namespace zobridge {

CFlushConfirmer::CFlushConfirmer(std::chrono::milliseconds every, int64_t waitMs, std::atomic<uint64_t>& exported)
    : m_every(every), m_waitMs(waitMs), m_exported(exported)
{
}

CFlushConfirmer::~CFlushConfirmer()
{
    Stop();
}

void CFlushConfirmer::Start()
{
    m_thread = std::thread(&CFlushConfirmer::Run, this);
}

void CFlushConfirmer::Stop()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
        m_wake.notify_one();
    }
    if (m_thread.joinable())
        m_thread.join();
}

void CFlushConfirmer::Attach(natsConnection* nc)
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_done.wait(hold, [this] { return !m_flushing; });
    m_nc = nc;
    m_wake.notify_one();
}

void CFlushConfirmer::Published(uint64_t n)
{
    // Once a run of exports, not at each: the fenced store and the look at m_idle
    // pair with the thread's, so that one of the two sees the other.
    m_published.store(m_published.load(std::memory_order_relaxed) + n, std::memory_order_seq_cst);
    // Only the first exports after a quiet time wake the thread; it looks again by
    // itself while any wait.
    if (m_idle.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_idle.store(false, std::memory_order_relaxed);
        m_wake.notify_one();
    }
}

bool CFlushConfirmer::ConfirmNow()
{
    std::unique_lock<std::mutex> hold(m_lock);
    const uint64_t upTo = m_published.load(std::memory_order_relaxed);
    const uint64_t epoch = m_epoch;
    natsConnection* const nc = m_nc;
    if (!nc || upTo == m_confirmed)
        return upTo == m_confirmed;
    hold.unlock();
    // The caller is the publisher, which alone destroys the connection.
    const bool ok = natsConnection_FlushTimeout(nc, m_waitMs) == NATS_OK;
    hold.lock();
    if (ok)
        Confirm(upTo, epoch);
    return ok;
}

uint64_t CFlushConfirmer::Break()
{
    std::lock_guard<std::mutex> hold(m_lock);
    const uint64_t published = m_published.load(std::memory_order_relaxed);
    const uint64_t lost = published - m_confirmed;
    m_confirmed = published;
    ++m_epoch;
    return lost;
}

uint64_t CFlushConfirmer::Unconfirmed()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_published.load(std::memory_order_relaxed) - m_confirmed;
}

void CFlushConfirmer::Confirm(uint64_t upTo, uint64_t epoch)
{
    // A round trip that began before a break confirms nothing: Break counted it lost.
    if (epoch != m_epoch || upTo <= m_confirmed)
        return;
    m_exported.store(m_exported.load(std::memory_order_relaxed) + (upTo - m_confirmed), std::memory_order_relaxed);
    m_confirmed = upTo;
}

void CFlushConfirmer::Run()
{
    std::unique_lock<std::mutex> hold(m_lock);
    while (!m_stop) {
        // Everything published before the round trip's ping reached the server
        // once its pong is back.
        const uint64_t upTo = m_published.load(std::memory_order_acquire);
        if (!m_nc || upTo == m_confirmed) {
            // Said before the last look at the count: an export published after it
            // sees the thread idle and wakes it.
            m_idle.store(true, std::memory_order_seq_cst);
            if (m_nc && m_published.load(std::memory_order_seq_cst) != m_confirmed) {
                m_idle.store(false, std::memory_order_relaxed);
                continue;
            }
            m_wake.wait(hold);
            m_idle.store(false, std::memory_order_relaxed);
            continue;
        }
        const uint64_t epoch = m_epoch;
        natsConnection* const nc = m_nc;
        m_flushing = true;
        hold.unlock();
        const bool ok = natsConnection_FlushTimeout(nc, m_waitMs) == NATS_OK;
        hold.lock();
        m_flushing = false;
        m_done.notify_all();
        if (ok)
            Confirm(upTo, epoch);
        if (!m_stop)
            m_wake.wait_for(hold, m_every);
    }
}

}  // namespace zobridge
