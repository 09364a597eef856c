// Closing and unloading the plugins.
#include "plugins/shutdown.h"

#include <string.h>

#include <wx/log.h>

#include "plugins/library.h"
#include "plugins/plugin_table.h"
#include "plugins/records.h"
#include "plugins/stop_watchdog.h"

// Mask 5 is paired with route bit 0x0020.
static const int kClosingOrderMask = 5;

bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b)
{
    return a.loadParms.routeMasks[kClosingOrderMask] > b.loadParms.routeMasks[kClosingOrderMask];
}

int CPluginCloser::Close()
{
    // Stable, so plugins of equal mask close in table order however many there are.
    m_plugins.SortForClosing(compare_watchdogServices);

    for (size_t i = 0; i < m_plugins.Size(); ++i) {
        PLUGININFO& plugin = m_plugins[i];
        if (!plugin.library)
            continue;
        // The threads are not touched: the plugin ends them at its Close.
        plugin.readerThread = nullptr;
        plugin.writerThread = nullptr;
        if (!plugin.Close)
            continue;
        _CloseParmsIn in = zo::NewRecord<_CloseParmsIn>();
        _CloseParmsOut out = zo::NewRecord<_CloseParmsOut>();
        m_stopWatchdog.EnterCall(plugin.fileName, "Close");
        plugin.Close(&in, &out);
        m_stopWatchdog.LeaveCall();
    }
    return 1;
}

int CPluginCloser::Unload()
{
    for (size_t i = 0; i < m_plugins.Size(); ++i) {
        PLUGININFO& plugin = m_plugins[i];
        if (!plugin.library)
            continue;
        plugin.workerThread = nullptr;
        if (plugin.Unload) {
            _UnloadParmsIn in = zo::NewRecord<_UnloadParmsIn>();
            _UnloadParmsOut out = zo::NewRecord<_UnloadParmsOut>();
            m_stopWatchdog.EnterCall(plugin.fileName, "Unload");
            plugin.Unload(&in, &out);
            m_stopWatchdog.LeaveCall();
        }
        // Nothing will release what the plugin still keeps once its code is gone.
        m_hooks.dropOwner(plugin.loadParms.id);
        // Plugins still loaded may send read requests: the walk must no longer find
        // this one once its code is gone.
        const PLUGININFO closed = m_plugins.Vacate(i);
        // A worker or read thread whose call returned at Close may still be on its
        // way out of the plugin's code; releasing the library under it would crash.
        const void* const calls[] = {reinterpret_cast<const void*>(closed.Read),
                                     reinterpret_cast<const void*>(closed.Write),
                                     reinterpret_cast<const void*>(closed.IOCTL)};
        if (m_hooks.waitUntilIdle(calls, 3, m_leaveCodeTimeoutMs)) {
            zo::ReleaseLibrary(closed.library);
            // A thread the plugin left running may call back from code that stays.
            if (zo::StillMapped(reinterpret_cast<const void*>(closed.Load)))
                m_librariesRemain = true;
        } else {
            wxLogWarning("plugin %s did not end its calls at Close; its library stays loaded",
                         zo::FileNameText(closed.fileName));
            zo::DetachLibrary(closed.library);
            m_librariesRemain = true;
        }
    }
    m_plugins.Clear();
    return 1;
}
