#include "app/service_mode.h"

#include <string.h>

#include <string>

#include <systemd/sd-daemon.h>

#include <wx/intl.h>
#include <wx/log.h>

#include "app/log_lines.h"
#include "app/stop_signals.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "core/version.h"

namespace zo {
namespace {

// Tells the service manager named by NOTIFY_SOCKET; without one nothing is sent.
void Notify(const std::string& state)
{
    const int r = sd_notify(0, state.c_str());
    if (r < 0)
        wxLogWarning("Could not notify the service manager (%s).", strerror(-r));
}

// What the service manager shows as the service's status once it is ready.
std::string LoadedStatus(const dvrcore& core)
{
    const size_t loaded = core.LoadedPlugins();
    std::string status = std::to_string(loaded) + (loaded == 1 ? " plugin loaded" : " plugins loaded");
    if (core.FailedPlugins() != 0)
        status += ", " + std::to_string(core.FailedPlugins()) + " failed to load";
    if (!core.Quarantine().Quarantined().empty())
        status += ", " + std::to_string(core.Quarantine().Quarantined().size()) + " quarantined";
    return status;
}

}  // namespace

int RunService(dvrcore& core)
{
    wxLogLines* const lines = new wxLogLines;
    delete wxLog::SetActiveTarget(lines);
    if (lines->Priorities())
        crash::UseJournalPriority();
    // Before the core starts, as in the daemon: every thread inherits the signal mask.
    CStopSignals signals;
    signals.Install();
    if (!core.Start()) {
        wxLogError(_("Core did not start."));
        signals.Release();
        return 1;
    }
    wxLogMessage("Successfully started version %s", GetVersion());
    Notify("READY=1\nSTATUS=" + LoadedStatus(core));
    signals.Wait([] { return kLogFlushMs; });

    Notify("STOPPING=1\nSTATUS=Stopping");
    core.Stop();
    core.Quarantine().CleanStop();
    signals.Release();
    // Records that other threads logged wait in the framework's queue for the main
    // thread; they go out before the last word.
    wxLog::FlushActive();
    wxLogMessage("Done");
    return 0;
}

}  // namespace zo
