// Opening the plugins, and the plugin status document ("plugins.xml") that reports
// the start.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <wx/filename.h>

class CPluginTable;
class CQuarantine;
class CStopWatchdog;
class TiXmlDocument;
class TiXmlElement;

namespace zo {
namespace core {

// Appends <Module ID Name Version> to parent and returns it.
TiXmlElement* AddModuleDetails(TiXmlElement* parent, int id, const std::string& name,
                               const std::string& version);

// Appends <Plugin ID Filename Opened OpenCode> to parent and returns it; the caller
// adds LoadTime and OpenTime for a loaded plugin.
TiXmlElement* AddPluginDetails(TiXmlElement* parent, int id, const std::string& fileName, int opened,
                               int openCode);

}  // namespace core
}  // namespace zo

class CPluginOpener {
public:
    // How the report reaches the plugins.
    typedef std::function<void(const TiXmlDocument& document, unsigned long flags)> Broadcast;

    // Everything is the core's and outlives the object; version is the core's own
    // for the report.
    CPluginOpener(const wxFileName& exePath, std::string version, CPluginTable& plugins,
                  const std::vector<std::string>& failedPlugins, const CQuarantine& quarantine,
                  CStopWatchdog& startWatchdog, Broadcast broadcast)
        : m_exePath(exePath), m_version(std::move(version)), m_plugins(plugins), m_failedPlugins(failedPlugins),
          m_quarantine(quarantine), m_startWatchdog(startWatchdog), m_broadcast(std::move(broadcast))
    {
    }
    CPluginOpener(const CPluginOpener&) = delete;
    CPluginOpener& operator=(const CPluginOpener&) = delete;

    // Main thread, once loading is done: opens every loaded plugin in table order,
    // writes the report and sends it to the plugins. Answers 1.
    int Open();

private:
    const wxFileName& m_exePath;
    const std::string m_version;
    CPluginTable& m_plugins;
    const std::vector<std::string>& m_failedPlugins;
    const CQuarantine& m_quarantine;
    CStopWatchdog& m_startWatchdog;
    const Broadcast m_broadcast;
};
