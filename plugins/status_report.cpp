// Opening the plugins and the status report.
#include "plugins/status_report.h"

#include <errno.h>
#include <string.h>

#include <tinyxml.h>
#include <wx/log.h>

#include "base/xml_file.h"
#include "plugins/plugin_table.h"
#include "plugins/quarantine.h"
#include "plugins/records.h"
#include "plugins/stop_watchdog.h"

namespace {

// The report's "OpenCode" for a library that did not load.
const int kNotLoadedCode = 79;

// The report's file, in the working directory (the executable's).
const char kReportName[] = "plugins.xml";

// Numbers in the report are signed 32-bit: ids with the top bit set read negative,
// times keep their low 32 bits.
int Signed32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

namespace zo {
namespace core {

TiXmlElement* AddModuleDetails(TiXmlElement* parent, int id, const std::string& name, const std::string& version)
{
    TiXmlElement* module = new TiXmlElement("Module");
    module->SetAttribute("ID", id);
    module->SetAttribute("Name", name);
    module->SetAttribute("Version", version);
    parent->LinkEndChild(module);
    return module;
}

TiXmlElement* AddPluginDetails(TiXmlElement* parent, int id, const std::string& fileName, int opened, int openCode)
{
    TiXmlElement* plugin = new TiXmlElement("Plugin");
    plugin->SetAttribute("ID", id);
    plugin->SetAttribute("Filename", fileName);
    plugin->SetAttribute("Opened", opened);
    plugin->SetAttribute("OpenCode", openCode);
    parent->LinkEndChild(plugin);
    return plugin;
}

}  // namespace core
}  // namespace zo

int CPluginOpener::Open()
{
    for (size_t i = 0; i < m_plugins.Size(); ++i) {
        PLUGININFO& plugin = m_plugins[i];
        if (!plugin.library || !plugin.Open)
            continue;
        _OpenParmsIn in = zo::NewRecord<_OpenParmsIn>();
        _OpenParmsOut out = zo::NewRecord<_OpenParmsOut>();
        const int64_t start = zo::NowMs();
        m_startWatchdog.EnterCall(plugin.fileName, "Open");
        const int result = plugin.Open(&in, &out);
        m_startWatchdog.LeaveCall();
        plugin.openTime = zo::NowMs() - start;
        plugin.openCode = result;
    }

    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("zoDVR");
    root->SetAttribute("Delta", 0);
    document.LinkEndChild(root);
    TiXmlElement* modules = new TiXmlElement("Modules");
    root->LinkEndChild(modules);
    TiXmlElement* core = zo::core::AddModuleDetails(modules, Signed32(CORE_ID), "Core", m_version);
    zo::core::AddPluginDetails(core, Signed32(CORE_ID), m_exePath.GetFullName().utf8_string(), 1, 0);
    for (const PLUGININFO& plugin : m_plugins) {
        TiXmlElement* element =
            zo::core::AddPluginDetails(core, Signed32(plugin.loadParms.id), plugin.fileName, 1, plugin.openCode);
        element->SetAttribute("LoadTime", Signed32(plugin.loadTime));
        element->SetAttribute("OpenTime", Signed32(plugin.openTime));
    }
    // A quarantined plugin is not loaded either; the log tells why.
    std::vector<std::string> notLoaded = m_failedPlugins;
    notLoaded.insert(notLoaded.end(), m_quarantine.Quarantined().begin(), m_quarantine.Quarantined().end());
    int n = 0;
    for (const std::string& name : notLoaded) {
        ++n;
        zo::core::AddModuleDetails(modules, n, name, "not loaded");
        zo::core::AddPluginDetails(core, n, name, 1, kNotLoadedCode);
    }

    // An unwritable report is not worth stopping for: the operator is told, and the
    // plugins still get it.
    if (!zo::SaveXmlFile(document, kReportName)) {
        const int error = errno;
        wxLogSysError(error, "Could not write %s", kReportName);
    }
    m_broadcast(document, CORE_REPORT_FLAGS);
    return 1;
}
