// The plugin table: the loaded plugins in their defined order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/alloc_fault.h"
#include "plugins/plugin_info.h"
#include "pt/mutex.h"
#include "zodvr/plugin.h"

// The loaded plugins in their defined order, and what a delivery needs of them.
//
// Thread safety: membership (Insert, Append, Clear, SortForClosing, Vacate) changes
// only on the main thread while the core starts and stops, under m_pluginsLock. The
// walk of a read request (Readers) takes that lock too, since a plugin's own thread
// may make one while loading still fills the table. Dispatch and the scheduler run
// only while membership stands still, from the start of the core threads to their
// end, so they index the table (Size, operator[], the iterators, Receivers) without
// the lock: that rule is the start and stop order's, which the compiler cannot see,
// and those accessors say so.
//
// Invariants: m_receivers has room for every record, so Receivers never allocates
// on the dispatch thread; a vacated record has no library and is skipped by every
// walk.
class CPluginTable {
public:
    // What a delivery needs of one plugin, in one cache line, so that the dispatch
    // thread reads a line per receiver rather than the scattered fields of a record.
    struct alignas(64) Receiver {
        PI_Write write;  // null unless the plugin exports Write and supports it
        PI_IOCTL ioctl;
        const std::string* fileName;  // the record's, for the stop watchdog
        uint32_t id;
        uint32_t routeMasks[EVENT_ROUTE_COUNT];
    };
    static_assert(sizeof(Receiver) == 64, "a receiver fills one cache line on both ABIs");
    typedef std::vector<Receiver> ReceiverList;

    CPluginTable() = default;
    CPluginTable(const CPluginTable&) = delete;
    CPluginTable& operator=(const CPluginTable&) = delete;

    // Membership.
    void Insert(size_t index, const PLUGININFO& plugin) EXCLUDES(m_pluginsLock);
    void Append(const PLUGININFO& plugin) EXCLUDES(m_pluginsLock);
    void Clear() EXCLUDES(m_pluginsLock);
    // Puts the table in closing order: stable, so plugins that compare equal keep
    // their table order.
    void SortForClosing(bool (*before)(const PLUGININFO&, const PLUGININFO&)) EXCLUDES(m_pluginsLock);
    // Takes the record at index out of the walk of read requests, leaving an empty
    // record in its place; answers the record as it was.
    PLUGININFO Vacate(size_t index) EXCLUDES(m_pluginsLock);

    // A plugin that reads for a read request: its Read and its id.
    struct Reader {
        PI_Read read;
        uint32_t id;
    };
    typedef std::vector<Reader, zo::FaultAllocator<Reader>> ReaderList;
    // Fills readers with the loaded plugins that support read and whose masks match
    // key and flags, in table order; taken under the lock, so the caller may call
    // them after it. False, with readers empty, when the list could not be allocated.
    bool Readers(uint32_t key, uint32_t flags, ReaderList& readers) EXCLUDES(m_pluginsLock);

    // The dispatch thread, at the start of a drain: the loaded plugins that have
    // Write or IOCTL, in table order, made anew from the records as they are now.
    // Never allocates: membership keeps room for every record. Valid until the next
    // call or membership change.
    const ReceiverList& Receivers() NO_THREAD_SAFETY_ANALYSIS;

    // Without the lock: only while membership stands still (see above).
    size_t Size() const NO_THREAD_SAFETY_ANALYSIS { return m_plugins.size(); }
    bool Empty() const NO_THREAD_SAFETY_ANALYSIS { return m_plugins.empty(); }
    PLUGININFO& operator[](size_t index) NO_THREAD_SAFETY_ANALYSIS { return m_plugins[index]; }
    const PLUGININFO& operator[](size_t index) const NO_THREAD_SAFETY_ANALYSIS { return m_plugins[index]; }
    std::vector<PLUGININFO>::iterator begin() NO_THREAD_SAFETY_ANALYSIS { return m_plugins.begin(); }
    std::vector<PLUGININFO>::iterator end() NO_THREAD_SAFETY_ANALYSIS { return m_plugins.end(); }
    std::vector<PLUGININFO>::const_iterator begin() const NO_THREAD_SAFETY_ANALYSIS { return m_plugins.begin(); }
    std::vector<PLUGININFO>::const_iterator end() const NO_THREAD_SAFETY_ANALYSIS { return m_plugins.end(); }

private:
    pt::mutex m_pluginsLock;
    std::vector<PLUGININFO> m_plugins GUARDED_BY(m_pluginsLock);
    // The dispatch thread's; its room grows with membership.
    ReceiverList m_receivers GUARDED_BY(m_pluginsLock);
};
