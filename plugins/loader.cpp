// Discovery and loading of plugin libraries.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <wx/log.h>

#include "core/dvrcore.h"
#include "plugins/directory_scan.h"
#include "plugins/library.h"
#include "plugins/library_check.h"
#include "plugins/records.h"

namespace fs = boost::filesystem;

namespace {

// The id whose plugin is put ahead of every other in the table, and so opened first.
const uint32_t kFirstPluginId = 0x60000;
}  // namespace

bool dvrcore::LoadPlugins()
{
    const fs::path base(std::string(m_exePath.GetPath().fn_str()));
    std::vector<fs::path> others, named;
    zo::GetFiles(base / "plugins", ".so", others, named);
    zo::GetFiles(base / "protected-plugins", ".so", others, named);
    std::sort(others.begin(), others.end());
    std::vector<fs::path> order = named;
    order.insert(order.end(), others.begin(), others.end());

    // CORE_ID is held by the core itself: it tags the dispatch thread's reference
    // on every buffer, so a plugin under that id would lose its kept buffers.
    std::set<uint32_t> ids{CORE_ID};
    // A library runs with the rights of the service: as root, one that anybody but
    // root could have changed is refused.
    const bool strict = geteuid() == 0;
    for (const fs::path& path : order) {
        PLUGININFO plugin;
        plugin.fileName = path.filename().string();
        const wxString name = zo::FileNameText(plugin.fileName);
        // The dynamic loader maps what a file's headers claim, so a damaged file
        // would bring the service down: it is examined first.
        const zo::LibraryCheck check = zo::CheckLibrary(path, strict);
        if (check.Untrusted()) {
            wxLogWarning("plugin %s not loaded: %s", name, zo::FileNameText(zo::LibraryFaultText(check)));
            m_failedPlugins.push_back(plugin.fileName);
            continue;
        }
        if (!check.Loadable())
            wxLogWarning("plugin %s is not a loadable library: %s", name,
                         zo::FileNameText(zo::LibraryFaultText(check)));
        if (!check.Loadable() || !zo::LoadLibrary(path.string(), plugin)) {
            Log(wxString::Format("Failed to load plugin: %s (missing dependency)", name));
            m_failedPlugins.push_back(plugin.fileName);
            continue;
        }
        if (!plugin.Load) {
            zo::ReleaseLibrary(plugin.library);
            continue;
        }

        _LoadParmsIn in = zo::LoadRecord(this, &FlatPluginEvent);
        _LoadParmsOut& out = plugin.loadParms;
        out = zo::NewRecord<_LoadParmsOut>();
        const int64_t start = zo::NowMs();
        const int result = plugin.Load(&in, &out);
        plugin.loadTime = zo::NowMs() - start;

        if (result != 0 || out.error != 0) {
            wxLogError("plugin %s load returned %d error %d", name, result, static_cast<int>(out.error));
            zo::ReleaseLibrary(plugin.library);
            continue;
        }
        if (!ids.insert(out.id).second) {
            wxLogWarning("plugin %s ID 0x%08lX already loaded", name, static_cast<unsigned long>(out.id));
            zo::ReleaseLibrary(plugin.library);
            continue;
        }
        if (out.wantsWorker)
            ProvideWorkerThread(plugin);

        if (out.id == kFirstPluginId)
            m_plugins.Insert(0, plugin);
        else
            m_plugins.Append(plugin);
    }
    return !m_plugins.Empty();
}
