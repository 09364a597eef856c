// The fatal-signal handler and the crash record. Everything here runs in signal
// context and calls only functions that POSIX lists as async-signal-safe: no
// allocation, no lock, no stdio. What it needs is fixed beforehand in
// g_crashSetup (core/crash_report.cpp fills it).
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "plugins/crash_libraries.h"

class CStopWatchdog;

namespace zo {
namespace crash {

struct CCrashSetup {
    int pid;                         // the service's process: a child a plugin forked is not it
    int logFd;                       // standard error, or a datagram socket on the system log; -1: none
    bool syslog;                     // the line goes out as a system log record
    char prefix[8];                  // before a line on standard error: the journal's "<2>", or ""
    char ident[64];                  // the system log record's identity
    long utcOffset;                  // seconds east of UTC, for the record's time stamp
    char recordsFolder[kPathBytes];  // made, if missing, before a record is written
    char recordTemp[kPathBytes];     // the record is written here, then renamed to
    char recordPath[kPathBytes];     // this; "" when there is no records folder
    char pidFile[kPathBytes];        // removed before the process dies; "" for none
    int probe[2];                    // a pipe through which memory that may be unmapped is read
    const CStopWatchdog* watchdog;   // the dispatch thread's call notes; may be null
};
extern CCrashSetup g_crashSetup;

// What one crash record holds.
struct CRecord {
    int library;         // the entry of the plugin blamed, or -1
    const char* plugin;  // its name, when no entry knows it; else null
    int signal;          // 0 for a start that outlasted its deadline
    const char* cause;   // "SIGSEGV", "start deadline"
    const char* role;    // the thread's role as the line names it
    int64_t time;        // seconds since the epoch
};

// Writes the record to g_crashSetup.recordTemp and renames it into place. False
// when it could not be written whole.
bool WriteRecord(const CRecord& record);

// SA_SIGINFO handler of the fatal signals.
void OnFatalSignal(int sig, siginfo_t* info, void* context);

// The signal's name, "SIGSEGV"; "signal" for one it does not know.
const char* SignalName(int sig);

}  // namespace crash
}  // namespace zo
