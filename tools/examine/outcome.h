// What the service would make of one candidate, from what its probe found.
#pragma once

#include <string>

#include "plugins/load_rules.h"
#include "tools/examine/plugin_probe.h"

namespace zoexamine {

enum class Outcome {
    kAccepted,    // in the table
    kUntrusted,   // others could change it: not loaded, reported as such
    kNotLoaded,   // the checks or the dynamic loader refused it: reported as not loaded
    kNoLoad,      // mapped, but exports no Load: skipped, named nowhere
    kLoadFailed,  // Load refused
    kDuplicateId, // its id was taken
    kCrashed,     // the service would die here
    kHung,        // the service would hang here
    kQuarantined, // blamed by too many crash records: not loaded, reported as such
};

// "accepted", "not-loaded", ...: the names of the JSON output.
const char* OutcomeName(Outcome outcome);

// Whether the service lists the candidate as not loaded in plugins.xml.
inline bool ReportedNotLoaded(Outcome o)
{
    return o == Outcome::kUntrusted || o == Outcome::kNotLoaded || o == Outcome::kQuarantined;
}

struct Verdict {
    Outcome outcome;
    std::string reason;  // for the operator; empty when accepted
};

// The verdict on one probe; ids holds the ids taken before it and takes the id of
// an accepted plugin, as the loader's own set does.
Verdict Judge(const ProbeResult& probe, zo::CLoadedIds& ids, long timeoutMs);

// How the child ended, when it did not end well: "killed by signal 11 (SIGSEGV)".
std::string ChildEnd(const ProbeResult& probe, long timeoutMs);

// "0x00004C4F".
std::string Hex32(uint32_t value);

}  // namespace zoexamine
