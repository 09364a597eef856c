// How the service's background modes learn of their signals: SIGINT, SIGTERM and
// SIGQUIT end the service; SIGHUP, SIGUSR1 and SIGUSR2 are only reported, so that
// they neither kill it nor leave its files behind.
#pragma once

#include <signal.h>

#include <functional>

// The framework keeps what threads other than the main one log until the main
// thread flushes it; the main thread's waits pass it on this often.
const long kLogFlushMs = 250;

// Through libdaemon's signal pipe, or, when that cannot be set up, by taking the
// signals synchronously. Either way they are the process's: libdaemon's handler
// takes them on whichever thread they reach, and blocked signals stay pending for
// the main thread.
class CStopSignals {
public:
    // False when libdaemon's pipe could not be set up; the error is logged and the
    // signals are then blocked, to be taken by Wait. Called on the main thread
    // before the core starts, so that every thread of the core and of the plugins
    // inherits the mask and none of them dies of the signal.
    bool Install();

    // Returns once a signal that ends the service arrived, or waiting failed, having
    // logged which. Meanwhile calls pollMs at every wake; it returns how many
    // milliseconds the next wait may last.
    void Wait(const std::function<long()>& pollMs);

    void Release();

private:
    void WaitOnPipe(const std::function<long()>& pollMs);
    void WaitBlocked(const std::function<long()>& pollMs);

    bool m_pipe = false;
    sigset_t m_blocked;
};
