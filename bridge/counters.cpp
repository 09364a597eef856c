// The bridge's counters as the service's counters segment shows them.
#include <atomic>

#include "bridge.h"

namespace zobridge {

// The plugin interface reads plain 64-bit words, written atomically: the counters are
// atomics of that size and layout.
static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t), "a counter is one 64-bit word");

static const uint64_t* Word(const std::atomic<uint64_t>& c) { return reinterpret_cast<const uint64_t*>(&c); }

const _PluginCounter* CBridge::CounterTable(uint32_t* count) const
{
    // Built once, for the one bridge a library holds.
    static _PluginCounter table[] = {
        {"exported", nullptr}, {"dropped_ring", nullptr}, {"dropped_client", nullptr}, {"lost_at_break", nullptr},
        {"imported", nullptr}, {"malformed", nullptr}, {"refused", nullptr}, {"missed", nullptr},
        {"disconnects", nullptr}, {"reconnects", nullptr},
    };
    const std::atomic<uint64_t>* const values[] = {&m_exported, &m_refusedExports, &m_unpublished, &m_lostAtBreak,
                                                   &m_imported, &m_malformed, &m_refused, &m_missed,
                                                   &m_disconnects, &m_reconnects};
    static_assert(sizeof(values) / sizeof(values[0]) == sizeof(table) / sizeof(table[0]), "a value for every name");
    for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); ++i)
        table[i].value = Word(*values[i]);
    *count = sizeof(table) / sizeof(table[0]);
    return table;
}

}  // namespace zobridge
