// The export ring: reserving and committing on the dispatch thread, waiting and
// taking on the publisher thread.
#include "export_queue.h"

#include "base/assert.h"

#include <string.h>

#include <algorithm>

namespace zobridge {
namespace {

typedef std::chrono::steady_clock Clock;

const uint32_t kSkip = UINT32_MAX;

// Brings a cache line in to be written. Processors without the instruction take it
// as no operation.
inline void PrefetchForWrite(const void* p)
{
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
}

struct Header {
    uint32_t size;  // the envelope's bytes behind the header, or kSkip
    uint32_t type;
};

}  // namespace

CExportQueue::CExportQueue(size_t bound)
    : m_size((bound + 7) & ~static_cast<size_t>(7)), m_publishEvery(std::min<uint64_t>(4096, m_size / 8)),
      m_wakeAt(std::min<uint64_t>(kWakeAt, m_size / 4)), m_ring(new uint8_t[m_size])
{
}

uint8_t* CExportQueue::Reserve(size_t size)
{
    const uint64_t need = sizeof(Header) + Round(size);
    if (size >= kSkip || need > m_size)
        return nullptr;
    uint64_t head = m_head.load(std::memory_order_relaxed);
    uint64_t at = head % m_size;
    // Past kRewindAt it looks once per 4 KiB block whether the consumer has taken
    // everything. Only then does it go back to the beginning, and it moves the
    // consumer's position there with its own, so that the whole bound is free at
    // once: a skip mark would hold the rest of the ring until the consumer has read
    // it, which a sleeping consumer does only a wake-up later, and the records of
    // that time would find no room. Behind records not yet taken it never goes back:
    // their bytes would be lost while a slow server holds the consumer up, just when
    // the ring is needed.
    if (at >= kRewindAt && head / 4096 != m_lookedAt) {
        m_lookedAt = head / 4096;
        m_seenTail = m_tail.load(std::memory_order_acquire);
        if (m_seenTail == head) {
            head += m_size - at;
            at = 0;
            m_seenTail = head;
            m_tail.store(head, std::memory_order_release);
        }
    }
    const uint64_t toEnd = m_size - at;
    const uint64_t skip = toEnd < need ? toEnd : 0;
    if (need + skip > m_size - (head - m_seenTail)) {
        m_seenTail = m_tail.load(std::memory_order_acquire);
        if (need + skip > m_size - (head - m_seenTail))
            return nullptr;
    }
    uint8_t* const ring = m_ring.get();
    if (skip) {
        // toEnd is a multiple of 8, so the mark's header fits.
        const Header mark = {kSkip, 0};
        memcpy(&ring[at], &mark, sizeof mark);
        at = 0;
    }
    m_reservedAt = &ring[at];
    m_reservedEnd = head + skip + need;
    m_reservedSize = static_cast<uint32_t>(size);
    return m_reservedAt + sizeof(Header);
}

void CExportQueue::Commit(uint32_t type)
{
    ZO_CHECK(m_reservedAt);  // a Commit follows its Reserve, once
    const Header h = {m_reservedSize, type};
    memcpy(m_reservedAt, &h, sizeof h);
    m_reservedAt = nullptr;
    // A plain store and a plain look, not fenced against each other: a locked
    // instruction here would wait for the whole record's stores to leave this
    // processor, at every event. So a consumer that says it sleeps just as this
    // commits may see neither the record nor be seen asleep; it looks again within
    // kRecheck (Sleep), and by then this store is long visible. A consumer asleep
    // for longer is always seen.
    m_head.store(m_reservedEnd, std::memory_order_release);
    // The next record most likely lies right behind this one and is as large. Its
    // lines were last read by the consumer: fetched for writing now, they arrive
    // while the dispatch thread serves the other receivers, instead of holding up
    // the next locked instruction after the next record's copy. Not while the ring
    // is almost full: those lines hold records the consumer is about to read.
    const uint64_t record = sizeof(Header) + Round(m_reservedSize);
    if (m_size - (m_reservedEnd - m_seenTail) >= 4 * record) {
        const uint64_t next = m_reservedEnd % m_size;
        const uint64_t last = std::min<uint64_t>(m_size, next + record);
        for (uint64_t line = next & ~static_cast<uint64_t>(63); line < last; line += 64)
            PrefetchForWrite(&m_ring.get()[line]);
    }
    // The first commit that finds it asleep wakes it; the later ones, until it looks
    // again, need not. A dozing one is woken only for a backlog worth a system call.
    const unsigned state = m_state.load(std::memory_order_acquire);
    if (state != kLooking &&
        (state == kSleeping || m_reservedEnd - m_tail.load(std::memory_order_relaxed) >= m_wakeAt) &&
        m_state.exchange(kLooking) != kLooking) {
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

uint64_t CExportQueue::LoadHead()
{
    // The head first: a producer that went back to the beginning moved the position
    // before the commit this may see.
    const uint64_t head = m_head.load(std::memory_order_seq_cst);
    const uint64_t moved = m_tail.load(std::memory_order_acquire);
    if (moved != m_published)
        m_read = m_taken = m_published = moved;
    return head;
}

void CExportQueue::Publish()
{
    if (m_taken != m_published) {
        m_published = m_taken;
        m_tail.store(m_taken, std::memory_order_release);
    }
}

bool CExportQueue::Wait(unsigned& notes, Clock::time_point until, bool records)
{
    // No spin for the next record: a consumer that watches m_head takes its line
    // from the producer at every commit, and the producer's next locked instruction
    // waits for it. Dozing takes what gathered meanwhile at one look.
    if ((!records || LoadHead() <= m_read) && !m_notes.load() && !m_stopped.load()) {
        // Everything is taken: the producer may go back to the beginning.
        Publish();
        const bool took = m_took;
        m_took = false;
        std::unique_lock<std::mutex> hold(m_lock);
        if (took) {
            // Records came since it last waited: it looks again after kDoze, and only
            // a backlog makes the producer wake it sooner. Waking it at each record of
            // a stream would cost the dispatch thread a system call each time, before
            // the receivers behind the bridge. A doze that finds nothing ends the
            // dozing, so a quiet bridge costs no wake-ups of its own.
            if (!m_notes.load() && !m_stopped.load()) {
                m_state.store(kDozing, std::memory_order_release);
                m_ready.wait_until(hold, std::min(until, Clock::now() + kDoze));
                m_state.store(kLooking, std::memory_order_relaxed);
            }
        } else {
            Sleep(hold, until, records);
        }
    }
    notes |= m_notes.exchange(0);
    return !m_stopped.load();
}

void CExportQueue::Sleep(std::unique_lock<std::mutex>& hold, Clock::time_point until, bool records)
{
    Clock::time_point recheck = Clock::time_point::max();
    for (;;) {
        // Asleep anew after every wake-up by a commit, which took the word back.
        if (m_state.load(std::memory_order_relaxed) != kSleeping) {
            m_state.store(kSleeping, std::memory_order_seq_cst);
            recheck = Clock::now() + kRecheck;
        }
        if ((records && LoadHead() > m_read) || m_notes.load() || m_stopped.load())
            break;
        const Clock::time_point deadline = std::min(until, recheck);
        if (deadline == Clock::time_point::max()) {
            m_ready.wait(hold);
        } else if (m_ready.wait_until(hold, deadline) == std::cv_status::timeout) {
            if (deadline == until)
                break;
            recheck = Clock::time_point::max();  // every commit from now on sees it asleep
        }
    }
    m_state.store(kLooking);
}

bool CExportQueue::Front(uint32_t& type, const uint8_t*& data, size_t& size)
{
    for (;;) {
        if (m_seenHead <= m_read) {
            m_seenHead = LoadHead();
            if (m_seenHead <= m_read) {
                Publish();
                return false;
            }
        }
        const uint8_t* at = &m_ring.get()[m_read % m_size];
        Header h;
        memcpy(&h, at, sizeof h);
        if (h.size == kSkip) {
            // Let go with the record behind it, or at once when all before is.
            const bool free = m_read == m_taken;
            m_read += m_size - m_read % m_size;
            if (free)
                m_taken = m_read;
            continue;
        }
        type = h.type;
        data = at + sizeof(Header);
        size = h.size;
        m_took = true;
        return true;
    }
}

void CExportQueue::Pop()
{
    uint32_t type;
    const uint8_t* data;
    size_t size;
    uint64_t end;
    if (Next(type, data, size, end))
        Release(end);
}

bool CExportQueue::Next(uint32_t& type, const uint8_t*& data, size_t& size, uint64_t& end)
{
    if (!Front(type, data, size))
        return false;
    m_read += sizeof(Header) + Round(size);
    end = m_read;
    return true;
}

void CExportQueue::Release(uint64_t end)
{
    if (end <= m_taken)
        return;
    m_taken = end;
    // Having let go all it has seen, it tells at once: the producer may go back to
    // the beginning, and a producer that finds the ring full then sees it is not.
    if (m_taken >= m_seenHead || m_taken - m_published >= m_publishEvery)
        Publish();
}

}  // namespace zobridge
