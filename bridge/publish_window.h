// The durable exports the bridge has sent and the server has not yet acknowledged:
// written by the publisher thread, which sends them, and by the client's thread that
// hands it the server's acknowledgements.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <mutex>

namespace zobridge {

// Entries in the order of their sequence numbers, each with the ring position behind
// its record and the attempt (the client's message) that carries it now. An answer
// counts only for the current attempt of its entry: an attempt the publisher sent
// again, or one of a released entry, answers late and is passed over. The publisher
// lets the ring go up to the first entry not acknowledged; any failure makes it send
// again every entry from that one on, in order, so that the stream keeps each
// origin's order (the server's duplicate window drops what it had).
class CPublishWindow {
public:
    // Publisher: the next entry (seq one past the last), or a new attempt for one
    // that is in the window already; answers how many entries the window holds.
    size_t Sent(uint64_t seq, uint64_t end, const void* attempt);
    // Client's thread: the server's answer for an attempt; Acked answers whether it
    // acknowledged the first entry, which the publisher can now let go.
    bool Acked(uint64_t seq, const void* attempt);
    void Failed(uint64_t seq, const void* attempt);

    // Publisher: removes the acknowledged entries at the front and answers how many,
    // with the ring position behind the last in end.
    size_t TakeAcked(uint64_t& end);
    // Publisher: whether an attempt failed since it last asked.
    bool TakeFailed();
    // Publisher: whether the entry is acknowledged already, so that sending again
    // passes it over.
    bool IsAcked(uint64_t seq);
    // Publisher: drops every entry (the rest is lost) and answers how many there were.
    size_t Clear();
    size_t Size();

private:
    struct Entry {
        uint64_t end;
        const void* attempt;
        bool acked;
    };
    // With m_lock held: the entry of seq, or null.
    Entry* Find(uint64_t seq);

    std::mutex m_lock;  // guards everything below
    std::deque<Entry> m_entries;
    uint64_t m_first = 1;  // the sequence number of m_entries.front()
    bool m_failed = false;
};

}  // namespace zobridge
