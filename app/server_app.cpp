// The service process: command line, single-instance guard, the executable's own
// location, and the foreground, daemon and supervised run modes around the one core.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/snglinst.h>
#include <wx/utils.h>

#include "app/lock_folder.h"
#include "app/log_syslog.h"
#include "app/real_executable.h"
#include "app/service_mode.h"
#include "app/stop_signals.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "core/stat_segment.h"
#include "core/version.h"
#include "plugins/crash_records.h"
#include "plugins/library.h"

// The one core object, owned here; g_pDVRCore points at the same object for the callback.
dvrcore* g_Service = nullptr;

namespace {

// The parser takes "--debug" as the long name; "-debug" reaches it as a short name
// of its own, kept out of the usage text.
const wxCmdLineEntryDesc cmdlineDesc[] = {
    {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, "debug", nullptr, "do not daemonize", wxCMD_LINE_VAL_NONE, wxCMD_LINE_HIDDEN},
    {wxCMD_LINE_OPTION, nullptr, "stop-timeout",
     "seconds the stop may take before the service exits with status 70 (default 60, 0: no limit)",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_SWITCH, nullptr, "service",
     "run in the foreground under a service manager: no standard input, log to standard error, notify systemd",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "start-timeout",
     "seconds the plugins' constructors, Load and Open calls may take before the service exits with status 70 "
     "(default 0: no limit)",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_OPTION, nullptr, "quarantine",
     "skip a plugin blamed by this many crash records since the last clean stop (default 0: never)",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_OPTION, nullptr, "forgive", "remove the crash records of this plugin file and exit",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "forgive-all", "remove every crash record and exit", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "gather",
     "microseconds the dispatch thread gathers arriving events before it takes them as one batch, so that a send "
     "makes no system call; each event may wait that long more (default 0: off)",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_SWITCH, nullptr, "counters",
     "publish live counters for zodvr-stat in a segment on tmpfs (the unit's RuntimeDirectory, else /dev/shm)",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "version", "print the version and exit", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
};

// Environment variables, "." and "..", "~", made absolute, long form, shortcuts;
// letter case unchanged.
const int kNormalizeAll = wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE |
                          wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT;

const char kIdent[] = "zodvrserver";
const char kLockName[] = "zoServer";

// The framework's instance lock is a file in HOME that names its process, locked
// with fcntl, which a forked process does not inherit; the parent removes the file
// when it ends. So the daemon takes the lock anew once the parent is gone, trying
// for as long as the parent may still wait for the daemon's code.
const std::chrono::seconds kRetakeDeadline(60);
// The parent ends right after the daemon's code; another start could take the lock
// in the moment between, so the daemon tries again soon.
const long kRetakePollMs = 10;

// Never destroyed: the daemon's copy of the parent's instance lock. Its release
// would remove whatever file then stands at the lock's path, the daemon's own lock
// or another instance's, so it stays as it is, and reachable, for the daemon's
// life; volatile, as nothing reads it.
wxSingleInstanceChecker* volatile g_parentsLock = nullptr;

// The daemon's claim on the instance lock while its parent still holds it.
class CLockRetake {
public:
    explicit CLockRetake(std::unique_ptr<wxSingleInstanceChecker>& lock)
        : m_lock(lock), m_deadline(std::chrono::steady_clock::now() + kRetakeDeadline)
    {
    }

    // Tries once more while the lock is still to be taken; true while it still is,
    // and the caller then comes back within kRetakePollMs.
    bool Pending()
    {
        if (m_settled)
            return false;
        if (Take()) {
            m_settled = true;
        } else if (std::chrono::steady_clock::now() >= m_deadline) {
            wxLogWarning("Could not take the single-instance lock \"%s\"; another instance may run beside this one.",
                         kLockName);
            m_settled = true;
        }
        return !m_settled;
    }

private:
    bool Take()
    {
        // The parent's file may vanish between the framework's checks; what the
        // framework says of that is no fault of the daemon. This silences the main
        // thread only: the core's threads keep their records.
        wxLogNull quiet;
        std::unique_ptr<wxSingleInstanceChecker> lock(new wxSingleInstanceChecker);
        // Held only when the lock file names this process: a failed creation also
        // reports no other instance. A file naming a process that died is stale,
        // and the framework replaces it.
        if (!lock->Create(kLockName, wxEmptyString) || lock->IsAnotherRunning())
            return false;
        m_lock = std::move(lock);
        return true;
    }

    std::unique_ptr<wxSingleInstanceChecker>& m_lock;
    const std::chrono::steady_clock::time_point m_deadline;
    bool m_settled = false;
};

// The lock on the executable's directory. The instance lock lives in HOME, so an
// instance started with another HOME would run beside this one on the same files;
// this lock keeps it out. An flock on the directory itself: no file is created, a
// read-only directory can be locked, and the lock belongs to the open file
// description, which the daemon shares across its fork, so it stays held when the
// parent closes its descriptor and ends. Not inherited across exec.
class CDirectoryLock {
public:
    CDirectoryLock() = default;
    CDirectoryLock(const CDirectoryLock&) = delete;
    CDirectoryLock& operator=(const CDirectoryLock&) = delete;
    // Closing, never unlocking: the daemon may hold the same lock.
    ~CDirectoryLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    // False when another instance holds the directory. A directory that cannot be
    // opened or locked keeps no instance from starting; that is only warned of.
    bool Take(const wxString& dir)
    {
        m_fd = open(dir.fn_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // libdaemon's fork puts /dev/null on descriptors 0 to 2, which a service
        // started with them closed hands out here; the daemon would lose the lock.
        if (m_fd >= 0 && m_fd <= STDERR_FILENO) {
            const int above = fcntl(m_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(m_fd);
            m_fd = above;
        }
        if (m_fd >= 0 && flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (m_fd >= 0 && errno == EWOULDBLOCK)
            return false;
        wxLogWarning("Could not lock the directory \"%s\" (%s); another instance may run in it.", dir,
                     strerror(errno));
        return true;
    }

private:
    int m_fd = -1;
};

// At the start's deadline: a record that blames the plugin whose call holds the
// start up, then beforeExit, then the exit with the status of a stop given up.
void SetStartDeadlineHandler(std::function<void()> beforeExit)
{
    g_Service->StartWatchdog().SetDeadlineHandler([beforeExit] {
        const std::string plugin = g_Service->StartWatchdog().CallingPlugin();
        if (!plugin.empty() && !zo::crash::RecordStartDeadline(plugin))
            wxLogError("Could not write the crash record of plugin %s.", zo::FileNameText(plugin));
        beforeExit();
        CStopWatchdog::ExitAtDeadline();
    });
}

}  // namespace

class zoServerApp : public wxAppConsole {
public:
    zoServerApp();

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

private:
    int RunForeground();
    int RunVersion();
    int RunForgive();
    int RunDaemon();
    void Serve();
    wxString ExeDirectory() const;
    void SetWorkingDirectory() const;

    // The instance lock; in the daemon, the one it took itself once the parent was gone.
    std::unique_ptr<wxSingleInstanceChecker> m_instanceChecker;
    // Held from the start on; the daemon holds its parent's.
    CDirectoryLock m_directoryLock;
    wxFileName m_exeFileName;
    std::string m_recordsFolder;  // crash records, beside the executable
    bool m_bDebug;
    bool m_bService;  // supervised: --service
    bool m_bCounters;  // --counters
    bool m_bVersion;  // --version: nothing but the version is shown
    unsigned long m_stopTimeoutSec;  // the stop's deadline; 0: none
    unsigned long m_startTimeoutSec;  // the start's deadline; 0: none
    unsigned long m_quarantineAfter;  // crash records that quarantine a plugin; 0: never
    unsigned long m_gatherUs;         // --gather: the dispatch thread's gathering; 0: off
    bool m_bForgive;                  // --forgive or --forgive-all: nothing but that is done
    wxString m_forgiven;              // the plugin file to forgive; empty: every one

    wxDECLARE_ABSTRACT_CLASS(zoServerApp);
};

wxIMPLEMENT_ABSTRACT_CLASS(zoServerApp, wxEvtHandler);
wxIMPLEMENT_APP_NO_MAIN(zoServerApp);

// The instance lock is taken once the command line is parsed: a version query
// neither touches HOME nor meets a running instance.
zoServerApp::zoServerApp()
    : m_instanceChecker(new wxSingleInstanceChecker),
      m_bDebug(false),
      m_bService(false),
      m_bCounters(false),
      m_bVersion(false),
      m_stopTimeoutSec(CStopWatchdog::kDefaultDeadlineSec),
      m_startTimeoutSec(0),
      m_quarantineAfter(0),
      m_gatherUs(0),
      m_bForgive(false)
{
}

void zoServerApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    parser.SetDesc(cmdlineDesc);
}

static void LogAlreadyRunning() { wxLogError(_("zoServer is already running.  Stop zoServer first.")); }

bool zoServerApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    if (!wxAppConsole::OnCmdLineParsed(parser))
        return false;
    m_bDebug = parser.Found("d") || parser.Found("debug");
    m_bService = parser.Found("service");
    m_bCounters = parser.Found("counters");
    m_bVersion = parser.Found("version");
    if (m_bVersion)
        return true;
    // Records may be forgiven while an instance runs: nothing else is touched.
    m_bForgive = parser.Found("forgive", &m_forgiven) || parser.Found("forgive-all");
    if (m_bForgive)
        return true;
    if (m_bDebug && m_bService) {
        wxLogError("The switches --debug and --service exclude each other.");
        return false;
    }
    long stopTimeout = 0;
    if (parser.Found("stop-timeout", &stopTimeout)) {
        if (stopTimeout < 0) {
            wxLogError("The stop timeout must be 0 or more seconds, not %ld.", stopTimeout);
            return false;
        }
        m_stopTimeoutSec = static_cast<unsigned long>(stopTimeout);
    }
    for (auto option : {std::make_pair("start-timeout", &m_startTimeoutSec),
                        std::make_pair("quarantine", &m_quarantineAfter), std::make_pair("gather", &m_gatherUs)}) {
        long value = 0;
        if (!parser.Found(option.first, &value))
            continue;
        if (value < 0) {
            wxLogError("The value of --%s must be 0 or more, not %ld.", option.first, value);
            return false;
        }
        *option.second = static_cast<unsigned long>(value);
    }
    // The result is not examined: a lock that cannot be created keeps no instance out.
    // A folder at fault is told in its own words; the framework's message would name
    // a failed lookup of the file it could not make.
    const wxString lockDir = wxGetHomeDir();
    const wxString fault = zo::LockFolderFault(lockDir);
    if (fault.empty()) {
        m_instanceChecker->Create(kLockName, wxEmptyString);
    } else {
        const wxString file = lockDir + (lockDir.EndsWith("/") ? "" : "/") + kLockName;
        wxLogError("Failed to create the lock file '%s' in HOME: '%s' %s.", file, lockDir, fault);
        wxLogNull quiet;
        m_instanceChecker->Create(kLockName, wxEmptyString);
    }
    if (m_instanceChecker->IsAnotherRunning()) {
        LogAlreadyRunning();
        return false;
    }
    return true;
}

bool zoServerApp::OnInit()
{
    if (!wxAppConsole::OnInit())
        return false;
    if (m_bVersion)
        return true;

    const wxString name = argv[0];
    m_exeFileName.Assign(name, wxPATH_NATIVE);
    // Only a bare name was found through PATH; a relative name with a directory
    // was found from the current directory, where normalising puts it.
    if (!wxIsAbsolutePath(m_exeFileName.GetFullPath()) && m_exeFileName.GetDirCount() == 0) {
        wxPathList path;
        path.AddEnvList("PATH");
        const wxString found = path.FindAbsoluteValidPath(name);
        if (!found.empty())
            m_exeFileName.Assign(found, wxPATH_NATIVE);
    }
    m_exeFileName.Normalize(kNormalizeAll, wxEmptyString, wxPATH_NATIVE);
    // Started through a link, the service's files are still those beside the program.
    m_exeFileName = zo::RealExecutable(m_exeFileName);
    if (m_bForgive)
        return true;
    // Taken as soon as the directory is known: before anything is written there.
    if (!m_directoryLock.Take(ExeDirectory())) {
        LogAlreadyRunning();
        return false;
    }

    // Every file the core names without a directory lives beside the executable.
    SetWorkingDirectory();
    g_Service = new dvrcore(m_exeFileName);
    g_Service->StopWatchdog().SetDeadline(m_stopTimeoutSec);
    g_Service->StartWatchdog().SetDeadline(m_startTimeoutSec);
    m_recordsFolder = zo::CrashRecordsFolder(std::string(ExeDirectory().fn_str()));
    g_Service->Quarantine().Configure(m_quarantineAfter, m_recordsFolder);
    g_Service->SetGather(std::chrono::microseconds(m_gatherUs));
    if (m_bCounters)
        g_Service->SetStatPath(zo::stat::SegmentFolder(getenv("RUNTIME_DIRECTORY")) + "/" +
                               zo::stat::SegmentName(std::string(ExeDirectory().fn_str())));
    // The daemon installs it anew once it has its own process id and log.
    zo::crash::InstallCrashHandler({m_recordsFolder, "", "", &g_Service->StopWatchdog()});
    SetStartDeadlineHandler([] {});
    return true;
}

wxString zoServerApp::ExeDirectory() const { return m_exeFileName.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE); }

void zoServerApp::SetWorkingDirectory() const { wxSetWorkingDirectory(ExeDirectory()); }

int zoServerApp::OnRun()
{
    if (m_bVersion)
        return RunVersion();
    if (m_bForgive)
        return RunForgive();
    if (m_bService)
        return zo::RunService(*g_Service);
    return m_bDebug ? RunForeground() : RunDaemon();
}

int zoServerApp::OnExit()
{
    // A plugin's code that stays mapped may still call back: the core then stays,
    // reachable through g_pDVRCore, until the process ends.
    if (g_Service && !g_Service->LibrariesRemain())
        delete g_Service;
    g_Service = nullptr;
    return wxAppConsole::OnExit();
}

// Console texts go out at once: the caller may be waiting for them on a pipe.
static void Say(const char* text)
{
    fputs(text, stdout);
    fflush(stdout);
}

// Reads one character of standard input (end of input ends the wait too), showing
// meanwhile what the core's and the plugins' threads logged.
static void WaitForKey()
{
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    for (;;) {
        const int n = poll(&in, 1, kLogFlushMs);
        wxLog::FlushActive();
        if (n > 0 || (n < 0 && errno != EINTR))
            break;
    }
    getchar();
}

int zoServerApp::RunForeground()
{
    // The framework creates its default target on the main thread when first asked;
    // until one exists, what other threads log is dropped, not kept.
    wxLog::GetActiveTarget();
    Say("starting the core...\n");
    if (!g_Service->Start()) {
        wxLogError(_("Core did not start."));
        return 1;
    }
    Say("\npress any key to stop the core\n\n");
    WaitForKey();
    Say("\nstopping the core...\n\n");
    g_Service->Stop();
    g_Service->Quarantine().CleanStop();
    return 0;
}

int zoServerApp::RunVersion()
{
    printf("%s %s\n", kIdent, zo::GetVersion());
    return fflush(stdout) == 0 ? 0 : 1;
}

int zoServerApp::RunForgive()
{
    const std::string folder = zo::CrashRecordsFolder(std::string(ExeDirectory().fn_str()));
    const std::string file(m_forgiven.fn_str());
    const std::vector<zo::CCrashRecord> forgiven = CQuarantine::Forgive(folder, file);
    const std::string whose = file.empty() ? "any plugin" : "plugin " + file;
    if (forgiven.empty())
        printf("No crash records of %s in %s.\n", whose.c_str(), folder.c_str());
    for (const zo::CCrashRecord& r : forgiven)
        printf("Removed %s: %s %s\n", r.file.c_str(), r.plugin.empty() ? "no plugin" : r.plugin.c_str(),
               zo::RecordText(r).c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}

int zoServerApp::RunDaemon()
{
    daemon_pid_file_ident = kIdent;
    // libdaemon's own diagnostics stay off the system log: its openlog would take
    // over the identity and options of the service's log target.
    daemon_log_use = DAEMON_LOG_STDERR;

    daemon_retval_init();
    const pid_t pid = daemon_fork();
    if (pid < 0) {
        const int error = errno;
        daemon_retval_done();
        return error;
    }
    if (pid > 0) {
        const int code = daemon_retval_wait(60);
        if (code < 0) {
            wxLogError(_("Timeout waiting for service to signal that it is running."));
            wxLogError(_("Please verify that the service is responding by connecting to it with a client."));
            return 255;
        }
        if (code > 0)
            wxLogError("Daemon returned %i", code);
        return code;
    }

    // The lock taken at construction is the parent's; the daemon takes its own
    // once it serves.
    g_parentsLock = m_instanceChecker.release();
    umask(022);
    SetWorkingDirectory();
    delete wxLog::SetActiveTarget(new wxLogSyslog(kIdent));
    Serve();
    return 0;
}

// The daemon's life after the fork: PID file, signals, the core's run, the stop.
void zoServerApp::Serve()
{
    // libdaemon creates the PID file only where none stands. Asking whether its
    // process runs removes a stale one, whose process is gone; one naming a live
    // process stays and fails the creation.
    daemon_pid_file_is_running();
    // Only the first code sent reaches the parent; later sends change nothing.
    const bool pidFile = daemon_pid_file_create() == 0;
    if (!pidFile) {
        wxLogSysError("Could not create PID file");
        daemon_retval_send(1);
    }
    // A stop that outlasts its deadline ends the process on the watchdog's thread.
    g_Service->StopWatchdog().SetDeadlineHandler([pidFile] {
        if (pidFile)
            daemon_pid_file_remove();
        CStopWatchdog::ExitAtDeadline();
    });
    // The parent still waits for the start's result: it ends with the same status.
    SetStartDeadlineHandler([pidFile] {
        if (pidFile)
            daemon_pid_file_remove();
        daemon_retval_send(EX_SOFTWARE);
    });
    // Standard error is gone: a crash is told to the system log.
    zo::crash::InstallCrashHandler(
        {m_recordsFolder, kIdent, pidFile ? daemon_pid_file_proc() : "", &g_Service->StopWatchdog()});
    CStopSignals signals;
    if (!signals.Install())
        daemon_retval_send(2);

    if (!g_Service->Start()) {
        wxLogSysError("Service routine did not start.");
        daemon_retval_send(3);
    } else {
        wxLogMessage("Successfully started version %s", zo::GetVersion());
        daemon_retval_send(0);
        CLockRetake lock(m_instanceChecker);
        signals.Wait([&lock] { return lock.Pending() ? kRetakePollMs : kLogFlushMs; });
    }

    g_Service->Stop();
    g_Service->Quarantine().CleanStop();
    daemon_retval_send(-1);
    signals.Release();
    // A PID file this daemon did not create belongs to another daemon.
    if (pidFile)
        daemon_pid_file_remove();
    // Records that other threads logged wait in the framework's queue for the main
    // thread; they go out before the last word.
    wxLog::FlushActive();
    wxLogMessage("Done");
}
