// One plugin file tried in a child process the way the loader tries it: examined,
// mapped, its entry points looked up, and its Load called with a callback that
// records what the plugin sends. A crash or a hang ends with the child.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "plugins/library_check.h"
#include "zodvr/plugin.h"

namespace zoexamine {

// The entry points in the order the loader looks them up.
const size_t kEntryPointCount = 8;
extern const char* const kEntryPointNames[kEntryPointCount];

// An event the plugin sent during Load.
struct SentEvent {
    _EventParmsIn event;  // as sent; its payload pointer is only a number here
    std::string head;     // the payload's first bytes, when they could be read
};

struct ProbeOptions {
    zo::TrustRule trust;           // owners and modes, as the service's account checks them
    bool callLoad = true;          // false: stop once the entry points are known
    bool mapRefused = false;       // ask the dynamic loader even about a file the checks refuse
    long timeoutMs = 10000;        // for the whole child, Load included
};

struct ProbeResult {
    enum class End { kExited, kSignalled, kTimedOut };

    bool examined = false;   // the child told the checks' verdict
    zo::LibraryCheck check;
    std::string checkText;   // the verdict for the operator; empty when it passed
    bool asked = false;      // the dynamic loader was asked
    bool mapped = false;
    std::string loaderError; // its reason, when it refused
    bool entries[kEntryPointCount] = {};
    bool loadCalled = false;
    bool loadReturned = false;
    int result = 0;
    _LoadParmsOut out = {};
    std::vector<SentEvent> events;
    unsigned long eventsSent = 0;  // known once Load returned; may exceed events.size()
    End end = End::kExited;
    int status = 0;  // the exit status, or the signal's number

    bool HasLoad() const { return entries[0]; }
};

ProbeResult Probe(const std::string& path, const ProbeOptions& options);

// "SIGSEGV", or the number for a signal without a name.
std::string SignalName(int sig);

}  // namespace zoexamine
