#include "core/crash_report.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "base/thread_note.h"
#include "core/crash_handler.h"

namespace zo {
namespace crash {
namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};

void Copy(char (&to)[kPathBytes], const std::string& from) { snprintf(to, sizeof to, "%s", from.c_str()); }

// A descriptor above the standard three, so that nothing that reopens them takes it.
int KeptDescriptor(int fd)
{
    if (fd < 0)
        return -1;
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return kept;
}

// A datagram socket connected to the system log, as the C library's syslog uses.
int SystemLogSocket()
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", "/dev/log");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return KeptDescriptor(fd);
}

// The folder a record makes when there is none. A link to a folder that is not
// there yet, as the package links the service's folder into its state directory,
// makes its target.
std::string FolderToMake(const std::string& folder)
{
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || stat(folder.c_str(), &st) == 0)
        return folder;
    char target[PATH_MAX];
    const ssize_t n = readlink(folder.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return folder;
    target[n] = 0;
    const std::string path = target;
    return path[0] == '/' ? path : folder.substr(0, folder.rfind('/') + 1) + path;
}

}  // namespace

void InstallCrashHandler(const CCrashOptions& options)
{
    CCrashSetup& s = g_crashSetup;
    s.pid = getpid();
    if (s.logFd >= 0)
        close(s.logFd);
    s.syslog = false;
    s.logFd = -1;
    if (!options.syslogIdent.empty()) {
        s.logFd = SystemLogSocket();
        s.syslog = s.logFd >= 0;
        snprintf(s.ident, sizeof s.ident, "%s", options.syslogIdent.c_str());
    }
    if (s.logFd < 0)
        s.logFd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);

    const time_t now = time(nullptr);
    tm local;
    s.utcOffset = localtime_r(&now, &local) ? local.tm_gmtoff : 0;

    // The folder is made by the first record: a service that never crashed adds
    // nothing beside its program.
    s.recordsFolder[0] = s.recordPath[0] = s.recordTemp[0] = 0;
    if (!options.recordsFolder.empty()) {
        const std::string pid = std::to_string(getpid());
        const std::string name = std::to_string(static_cast<long long>(now)) + "-" + pid + ".crash";
        Copy(s.recordsFolder, FolderToMake(options.recordsFolder));
        Copy(s.recordPath, options.recordsFolder + "/" + name);
        Copy(s.recordTemp, options.recordsFolder + "/." + pid + ".tmp");
    }
    Copy(s.pidFile, options.pidFile);
    s.watchdog = options.watchdog;
    if (s.probe[0] < 0 && pipe2(s.probe, O_CLOEXEC | O_NONBLOCK) != 0)
        s.probe[0] = s.probe[1] = -1;

    g_threadNote.role = "main thread";
    struct sigaction action = {};
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A fault inside the handler then ends the process at once by the default action.
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : kFatalSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0)
            continue;
        const bool ours = (old.sa_flags & SA_SIGINFO) && old.sa_sigaction == &OnFatalSignal;
        if (!ours && ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL))
            continue;
        sigaction(sig, &action, nullptr);
        if (sig == SIGSEGV)
            UseAltStacks();
    }
}

void UseJournalPriority() { snprintf(g_crashSetup.prefix, sizeof g_crashSetup.prefix, "<%d>", 2); }

bool RecordStartDeadline(const std::string& plugin)
{
    const CRecord record = {LibraryNamed(plugin.c_str()), plugin.c_str(), 0, "start deadline", "the main thread",
                            static_cast<int64_t>(time(nullptr))};
    return WriteRecord(record);
}

}  // namespace crash
}  // namespace zo
