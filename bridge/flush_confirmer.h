// Plain exports handed to the client and not yet shown to have reached the server,
// and the round trips that show it, on a thread of their own: a publisher that
// waited for each round trip would publish nothing meanwhile, and under a flood the
// ring would refuse what came in while it waited.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nats/nats.h>

namespace zobridge {

class CFlushConfirmer {
public:
    // A round trip at most once per every while exports wait for one, each waited
    // for up to waitMs; confirmed exports are added to exported.
    CFlushConfirmer(std::chrono::milliseconds every, int64_t waitMs, std::atomic<uint64_t>& exported);
    ~CFlushConfirmer();
    CFlushConfirmer(const CFlushConfirmer&) = delete;
    CFlushConfirmer& operator=(const CFlushConfirmer&) = delete;

    void Start();
    // Ends the thread; a round trip under way is waited for.
    void Stop();

    // Publisher: the connection the round trips go over, or null; returns once no
    // round trip uses the one before, which may then be destroyed.
    void Attach(natsConnection* nc);
    // Publisher: n more exports were handed to the client.
    void Published(uint64_t n);
    // Publisher: a round trip now, on the calling thread; false when it failed.
    bool ConfirmNow();
    // Publisher: the line broke, so what is not confirmed may be gone: answers how
    // many, which no round trip under way confirms any more.
    uint64_t Break();
    // Publisher: exports not confirmed yet.
    uint64_t Unconfirmed();

private:
    void Run();
    // With m_lock held: what a round trip that began at upTo in epoch confirms.
    void Confirm(uint64_t upTo, uint64_t epoch);

    const std::chrono::milliseconds m_every;
    const int64_t m_waitMs;
    std::atomic<uint64_t>& m_exported;

    // Written by the publisher only, once a run of exports; read by the thread.
    std::atomic<uint64_t> m_published{0};
    std::atomic<bool> m_idle{false};  // the thread sleeps until Published wakes it

    std::mutex m_lock;  // guards everything below
    std::condition_variable m_wake;  // Published, Attach and Stop wake the thread
    std::condition_variable m_done;  // the thread's round trip came back
    natsConnection* m_nc = nullptr;
    bool m_flushing = false;  // the thread's round trip uses m_nc
    uint64_t m_confirmed = 0;
    uint64_t m_epoch = 0;  // counts the breaks
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace zobridge
