// Membership changes and the locked walk of the plugin table.
#include "plugins/plugin_table.h"

#include <string.h>

#include <algorithm>

#include "base/assert.h"

void CPluginTable::Insert(size_t index, const PLUGININFO& plugin)
{
    pt::lock_guard hold(m_pluginsLock);
    // Room is made before the record goes in: if reserve throws, the table is unchanged, and
    // Receivers never finds more records than it has room for.
    m_receivers.reserve(m_plugins.size() + 1);
    m_plugins.insert(m_plugins.begin() + index, plugin);
}

void CPluginTable::Append(const PLUGININFO& plugin)
{
    pt::lock_guard hold(m_pluginsLock);
    m_receivers.reserve(m_plugins.size() + 1);
    m_plugins.push_back(plugin);
}

// Drops the records only; the libraries must have been released or detached before, as
// CPluginCloser::Unload does.
void CPluginTable::Clear()
{
    pt::lock_guard hold(m_pluginsLock);
    m_plugins.clear();
}

void CPluginTable::SortForClosing(bool (*before)(const PLUGININFO&, const PLUGININFO&))
{
    pt::lock_guard hold(m_pluginsLock);
    std::stable_sort(m_plugins.begin(), m_plugins.end(), before);
}

PLUGININFO CPluginTable::Vacate(size_t index)
{
    pt::lock_guard hold(m_pluginsLock);
    const PLUGININFO plugin = m_plugins[index];
    // Overwritten rather than erased, so the other records keep their index and Unload's loop over
    // i skips none.
    m_plugins[index] = PLUGININFO();
    return plugin;
}

const CPluginTable::ReceiverList& CPluginTable::Receivers()
{
    // clear() keeps the capacity that Insert and Append reserved.
    m_receivers.clear();
    for (const PLUGININFO& plugin : m_plugins) {
        PI_Write write = plugin.loadParms.supportsWrite ? plugin.Write : nullptr;
        if (!plugin.library || (!write && !plugin.IOCTL))
            continue;
        Receiver r;
        r.write = write;
        r.ioctl = plugin.IOCTL;
        // Points into the table's own record, so moving or replacing that record leaves it stale.
        r.fileName = &plugin.fileName;
        r.id = plugin.loadParms.id;
        memcpy(r.routeMasks, plugin.loadParms.routeMasks, sizeof r.routeMasks);
        ZO_CHECK(m_receivers.size() < m_receivers.capacity());  // no allocation on the dispatch thread
        m_receivers.push_back(r);
    }
    return m_receivers;
}

bool CPluginTable::Readers(uint32_t key, uint32_t flags, ReaderList& readers)
{
    bool listed = true;
    pt::lock_guard hold(m_pluginsLock);
    try {
        for (const PLUGININFO& plugin : m_plugins) {
            if (plugin.library && plugin.loadParms.supportsRead && plugin.Read &&
                EventMatches(key, flags, plugin.loadParms.routeMasks))
                readers.push_back({plugin.Read, plugin.loadParms.id});
        }
    } catch (const std::bad_alloc&) {
        // The list may have been partly filled when memory ran out; it is emptied so that no
        // caller serves a request from only some of its readers.
        readers.clear();
        listed = false;
    }
    return listed;
}
