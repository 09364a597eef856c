// Installs the crash report: the fatal-signal handler (core/crash_handler.cpp)
// and everything it needs, fixed beforehand so that nothing is looked up, opened
// or allocated once a thread has crashed.
#pragma once

#include <string>

class CStopWatchdog;

namespace zo {
namespace crash {

struct CCrashOptions {
    std::string recordsFolder;      // where crash records go, created if missing; "": none
    std::string syslogIdent;        // not empty: the line goes to the system log, else to standard error
    std::string pidFile;            // removed at a crash; "": none
    const CStopWatchdog* watchdog;  // the dispatch thread's call notes; may be null
};

// Main thread, before the core's threads exist; again in the daemon after its
// fork, which changes the process id in the record's name, the log and the PID
// file. Takes each fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGSYS) that has no handler yet: a sanitizer's runtime keeps those it handles.
void InstallCrashHandler(const CCrashOptions& options);

// Main thread: the line on standard error begins with the journal's priority
// "<2>" (LOG_CRIT), as the other lines there carry theirs.
void UseJournalPriority();

// The record of a start that outlasted its deadline in a call of plugin (its file
// name). False when none could be written.
bool RecordStartDeadline(const std::string& plugin);

}  // namespace crash
}  // namespace zo
