// The bounded queue between the dispatch thread, which encodes exported events into
// it, and the bridge's publishing thread, which takes them in batches.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace zobridge {

// One encoded envelope and the event type its subject names.
struct ExportRecord {
    uint32_t type;
    std::vector<uint8_t> bytes;
};

// Holds at most a bound of envelope bytes; a push beyond it is refused at once, so
// the pushing thread never waits for the publisher. Notes (bits) tell the publisher
// of connection changes between batches.
class CExportQueue {
public:
    explicit CExportQueue(size_t bound) : m_bound(bound) {}
    CExportQueue(const CExportQueue&) = delete;
    CExportQueue& operator=(const CExportQueue&) = delete;

    // Appends a record of size bytes that fill writes; false when it would pass the bound.
    template <class Fill> bool Push(uint32_t type, size_t size, Fill fill)
    {
        ExportRecord record{type, std::vector<uint8_t>(size)};
        fill(record.bytes.data());
        bool wake;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (size > m_bound - m_held)
                return false;
            m_held += size;
            m_records.push_back(std::move(record));
            wake = m_waiting;
        }
        if (wake)
            m_ready.notify_one();
        return true;
    }

    // Adds note bits for the publisher and wakes it.
    void Note(unsigned bits);
    // Asks the publisher to finish; Take answers false from then on.
    void Stop();
    // Waits until records or notes are there, or Stop; moves the records to batch and
    // the notes to notes. False once stopped.
    bool Take(std::deque<ExportRecord>& batch, unsigned& notes);

private:
    const size_t m_bound;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<ExportRecord> m_records;  // m_lock
    size_t m_held = 0;                   // m_lock: bytes in m_records
    unsigned m_notes = 0;                // m_lock
    bool m_waiting = false;              // m_lock: the publisher sleeps in Take
    bool m_stopped = false;              // m_lock
};

}  // namespace zobridge
