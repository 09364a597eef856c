// The plugin table: the loaded plugins in their defined order.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/alloc_fault.h"
#include "plugins/plugin_info.h"
#include "zodvr/plugin.h"

// Membership changes only while the core starts and stops, under m_pluginsLock; the
// walk of a read request takes that lock too, since a plugin's thread may make one
// while loading still fills the table. Dispatch and the scheduler run only while
// membership stands still, so they index the table without the lock.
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

    CPluginTable() { pthread_mutex_init(&m_pluginsLock, nullptr); }
    ~CPluginTable() { pthread_mutex_destroy(&m_pluginsLock); }
    CPluginTable(const CPluginTable&) = delete;
    CPluginTable& operator=(const CPluginTable&) = delete;

    // Membership.
    void Insert(size_t index, const PLUGININFO& plugin);
    void Append(const PLUGININFO& plugin);
    void Erase(size_t index);
    void Clear();
    // Puts the table in closing order: stable, so plugins that compare equal keep
    // their table order.
    void SortForClosing(bool (*before)(const PLUGININFO&, const PLUGININFO&));
    // Takes the record at index out of the walk of read requests, leaving an empty
    // record in its place; answers the record as it was.
    PLUGININFO Vacate(size_t index);

    // A plugin that reads for a read request: its Read and its id.
    struct Reader {
        PI_Read read;
        uint32_t id;
    };
    typedef std::vector<Reader, zo::FaultAllocator<Reader>> ReaderList;
    // Fills readers with the loaded plugins that support read and whose masks match
    // key and flags, in table order; taken under the lock, so the caller may call
    // them after it. False, with readers empty, when the list could not be allocated.
    bool Readers(uint32_t key, uint32_t flags, ReaderList& readers);

    // The dispatch thread, at the start of a drain: the loaded plugins that have
    // Write or IOCTL, in table order, made anew from the records as they are now.
    // Never allocates: membership keeps room for every record. Valid until the next
    // call or membership change.
    const ReceiverList& Receivers();

    // Without the lock: only while membership stands still.
    size_t Size() const { return m_plugins.size(); }
    bool Empty() const { return m_plugins.empty(); }
    PLUGININFO& operator[](size_t index) { return m_plugins[index]; }
    const PLUGININFO& operator[](size_t index) const { return m_plugins[index]; }
    std::vector<PLUGININFO>::iterator begin() { return m_plugins.begin(); }
    std::vector<PLUGININFO>::iterator end() { return m_plugins.end(); }
    std::vector<PLUGININFO>::const_iterator begin() const { return m_plugins.begin(); }
    std::vector<PLUGININFO>::const_iterator end() const { return m_plugins.end(); }

private:
    pthread_mutex_t m_pluginsLock;    // guards membership of m_plugins (see above)
    std::vector<PLUGININFO> m_plugins;  // membership: m_pluginsLock
    // The dispatch thread's; its room grows with membership, under m_pluginsLock.
    ReceiverList m_receivers;
};
