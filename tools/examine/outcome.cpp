#include "tools/examine/outcome.h"

#include <stdio.h>

namespace zoexamine {

const char* OutcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::kAccepted:
        return "accepted";
    case Outcome::kUntrusted:
        return "untrusted";
    case Outcome::kNotLoaded:
        return "not-loaded";
    case Outcome::kNoLoad:
        return "no-load";
    case Outcome::kLoadFailed:
        return "load-failed";
    case Outcome::kDuplicateId:
        return "duplicate-id";
    case Outcome::kCrashed:
        return "crashed";
    case Outcome::kHung:
        return "hung";
    case Outcome::kQuarantined:
        return "quarantined";
    }
    return "";
}

std::string Hex32(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string ChildEnd(const ProbeResult& probe, long timeoutMs)
{
    switch (probe.end) {
    case ProbeResult::End::kSignalled:
        return "killed by signal " + std::to_string(probe.status) + " (" + SignalName(probe.status) + ")";
    case ProbeResult::End::kTimedOut:
        return "still running after " + std::to_string(timeoutMs) + " ms, killed";
    case ProbeResult::End::kExited:
        break;
    }
    return probe.status == 0 ? std::string() : "ended with status " + std::to_string(probe.status);
}

Verdict Judge(const ProbeResult& probe, zo::CLoadedIds& ids, long timeoutMs)
{
    const Outcome broken = probe.end == ProbeResult::End::kTimedOut ? Outcome::kHung : Outcome::kCrashed;
    if (!probe.examined)
        return {broken, "the checks did not finish: " + ChildEnd(probe, timeoutMs)};
    if (probe.check.Untrusted())
        return {Outcome::kUntrusted, probe.checkText};
    if (!probe.check.Loadable())
        return {Outcome::kNotLoaded, probe.checkText};
    if (!probe.asked)
        return {broken, "while the dynamic loader mapped it: " + ChildEnd(probe, timeoutMs)};
    if (!probe.mapped)
        return {Outcome::kNotLoaded, probe.loaderError};
    if (!probe.HasLoad())
        return {Outcome::kNoLoad, zo::kNoLoadText};
    if (!probe.loadReturned)
        return {broken, "in Load: " + ChildEnd(probe, timeoutMs)};
    const zo::LoadVerdict verdict = ids.Judge(probe.result, probe.out);
    switch (verdict) {
    case zo::LoadVerdict::kAccepted:
        return {Outcome::kAccepted, ""};
    case zo::LoadVerdict::kFailed:
        return {Outcome::kLoadFailed, zo::LoadVerdictText(verdict, probe.result, probe.out)};
    case zo::LoadVerdict::kDuplicateId:
        break;
    }
    return {Outcome::kDuplicateId, zo::LoadVerdictText(verdict, probe.result, probe.out)};
}

}  // namespace zoexamine
