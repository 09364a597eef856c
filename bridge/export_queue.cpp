// The export ring: reserving and committing on the dispatch thread, waiting and
// taking on the publisher thread.
#include "export_queue.h"

#include <string.h>

namespace zobridge {
namespace {

const uint32_t kSkip = UINT32_MAX;
const int kSpins = 32;  // the rest of the ring up to its end is empty

struct Header {
    uint32_t size;  // the envelope's bytes behind the header, or kSkip
    uint32_t type;
};

}  // namespace

CExportQueue::CExportQueue(size_t bound)
    : m_size((bound + 7) & ~static_cast<size_t>(7)), m_ring(new uint8_t[m_size])
{
}

uint8_t* CExportQueue::Reserve(size_t size)
{
    const uint64_t need = sizeof(Header) + Round(size);
    if (size >= kSkip || need > m_size)
        return nullptr;
    uint64_t head = m_head.load(std::memory_order_relaxed);
    // Past kRewindAt it looks once per 4 KiB block whether the consumer has taken
    // everything. Only then does it go back to the beginning, and it moves the
    // consumer's position there with its own, so that the whole bound is free at
    // once: a skip mark would hold the rest of the ring until the consumer has read
    // it, which a sleeping consumer does only a wake-up later, and the records of
    // that time would find no room. Behind records not yet taken it never goes back:
    // their bytes would be lost while a slow server holds the consumer up, just when
    // the ring is needed.
    if (head % m_size >= kRewindAt && head / 4096 != m_lookedAt) {
        m_lookedAt = head / 4096;
        m_seenTail = m_tail.load(std::memory_order_acquire);
        if (m_seenTail == head) {
            head += m_size - head % m_size;
            m_seenTail = head;
            m_tail.store(head, std::memory_order_release);
        }
    }
    const uint64_t toEnd = m_size - head % m_size;
    const uint64_t skip = toEnd < need ? toEnd : 0;
    if (need + skip > m_size - (head - m_seenTail)) {
        m_seenTail = m_tail.load(std::memory_order_acquire);
        if (need + skip > m_size - (head - m_seenTail))
            return nullptr;
    }
    if (skip) {
        // toEnd is a multiple of 8, so the mark's header fits.
        const Header mark = {kSkip, 0};
        memcpy(&m_ring.get()[head % m_size], &mark, sizeof mark);
    }
    m_reserved = head + skip;
    m_reservedSize = size;
    return &m_ring.get()[m_reserved % m_size + sizeof(Header)];
}

void CExportQueue::Commit(uint32_t type)
{
    const Header h = {static_cast<uint32_t>(m_reservedSize), type};
    memcpy(&m_ring.get()[m_reserved % m_size], &h, sizeof h);
    // Both sequentially consistent, against the consumer's store of m_sleeping and
    // its look at m_head after it: either it sees the record or this sees it asleep.
    m_head.exchange(m_reserved + sizeof(Header) + Round(m_reservedSize), std::memory_order_seq_cst);
    // The first commit that finds it asleep wakes it; the later ones, until it looks
    // again, need not.
    if (m_sleeping.load(std::memory_order_seq_cst) && m_sleeping.exchange(false)) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_ready.notify_one();
    }
}

void CExportQueue::Note(unsigned bits)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_notes.fetch_or(bits);
    m_ready.notify_one();
}

void CExportQueue::Stop()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopped.store(true);
    m_ready.notify_one();
}

bool CExportQueue::Wait(unsigned& notes, std::chrono::steady_clock::time_point until)
{
    // A short spin catches the next event of a busy stream without a sleep and the
    // producer's wake-up call; it looks at m_head seldom, so as not to pull its
    // cache line away from the producer at every turn.
    for (int spin = 0; spin < kSpins && Empty() && !m_notes.load() && !m_stopped.load(); ++spin) {
        for (int i = 0; i < 8; ++i)
            __builtin_ia32_pause();
    }
    if (Empty() && !m_notes.load() && !m_stopped.load()) {
        std::unique_lock<std::mutex> hold(m_lock);
        // Asleep anew before every look: a producer that saw the mark may have used it
        // up for a record this thread took already.
        for (;;) {
            m_sleeping.store(true, std::memory_order_seq_cst);
            if (m_head.load(std::memory_order_seq_cst) > m_tail.load(std::memory_order_acquire) || m_notes.load() ||
                m_stopped.load())
                break;
            if (until == std::chrono::steady_clock::time_point::max())
                m_ready.wait(hold);
            else if (m_ready.wait_until(hold, until) == std::cv_status::timeout)
                break;
        }
        m_sleeping.store(false);
    }
    notes |= m_notes.exchange(0);
    return !m_stopped.load();
}

bool CExportQueue::Front(uint32_t& type, const uint8_t*& data, size_t& size)
{
    for (;;) {
        uint64_t tail = m_tail.load(std::memory_order_acquire);
        if (m_seenHead <= tail) {
            m_seenHead = m_head.load(std::memory_order_acquire);
            // A producer that went back to the beginning moved the tail before the
            // commit just seen.
            tail = m_tail.load(std::memory_order_acquire);
            if (m_seenHead <= tail)
                return false;
        }
        Header h;
        memcpy(&h, &m_ring.get()[tail % m_size], sizeof h);
        if (h.size == kSkip) {
            m_tail.store(tail + (m_size - tail % m_size), std::memory_order_release);
            continue;
        }
        type = h.type;
        data = &m_ring.get()[tail % m_size + sizeof(Header)];
        size = h.size;
        return true;
    }
}

void CExportQueue::Pop()
{
    uint32_t type;
    const uint8_t* data;
    size_t size;
    if (Front(type, data, size))
        m_tail.store(m_tail.load(std::memory_order_relaxed) + sizeof(Header) + Round(size), std::memory_order_release);
}

}  // namespace zobridge
