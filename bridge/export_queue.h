// The bounded queue between the dispatch thread, which encodes exported events into
// it, and the bridge's publishing thread, which publishes them from where they lie.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zobridge {

// A ring of bytes with one producer and one consumer. Each record is an 8-byte
// header (its size and the event type its subject names) and the envelope, kept
// contiguous: one that would not fit before the end of the ring starts at its
// beginning behind a skip mark. A full ring refuses at once, so the producer never
// waits; it takes no lock and no locked instruction unless the consumer sleeps, or
// dozes while kWakeAt bytes wait.
// While the consumer keeps up the producer goes back to the beginning once past
// kRewindAt, so that the bytes in use stay in the caches and the rest of the ring is
// never touched.
class CExportQueue {
public:
    static constexpr uint64_t kRewindAt = 64 << 10;
    // A consumer that took records since it last waited looks for more after kDoze,
    // and the producer makes no wake-up call; one that took none says it sleeps,
    // and the next commit wakes it.
    static constexpr std::chrono::microseconds kDoze{500};
    // The bytes waiting for which a commit wakes a dozing consumer all the same, at
    // most a quarter of the ring.
    static constexpr uint64_t kWakeAt = 64 << 10;
    // How long a consumer that has just said it sleeps waits at most before it looks
    // again: a record committed at that very moment may bring no wake-up (Commit).
    static constexpr std::chrono::milliseconds kRecheck{1};

    explicit CExportQueue(size_t bound);
    CExportQueue(const CExportQueue&) = delete;
    CExportQueue& operator=(const CExportQueue&) = delete;

    // Producer: room for a record of size bytes, or null when the ring is full;
    // Commit makes the record the last Reserve gave visible to the consumer.
    uint8_t* Reserve(size_t size);
    void Commit(uint32_t type);

    // Any thread: note bits for the consumer, or the request to finish.
    void Note(unsigned bits);
    void Stop();

    // Consumer: waits until a record not yet read or a note is there (only a note
    // when records is false), or until the given time; the notes taken so far go to
    // notes. False once stopped.
    bool Wait(unsigned& notes,
              std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
              bool records = true);
    // The oldest record not yet read, or false when there is none; Pop reads it and
    // lets its bytes go, with every record read before it.
    bool Front(uint32_t& type, const uint8_t*& data, size_t& size);
    void Pop();
    // A consumer that lets records go only later (once the server has them): Next
    // reads the record Front shows and answers the position behind it, Release lets
    // every record before such a position go, and Reread makes the first record not
    // let go the next one read again. The bytes of a record stay as they are until
    // it is let go.
    bool Next(uint32_t& type, const uint8_t*& data, size_t& size, uint64_t& end);
    void Release(uint64_t end);
    void Reread() { m_read = m_taken; }

private:
    static size_t Round(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }
    // Consumer: the head, after taking over the position a producer moved.
    uint64_t LoadHead();
    // Consumer: makes its position the one the producer sees.
    void Publish();
    // Consumer, with m_lock held: says it sleeps and waits for a commit (when records
    // is true), a note, Stop or the given time.
    void Sleep(std::unique_lock<std::mutex>& hold, std::chrono::steady_clock::time_point until, bool records);

    const uint64_t m_size;
    // The consumer tells the producer its position once per this many bytes taken,
    // and whenever it has taken everything it has seen.
    const uint64_t m_publishEvery;
    const uint64_t m_wakeAt;
    const std::unique_ptr<uint8_t[]> m_ring;  // not cleared: pages never used stay unmapped

    // Positions count bytes from the start and never wrap; the ring index is the
    // position modulo m_size. m_head is written by the producer only; m_tail by the
    // consumer, and by the producer when it goes back to the beginning of a ring the
    // consumer has emptied, which the consumer then cannot be writing it.
    // Each side keeps the other's position as last seen and reads it anew only when
    // that is not enough, and each writes its own seldom, so that the two threads
    // seldom touch each other's cache lines.
    // The consumer reads m_head whenever it has taken all it saw: on a line of its
    // own, so that the producer's other fields stay with the producer.
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) uint64_t m_seenTail = 0;  // producer
    uint64_t m_lookedAt = 0;          // producer: the 4 KiB block of the ring where it last looked for a rewind
    uint8_t* m_reservedAt = nullptr;  // producer: the reserved record's header
    uint64_t m_reservedEnd = 0;       // producer: the head once it is committed
    uint32_t m_reservedSize = 0;      // producer: its envelope's size
    alignas(64) std::atomic<uint64_t> m_tail{0};
    alignas(64) uint64_t m_taken = 0;  // consumer: its position, where the bytes not let go begin
    uint64_t m_read = 0;               // consumer: the next record to read, at or past m_taken
    uint64_t m_published = 0;          // consumer: m_tail as it last wrote or took it over
    uint64_t m_seenHead = 0;           // consumer
    bool m_took = false;               // consumer: Front gave a record since the last Wait
    // The consumer's: looking for records, dozing (Wait) or asleep (Sleep).
    enum State : unsigned { kLooking, kDozing, kSleeping };
    alignas(64) std::atomic<unsigned> m_state{kLooking};

    std::mutex m_lock;  // guards the sleep and wake-up of the consumer
    std::condition_variable m_ready;
    std::atomic<unsigned> m_notes{0};
    std::atomic<bool> m_stopped{false};
};

}  // namespace zobridge
