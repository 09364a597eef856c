// The signal wait of the daemon and of the supervised mode.
#include "app/stop_signals.h"

#include <errno.h>
#include <pthread.h>
#include <sys/select.h>
#include <time.h>

#include <libdaemon/dsignal.h>

#include <wx/log.h>

namespace {

bool EndsService(int sig) { return sig == SIGINT || sig == SIGQUIT || sig == SIGTERM; }

}  // namespace

bool CStopSignals::Install()
{
    // The trailing 0 ends libdaemon's variable argument list.
    if (daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, 0) == 0) {
        m_pipe = true;
        return true;
    }
    wxLogSysError("Could not register signal handlers");
    sigemptyset(&m_blocked);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(&m_blocked, sig);
    pthread_sigmask(SIG_BLOCK, &m_blocked, nullptr);
    return false;
}

// Install must run first: it picks the branch, and m_blocked holds no usable set until its
// fallback has filled it.
void CStopSignals::Wait(const std::function<long()>& pollMs) { m_pipe ? WaitOnPipe(pollMs) : WaitBlocked(pollMs); }

// Undoes only libdaemon's side; signals that Install's fallback blocked stay blocked in this
// thread.
void CStopSignals::Release() { daemon_signal_done(); }

void CStopSignals::WaitOnPipe(const std::function<long()>& pollMs)
{
    const int fd = daemon_signal_fd();
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    for (;;) {
        // select() overwrites the set it is given, so each round starts from a fresh copy.
        fd_set ready = fds;
        const long ms = pollMs();
        // Milliseconds become microseconds: kLogFlushMs, 250, gives 250000.
        timeval poll = {0, ms * 1000};
        const int n = select(FD_SETSIZE, &ready, nullptr, nullptr, &poll);
        wxLog::FlushActive();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            wxLogSysError("select() failed.");
            return;
        }
        // A timeout is the routine wake: the log has been flushed, and pollMs is asked again.
        if (n == 0)
            continue;
        // Takes one signal a round; another still in the pipe makes the next select() return at
        // once.
        const int sig = daemon_signal_next();
        if (sig <= 0) {
            wxLogSysError("daemon_signal_next() failed.");
            return;
        }
        if (EndsService(sig)) {
            wxLogMessage("Received signal %i, Exiting...", sig);
            return;
        }
        wxLogWarning("Received signal %i but did nothing with it.", sig);
    }
}

void CStopSignals::WaitBlocked(const std::function<long()>& pollMs)
{
    for (;;) {
        const long ms = pollMs();
        // pollMs must stay within 0 to 999 here: 250 gives 250000000 nanoseconds, but 1000 would
        // fill tv_nsec with a full second, which sigtimedwait() rejects as invalid.
        const timespec poll = {0, ms * 1000 * 1000};
        const int sig = sigtimedwait(&m_blocked, nullptr, &poll);
        wxLog::FlushActive();
        if (sig > 0) {
            if (EndsService(sig)) {
                wxLogMessage("Received signal %i, Exiting...", sig);
                return;
            }
            // SIGHUP, for instance, ends up here, and the wait goes on.
            wxLogWarning("Received signal %i but did nothing with it.", sig);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        wxLogSysError("sigtimedwait() failed.");
        return;
    }
}
