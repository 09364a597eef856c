// The control events this bridge imported, until the core hands them back to it:
// a control event reaches every plugin, its sender included, and says nothing of
// who sent it, so only its payload tells an imported one from a local one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <vector>

namespace zobridge {

// A multiset of payload fingerprints (size and a 64-bit hash). Two control events of
// the same payload are the same message wherever they came from, so taking either
// for the imported one exports the same bytes.
class CEchoFilter {
public:
    // At most this many imports wait for their echo; beyond it the oldest is forgotten
    // (one whose delivery the core skipped, or a burst), and its echo, should it still
    // come, goes out once more.
    static const size_t kBound = 1024;

    // An import thread, before it hands the event to the core: its echo is due.
    void Expect(const void* payload, uint32_t size);
    // The same thread when the core refused the event: no echo comes.
    void Forget(const void* payload, uint32_t size);
    // The dispatch thread for every control event: true when it is the echo of an
    // import, which it then no longer waits for.
    bool Take(const void* payload, uint32_t size);

private:
    struct Print {
        uint64_t hash;
        uint32_t size;
        bool operator==(const Print& o) const { return hash == o.hash && size == o.size; }
    };
    static Print Of(const void* payload, uint32_t size);
    bool Remove(const Print& p);

    std::mutex m_lock;  // guards m_due
    std::vector<Print> m_due;  // oldest first; a few at most in practice
};

}  // namespace zobridge
