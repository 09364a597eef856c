// Discovery and loading of plugin libraries.
#include "plugins/loader.h"

#include <unistd.h>

#include <string>

#include <boost/filesystem/path.hpp>
#include <wx/log.h>

#include "plugins/directory_scan.h"
#include "plugins/library.h"
#include "plugins/library_check.h"
#include "plugins/load_rules.h"
#include "plugins/plugin_table.h"
#include "plugins/quarantine.h"
#include "plugins/records.h"
#include "plugins/stop_watchdog.h"
#include "plugins/trust_rule.h"

namespace fs = boost::filesystem;

// Takes each library through quarantine, examination and opening, its own Load and the verdict on
// that. One stopped at any step is passed over and the loop goes on with the next. Only untrusted
// files and those that did not open reach m_failedPlugins; quarantined ones, those without Load
// and those the verdict refuses do not.
bool CPluginLoader::Load()
{
    const fs::path base(std::string(m_exePath.GetPath().fn_str()));
    zo::CLoadedIds ids;
    const zo::TrustRule trust = zo::ServiceTrust(geteuid(), base.string());
    for (const fs::path& path : zo::LoadOrder(base)) {
        PLUGININFO plugin;
        plugin.fileName = path.filename().string();
        const wxString name = zo::FileNameText(plugin.fileName);
        // Asked before OpenLibrary, since opening a library can already run its constructors.
        if (m_quarantine.Holds(path.string(), plugin.fileName)) {
            m_hooks.log(wxString::Format("Quarantined plugin: %s (crashed too often)", name));
            continue;
        }
        // The dynamic loader maps what a file's headers claim, so a damaged file
        // would bring the service down: it is examined first.
        m_startWatchdog.EnterCall(plugin.fileName, "the constructor");
        const zo::LibraryOpening opening = zo::OpenLibrary(path, trust, plugin);
        m_startWatchdog.LeaveCall();
        const wxString reason = zo::FileNameText(opening.reason);
        // An untrusted file is not Loadable() either, so this test must come first, or the file
        // would be reported as no loadable library.
        if (opening.check.Untrusted()) {
            wxLogWarning("plugin %s not loaded: %s", name, reason);
            m_failedPlugins.push_back(plugin.fileName);
            continue;
        }
        if (!opening.check.Loadable())
            wxLogWarning("plugin %s is not a loadable library: %s", name, reason);
        if (!opening.loaded) {
            // The verdict on a damaged file is told above; the dynamic loader's
            // reason only on request, and then at the damaged file's priority: both
            // leave the plugin out.
            if (opening.check.Loadable() && wxLog::GetVerbose())
                wxLogWarning("plugin %s did not load: %s", name, reason);
            m_hooks.log(wxString::Format("Failed to load plugin: %s (missing dependency)", name));
            m_failedPlugins.push_back(plugin.fileName);
            continue;
        }
        if (!plugin.Load) {
            wxLogVerbose("plugin %s skipped: %s", name, zo::kNoLoadText);
            // The record is local and never reaches the table, so nothing later would release this
            // library.
            zo::ReleaseLibrary(plugin.library);
            continue;
        }

        _LoadParmsIn in = zo::LoadRecord(m_pCore, m_callback);
        _LoadParmsOut& out = plugin.loadParms;
        // Zeroed before the call because Judge reads error and id from it: a Load that returns 0
        // and writes nothing claims id 0, and a second one like it is a duplicate.
        out = zo::NewRecord<_LoadParmsOut>();
        const int64_t start = zo::NowMs();
        m_startWatchdog.EnterCall(plugin.fileName, "Load");
        const int result = plugin.Load(&in, &out);
        m_startWatchdog.LeaveCall();
        plugin.loadTime = zo::NowMs() - start;

        const zo::LoadVerdict verdict = ids.Judge(result, out);
        if (verdict == zo::LoadVerdict::kFailed) {
            wxLogError("plugin %s %s", name, zo::LoadVerdictText(verdict, result, out));
            zo::ReleaseLibrary(plugin.library);
            continue;
        }
        if (verdict == zo::LoadVerdict::kDuplicateId) {
            wxLogWarning("plugin %s %s", name, zo::LoadVerdictText(verdict, result, out));
            zo::ReleaseLibrary(plugin.library);
            continue;
        }
        // Comes after the verdict, so a refused plugin gets no worker, and before the table copies
        // the record, so what the hook sets in it is kept.
        if (out.wantsWorker)
            m_hooks.provideWorker(plugin);

        // Ids are unique by now, so at most one plugin takes the front: A, B, then 0x60000 ends as
        // 0x60000, A, B.
        if (zo::GoesFirst(out.id))
            m_plugins.Insert(0, plugin);
        else
            m_plugins.Append(plugin);
    }
    return !m_plugins.Empty();
}
