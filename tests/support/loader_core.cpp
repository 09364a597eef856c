/*
 * Captures the framework's log and adds plugin directories to the test core, so that the core's
 * own loader can be run and its table inspected.
 */
#include "support/loader_core.h"

#include <dlfcn.h>

namespace zotest {

LogCapture::LogCapture() : m_previous(wxLog::SetActiveTarget(this)) {}

LogCapture::~LogCapture() { wxLog::SetActiveTarget(m_previous); }

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    m_messages.push_back({level, msg.utf8_string()});
}

bool IsMapped(const std::string& path)
{
    // RTLD_NOLOAD only finds a library already loaded, but a hit still takes a reference; dlclose
    // gives it back, so the check does not keep the library mapped.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

LoaderCore::LoaderCore(bool makeDirectories) : plugins(dir / "plugins"), protectedPlugins(dir / "protected-plugins")
{
    if (makeDirectories) {
        MakeDir(plugins);
        MakeDir(protectedPlugins);
    }
}

LoaderCore::~LoaderCore()
{
    // Dispatch ends first, so no queued event is delivered into a library being unloaded.
    StopDispatch();
    core.CleanupPlugins();
    core.UnloadPlugins();
}

std::vector<std::string> LoaderCore::TableNames()
{
    std::vector<std::string> names;
    for (const PLUGININFO& p : CCoreTestPeer(core).m_plugins)
        names.push_back(p.fileName);
    return names;
}

PLUGININFO* LoaderCore::Find(const std::string& fileName)
{
    for (PLUGININFO& p : CCoreTestPeer(core).m_plugins)
        if (p.fileName == fileName)
            return &p;
    return nullptr;
}

}  // namespace zotest
