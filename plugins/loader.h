// Discovery and loading of plugin libraries into the core's plugin table.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include "plugins/plugin_info.h"
#include "zodvr/plugin.h"

class CPluginTable;
class CQuarantine;
class CStopWatchdog;

class CPluginLoader {
public:
    // What loading asks of the rest of the core: a log line to the plugins, and a
    // worker thread for a plugin that wants one.
    struct Hooks {
        std::function<int(const wxString& text)> log;
        std::function<int(PLUGININFO& plugin)> provideWorker;
    };

    // Everything is the core's and outlives the object; core and callback go into
    // each plugin's Load record.
    CPluginLoader(void* core, PI_EventCallback callback, const wxFileName& exePath, CPluginTable& plugins,
                  std::vector<std::string>& failedPlugins, CQuarantine& quarantine, CStopWatchdog& startWatchdog,
                  Hooks hooks)
        : m_pCore(core), m_callback(callback), m_exePath(exePath), m_plugins(plugins),
          m_failedPlugins(failedPlugins), m_quarantine(quarantine), m_startWatchdog(startWatchdog),
          m_hooks(std::move(hooks))
    {
    }
    CPluginLoader(const CPluginLoader&) = delete;
    CPluginLoader& operator=(const CPluginLoader&) = delete;

    // Main thread, at the start: loads every library of the plugin directories in
    // their order into the table; true when the table holds any.
    bool Load();

private:
    void* const m_pCore;
    const PI_EventCallback m_callback;
    const wxFileName& m_exePath;
    CPluginTable& m_plugins;
    std::vector<std::string>& m_failedPlugins;
    CQuarantine& m_quarantine;
    CStopWatchdog& m_startWatchdog;
    const Hooks m_hooks;
};
