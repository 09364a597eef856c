/*
 * Loads real plugin libraries through an idle core that dispatches nothing, with the log captured
 * for the object's life. The core is reached by reference through the idle member, which is
 * declared first and so outlives the capture.
 */
#include "support/plugin_host.h"

namespace zotest {

LogCapture::LogCapture() : m_previous(wxLog::SetActiveTarget(this)) {}

LogCapture::~LogCapture() { wxLog::SetActiveTarget(m_previous); }

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    m_messages.push_back({level, msg.utf8_string()});
}

PluginHost::PluginHost(bool makeDirectories)
    : core(idle.core), plugins(idle.dir / "plugins"), protectedPlugins(idle.dir / "protected-plugins")
{
    if (makeDirectories) {
        MakeDir(plugins);
        MakeDir(protectedPlugins);
    }
}

PluginHost::~PluginHost()
{
    // Closing comes before unloading, and both run in the destructor body, while the log capture
    // and the directories still exist.
    core.CleanupPlugins();
    core.UnloadPlugins();
}

std::vector<std::string> PluginHost::TableNames() const
{
    std::vector<std::string> names;
    for (const PLUGININFO& p : core.m_plugins)
        names.push_back(p.fileName);
    return names;
}

PLUGININFO* PluginHost::Find(const std::string& fileName)
{
    // The result points into the core's table, so a test changes the core's own record through it,
    // and must not keep it past an unload.
    for (PLUGININFO& p : core.m_plugins)
        if (p.fileName == fileName)
            return &p;
    return nullptr;
}

}  // namespace zotest
