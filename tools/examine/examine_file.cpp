// One plugin file: the checks, the dynamic loader, the entry points, and what Load
// reports and sends.
#include <stdio.h>

#include <boost/filesystem/path.hpp>

#include "tools/event_text.h"
#include "tools/examine/examine.h"
#include "tools/examine/json_writer.h"
#include "tools/examine/outcome.h"
#include "tools/examine/plugin_probe.h"

namespace fs = boost::filesystem;

namespace zoexamine {
namespace {

// The head is only the recorded start of the payload, while payloadSize is what the event stated:
// for 100 bytes the line shows 32 and then "...". An empty head is passed as null, which leaves
// the payload text out whatever the size says.
std::string EventLine(const SentEvent& sent)
{
    char line[ZO_EVENT_TEXT_LINE];
    const _EventParmsIn& e = sent.event;
    // The head holds at least as many bytes as a line shows.
    zo_event_text(1, e.sourceId, e.flags, e.type, e.payloadSize, sent.head.empty() ? nullptr : sent.head.data(),
                  line, sizeof line);
    std::string text = line;
    // zo_event_text takes no request id, so it is added here; 0 is left out.
    if (e.requestId)
        text += " request=" + std::to_string(e.requestId);
    return text;
}

std::string FlagNames(uint32_t flags)
{
    // The 13 names with their separators take 102 characters and unnamed bits at most 11 more, so
    // 160 bytes cut nothing.
    char text[160];
    zo_flags_text(flags, text, sizeof text);
    return text;
}

std::string Yes(bool value) { return value ? "yes" : "no"; }

// Where the service's checks would start for this file: the service directory when
// the file lies in a plugin folder, otherwise the folder holding it.
std::string ServiceDirectoryOf(const fs::path& path)
{
    // /srv/zo/plugins/a.so gives /srv/zo, and /tmp/a.so gives /tmp. For plugins/a.so the parent of
    // the folder is empty, which becomes "." so that the checks get a directory to start from.
    const fs::path folder = path.parent_path();
    const std::string name = folder.filename().string();
    const fs::path top = name == "plugins" || name == "protected-plugins" ? folder.parent_path() : folder;
    return top.empty() ? "." : top.string();
}

// Follows the stages of the probe and prints each one only when its flag says it was reached, so
// the report ends early for a file that never got as far as Load. The verdict is printed in every
// case.
void PrintText(const std::string& path, const ProbeResult& r, const Verdict& v, const Options& options)
{
    const long timeoutMs = options.timeoutMs;
    printf("file: %s\n", path.c_str());
    printf("trust checks: %s\n", TrustText(options.account).c_str());
    if (r.examined)
        printf("checks: %s\n", r.check.Loadable() ? "passed" : r.checkText.c_str());
    if (r.asked && !r.mapped)
        printf("dynamic loader: refused: %s\n", r.loaderError.c_str());
    else if (r.asked)
        printf("dynamic loader: loaded\n");
    // A dynamic loader result can stand above although the checks failed; this note keeps it from
    // being read as something the service would do.
    if (r.examined && !r.check.Loadable())
        printf("  (the service does not hand a file that fails the checks to the dynamic loader)\n");
    // A file that was mapped in spite of failed checks gets no entry point lines here, while
    // PrintJson still reports its entry points.
    if (r.mapped && r.check.Loadable()) {
        std::string found, missing;
        // Each name brings its own leading space, so the formats below have none after the colon.
        for (size_t i = 0; i < kEntryPointCount; ++i)
            (r.entries[i] ? found : missing) += std::string(" ") + kEntryPointNames[i];
        printf("entry points:%s\n", found.empty() ? " none" : found.c_str());
        if (!missing.empty())
            printf("missing:%s\n", missing.c_str());
    }
    if (r.loadCalled) {
        // The result, the id and the masks are printed only after a return; otherwise the way the
        // child ended takes their place.
        if (r.loadReturned) {
            printf("Load: returned %d, error %d\n", r.result, static_cast<int>(r.out.error));
            printf("id: %s\n", Hex32(r.out.id).c_str());
            printf("route masks:\n");
            for (int m = 0; m < EVENT_ROUTE_COUNT; ++m)
                printf("  mask %d (route bit 0x%04X %s): %s\n", m, static_cast<unsigned>(EventRouteBit(m)),
                       FlagNames(EventRouteBit(m)).c_str(), Hex32(r.out.routeMasks[m]).c_str());
            printf("wantsWorker: %s\nsupportsRead: %s\nsupportsWrite: %s\n", Yes(r.out.wantsWorker).c_str(),
                   Yes(r.out.supportsRead).c_str(), Yes(r.out.supportsWrite).c_str());
        } else {
            printf("Load: did not return: %s\n", ChildEnd(r, timeoutMs).c_str());
        }
        // The total in eventsSent is used only once Load has returned; without that, the recorded
        // events are all that can be counted.
        printf("events sent during Load: %lu\n", r.loadReturned ? r.eventsSent : r.events.size());
        for (const SentEvent& sent : r.events)
            printf("  %s\n", EventLine(sent).c_str());
        // With 40 sent and 32 recorded this prints 8. The comparison also keeps the unsigned
        // subtraction from wrapping.
        if (r.loadReturned && r.eventsSent > r.events.size())
            printf("  (%lu more not shown)\n", r.eventsSent - r.events.size());
    }
    if (v.outcome == Outcome::kAccepted)
        printf("verdict: the service would load it\n");
    else
        printf("verdict: %s: %s\n", OutcomeName(v.outcome), v.reason.c_str());
}

std::string Hex(const std::string& bytes)
{
    std::string text;
    char part[4];
    // The bytes must be unsigned: where char is signed, 0xFF would reach the format as -1 and give
    // more than two digits.
    for (unsigned char b : bytes) {
        snprintf(part, sizeof part, "%02x", b);
        text += part;
    }
    return text;
}

// Unlike PrintText, writes every section whatever stage was reached, and lets done, asked, called
// and returned tell how far the probe came. Only the results of Load and the signal are left out
// when there are none.
void PrintJson(const std::string& path, const ProbeResult& r, const Verdict& v, const Options& options)
{
    const long timeoutMs = options.timeoutMs;
    CJsonWriter j;
    j.BeginObject().Member("file", path).Member("strict", options.account.trustChecked)
        .Member("user", options.account.name).Member("uid", options.account.uid);
    j.Key("checks").BeginObject().Member("done", r.examined).Member("passed", r.examined && r.check.Loadable())
        .Member("verdict", r.checkText).EndObject();
    j.Key("dynamicLoader").BeginObject().Member("asked", r.asked).Member("loaded", r.mapped)
        .Member("error", r.loaderError).EndObject();
    j.Key("entryPoints").BeginObject();
    // Testing mapped first makes each entry point false for a file that never got loaded, so all
    // the names are present in any case.
    for (size_t i = 0; i < kEntryPointCount; ++i)
        j.Member(kEntryPointNames[i], r.mapped && r.entries[i]);
    j.EndObject();
    j.Key("load").BeginObject().Member("called", r.loadCalled).Member("returned", r.loadReturned);
    if (r.loadReturned) {
        j.Member("result", r.result).Member("error", r.out.error).Member("id", r.out.id);
        j.Key("routeMasks").BeginArray();
        for (int m = 0; m < EVENT_ROUTE_COUNT; ++m)
            j.BeginObject().Member("mask", m).Member("routeBit", EventRouteBit(m))
                .Member("value", r.out.routeMasks[m]).EndObject();
        j.EndArray();
        j.Member("wantsWorker", r.out.wantsWorker != 0).Member("supportsRead", r.out.supportsRead != 0)
            .Member("supportsWrite", r.out.supportsWrite != 0);
    }
    j.EndObject();
    j.Key("events").BeginArray();
    for (const SentEvent& sent : r.events) {
        const _EventParmsIn& e = sent.event;
        // The head goes out as hex digits, since payload bytes need not be text; line is the same
        // text that PrintText shows.
        j.BeginObject().Member("sourceId", e.sourceId).Member("requestId", e.requestId).Member("flags", e.flags)
            .Member("flagNames", FlagNames(e.flags)).Member("type", e.type).Member("payloadSize", e.payloadSize)
            .Member("head", Hex(sent.head)).Member("line", EventLine(sent)).EndObject();
    }
    j.EndArray();
    // Counted as in PrintText, so after a return this can exceed the length of the events array.
    j.Member("eventsSent", r.loadReturned ? r.eventsSent : r.events.size());
    j.Key("child").BeginObject().Member("end", std::string(r.end == ProbeResult::End::kSignalled ? "signalled"
                                                          : r.end == ProbeResult::End::kTimedOut  ? "timed-out"
                                                                                                   : "exited"));
    // status is read as a signal number only for this kind of end.
    if (r.end == ProbeResult::End::kSignalled)
        j.Member("signal", r.status).Member("signalName", SignalName(r.status));
    j.Member("description", ChildEnd(r, timeoutMs)).EndObject();
    j.Member("outcome", std::string(OutcomeName(v.outcome))).Member("reason", v.reason);
    j.EndObject();
    fputs(j.Text().c_str(), stdout);
}

}  // namespace

// Crash records and options.quarantine play no part here, so a file that ExamineDirectory reports
// as quarantined can still be accepted.
int ExamineFile(const std::string& file, const Options& options)
{
    // A name without a slash is a file here, never one for the dynamic loader to
    // search the system for: what is checked is what gets loaded.
    const fs::path path(file.find('/') == std::string::npos ? "./" + file : file);
    ProbeOptions probeOptions;
    probeOptions.trust = TrustFor(options.account, ServiceDirectoryOf(path));
    // ExamineDirectory leaves this at its default. With it set, both printers must cope with a
    // file that failed the checks and was mapped all the same.
    probeOptions.mapRefused = true;
    probeOptions.timeoutMs = options.timeoutMs;
    const ProbeResult r = Probe(path.string(), probeOptions);
    // Starts empty, as no other plugin is examined: the verdict cannot show a clash with a
    // neighbour in the same folder.
    zo::CLoadedIds ids;
    const Verdict v = Judge(r, ids, options.timeoutMs);
    if (options.json)
        PrintJson(file, r, v, options);
    else
        PrintText(file, r, v, options);
    return v.outcome == Outcome::kAccepted ? 0 : 1;
}

}  // namespace zoexamine
