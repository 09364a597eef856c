// Membership changes and the locked walk of the plugin table.
#include "plugins/plugin_table.h"

#include <string.h>

#include <algorithm>

void CPluginTable::Insert(size_t index, const PLUGININFO& plugin)
{
    pthread_mutex_lock(&m_pluginsLock);
    // Receivers() lists at most one entry per plugin, so reserving for the new size here lets it
    // refill the list later without allocating.
    m_receivers.reserve(m_plugins.size() + 1);
    m_plugins.insert(m_plugins.begin() + index, plugin);
    pthread_mutex_unlock(&m_pluginsLock);
}

void CPluginTable::Append(const PLUGININFO& plugin)
{
    pthread_mutex_lock(&m_pluginsLock);
    m_receivers.reserve(m_plugins.size() + 1);
    m_plugins.push_back(plugin);
    pthread_mutex_unlock(&m_pluginsLock);
}

void CPluginTable::Erase(size_t index)
{
    pthread_mutex_lock(&m_pluginsLock);
    // index must be below the current size; later plugins move down by one.
    m_plugins.erase(m_plugins.begin() + index);
    pthread_mutex_unlock(&m_pluginsLock);
}

void CPluginTable::Clear()
{
    pthread_mutex_lock(&m_pluginsLock);
    // Drops the records only; the libraries they point to are not unloaded here.
    m_plugins.clear();
    pthread_mutex_unlock(&m_pluginsLock);
}

void CPluginTable::SortForClosing(bool (*before)(const PLUGININFO&, const PLUGININFO&))
{
    pthread_mutex_lock(&m_pluginsLock);
    // Stable, so plugins that before ranks as equal keep their table order.
    std::stable_sort(m_plugins.begin(), m_plugins.end(), before);
    pthread_mutex_unlock(&m_pluginsLock);
}

PLUGININFO CPluginTable::Vacate(size_t index)
{
    pthread_mutex_lock(&m_pluginsLock);
    const PLUGININFO plugin = m_plugins[index];
    // An empty record takes the place instead of an erase, so the indices of the other plugins
    // stay valid. The walks below skip it for its null library, and the returned copy now holds
    // the only table reference to the library.
    m_plugins[index] = PLUGININFO();
    pthread_mutex_unlock(&m_pluginsLock);
    return plugin;
}

// Takes no lock itself. The list is refilled on every call, and its fileName pointers lead into
// the table, so it must not be used after the table changes.
const CPluginTable::ReceiverList& CPluginTable::Receivers()
{
    m_receivers.clear();
    for (const PLUGININFO& plugin : m_plugins) {
        // A plugin that does not declare supportsWrite is still listed when it exports IOCTL, but
        // with a null write.
        PI_Write write = plugin.loadParms.supportsWrite ? plugin.Write : nullptr;
        if (!plugin.library || (!write && !plugin.IOCTL))
            continue;
        Receiver r;
        r.write = write;
        r.ioctl = plugin.IOCTL;
        r.fileName = &plugin.fileName;
        r.id = plugin.loadParms.id;
        memcpy(r.routeMasks, plugin.loadParms.routeMasks, sizeof r.routeMasks);
        m_receivers.push_back(r);
    }
    return m_receivers;
}

// Appends the matching Read entry points and ids by value, so the caller can go through them after
// the lock is released.
bool CPluginTable::Readers(uint32_t key, uint32_t flags, ReaderList& readers)
{
    bool listed = true;
    pthread_mutex_lock(&m_pluginsLock);
    try {
        for (const PLUGININFO& plugin : m_plugins) {
            if (plugin.library && plugin.loadParms.supportsRead && plugin.Read &&
                EventMatches(key, flags, plugin.loadParms.routeMasks))
                readers.push_back({plugin.Read, plugin.loadParms.id});
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory is caught here so that the unlock below is still reached; the
        // caller gets false and an empty list, not a partial one.
        readers.clear();
        listed = false;
    }
    pthread_mutex_unlock(&m_pluginsLock);
    return listed;
}
