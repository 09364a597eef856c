// A service directory: every candidate of both plugin folders in load order, each
// tried in a child of its own, and the table, the report's failures and the
// duplicate ids the loader would arrive at.
#include <stdio.h>

#include <map>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "plugins/crash_records.h"
#include "plugins/directory_scan.h"
#include "tools/examine/examine.h"
#include "tools/examine/json_writer.h"
#include "tools/examine/outcome.h"
#include "tools/examine/plugin_probe.h"

namespace fs = boost::filesystem;

namespace zoexamine {
namespace {

// One plugin file of the load order and what became of it. A quarantined one keeps id 0 and
// reportedId false, since it is never probed.
struct Candidate {
    fs::path path;
    std::string file;
    Verdict verdict;
    bool reportedId = false;  // Load returned, so the id means something
    uint32_t id = 0;
    std::vector<zo::CCrashRecord> records;  // those that blame it as it is now
};

// The folder and file name, as the operator knows the candidate.
std::string Shown(const Candidate& c) { return c.path.parent_path().filename().string() + "/" + c.file; }

}  // namespace

// Works in two passes: the first settles a verdict for each candidate in load order, the second
// sorts the settled candidates into the table, the failures and the claims, which are then printed
// as JSON or as text. The status is 1 when any candidate is not accepted, a duplicate or a
// quarantined one included; two empty plugin folders give 0.
int ExamineDirectory(const std::string& directory, const Options& options)
{
    boost::system::error_code noFolder;
    // One of the two folders is enough. With an error_code, a folder that is missing or cannot be
    // looked at counts as absent instead of throwing.
    if (!fs::is_directory(fs::path(directory) / "plugins", noFolder) &&
        !fs::is_directory(fs::path(directory) / "protected-plugins", noFolder)) {
        fprintf(stderr,
                "zodvr-examine: %s is not a service directory: it holds neither plugins/ nor protected-plugins/\n",
                directory.c_str());
        return 1;
    }
    ProbeOptions probeOptions;
    probeOptions.trust = TrustFor(options.account, directory);
    probeOptions.timeoutMs = options.timeoutMs;

    // The service names the files it loads from its own directory, links resolved.
    boost::system::error_code error;
    // On failure this sets error and leaves real empty, so the loop falls back to the directory as
    // given.
    const fs::path real = fs::canonical(fs::path(directory), error);
    const std::vector<zo::CCrashRecord> records = zo::ReadCrashRecords(zo::CrashRecordsFolder(directory));

    std::vector<Candidate> candidates;
    zo::CLoadedIds ids;
    for (const fs::path& path : zo::LoadOrder(fs::path(directory))) {
        Candidate c;
        c.path = path;
        c.file = path.filename().string();
        // Only the service directory has its links resolved, not the plugin file: with
        // /srv/current linked to /srv/v2, plugins/a.so is compared with the records as
        // /srv/v2/plugins/a.so. A path built from the link would not match records that name the
        // resolved one.
        const fs::path loaded = (error ? fs::path(directory) : real) / path.parent_path().filename() / c.file;
        for (const zo::CCrashRecord& r : records)
            if (zo::BlamesFile(r, loaded.string()))
                c.records.push_back(r);
        // With the default of 3, two records still let the candidate be probed and the third stops
        // it; 0 switches the test off.
        if (options.quarantine && c.records.size() >= options.quarantine) {
            // The service would not load it, so neither does the tool.
            std::string reason = "blamed by " + std::to_string(c.records.size()) +
                                 " crash records since the last clean stop:";
            // r refers into c.records itself, so comparing addresses finds the last record, which
            // gets no semicolon, even when two records have equal contents.
            for (const zo::CCrashRecord& r : c.records)
                reason += " " + r.file + " (" + zo::RecordText(r) + ")" + (&r == &c.records.back() ? "" : ";");
            c.verdict = {Outcome::kQuarantined, reason};
            candidates.push_back(c);
            // Skips Judge as well as Probe, so a quarantined plugin never reaches ids and cannot
            // make a later one a duplicate.
            continue;
        }
        const ProbeResult probe = Probe(path.string(), probeOptions);
        // The same ids object goes through the whole loop, so a verdict can depend on the
        // candidates judged before it. Judging in another order than the load order could name
        // another holder for a contested id.
        c.verdict = Judge(probe, ids, options.timeoutMs);
        c.reportedId = probe.loadReturned;
        c.id = probe.out.id;
        candidates.push_back(c);
    }

    // The table: in load order, but the plugin that goes first ahead of all.
    std::vector<const Candidate*> table, failed;
    // Per id that Load reported: every candidate that asked for it, the holder first.
    std::map<uint32_t, std::vector<const Candidate*>> claims;
    bool anyFailure = false;
    // By reference, because the addresses taken here are used until the end of the function. They
    // point into candidates, which must not grow or be reordered from here on.
    for (const Candidate& c : candidates) {
        const Outcome o = c.verdict.outcome;
        anyFailure |= o != Outcome::kAccepted;
        if (o == Outcome::kAccepted)
            table.insert(zo::GoesFirst(c.id) ? table.begin() : table.end(), &c);
        if (ReportedNotLoaded(o))
            failed.push_back(&c);
        // Candidates come in load order, so the accepted holder of an id is entered before those
        // refused for it. Other outcomes claim nothing, even when Load reported an id.
        if (o == Outcome::kAccepted || o == Outcome::kDuplicateId)
            claims[c.id].push_back(&c);
    }
    // The core holds its id before any plugin.
    std::vector<uint32_t> duplicates;
    // If a.so is accepted with id 5 and b.so is refused for it, claims[5] holds both and 5 is
    // listed. For CORE_ID a single claim is enough, since the core is no candidate and has no
    // entry. The map yields the ids in ascending order.
    for (const auto& claim : claims)
        if (claim.second.size() > 1 || claim.first == CORE_ID)
            duplicates.push_back(claim.first);
    // Who held the id a refused candidate asked for.
    auto holder = [&](const Candidate& c) {
        // Call this only for a kDuplicateId candidate: the pass above entered each of those in
        // claims, so the list has a front. For any other id, operator[] could add an empty list,
        // whose front does not exist.
        return c.id == CORE_ID ? std::string("the core") : Shown(*claims[c.id].front());
    };

    if (options.json) {
        CJsonWriter j;
        j.BeginObject().Member("directory", directory).Member("coreId", CORE_ID)
            .Member("strict", options.account.trustChecked).Member("user", options.account.name)
            .Member("uid", options.account.uid);
        j.Key("loadOrder").BeginArray();
        for (const Candidate& c : candidates) {
            j.BeginObject().Member("path", c.path.string()).Member("file", c.file)
                .Member("outcome", std::string(OutcomeName(c.verdict.outcome))).Member("reason", c.verdict.reason);
            // Without a return from Load the key is left out, so a reader of the JSON never takes
            // a meaningless number for an id.
            if (c.reportedId)
                j.Member("id", c.id);
            if (c.verdict.outcome == Outcome::kDuplicateId)
                j.Member("heldBy", holder(c));
            if (!c.records.empty()) {
                j.Key("crashRecords").BeginArray();
                for (const zo::CCrashRecord& r : c.records)
                    j.BeginObject().Member("file", r.file).Member("time", static_cast<long long>(r.time))
                        .Member("cause", r.cause).Member("role", r.role).EndObject();
                j.EndArray();
            }
            j.EndObject();
        }
        j.EndArray();
        j.Key("table").BeginArray();
        for (const Candidate* c : table)
            j.BeginObject().Member("file", c->file).Member("id", c->id).EndObject();
        j.EndArray();
        j.Key("notLoaded").BeginArray();
        for (const Candidate* c : failed)
            j.String(c->file);
        j.EndArray();
        j.Key("duplicateIds").BeginArray();
        for (uint32_t id : duplicates) {
            j.BeginObject().Member("id", id).Key("claimedBy").BeginArray();
            // The core is missing from claims, so it is added by hand, ahead of the plugins, as
            // the holder.
            if (id == CORE_ID)
                j.String("the core");
            for (const Candidate* c : claims[id])
                j.String(c->file);
            j.EndArray().EndObject();
        }
        j.EndArray();
        j.EndObject();
        fputs(j.Text().c_str(), stdout);
        return anyFailure ? 1 : 0;
    }

    printf("service directory: %s\n", directory.c_str());
    printf("core: id %s\n", Hex32(CORE_ID).c_str());
    printf("trust checks: %s\n", TrustText(options.account).c_str());
    printf("load order:\n");
    if (candidates.empty())
        printf("  none\n");
    int n = 0;
    for (const Candidate& c : candidates) {
        printf("  %d. %s: ", ++n, Shown(c).c_str());
        if (c.verdict.outcome == Outcome::kAccepted)
            printf("accepted, id %s\n", Hex32(c.id).c_str());
        else if (c.verdict.outcome == Outcome::kDuplicateId)
            printf("%s: %s by %s\n", OutcomeName(c.verdict.outcome), c.verdict.reason.c_str(), holder(c).c_str());
        else
            printf("%s: %s\n", OutcomeName(c.verdict.outcome), c.verdict.reason.c_str());
        // A quarantined candidate already lists its records in the reason. This line is for those
        // below the limit, or for any number of records when quarantine is off.
        if (!c.records.empty() && c.verdict.outcome != Outcome::kQuarantined)
            printf("     blamed by %zu crash records since the last clean stop\n", c.records.size());
    }
    printf("table (opening order):\n");
    if (table.empty())
        printf("  none\n");
    for (const Candidate* c : table)
        printf("  %s %s\n", Hex32(c->id).c_str(), c->file.c_str());
    printf("not loaded (in plugins.xml):\n");
    if (failed.empty())
        printf("  none\n");
    for (const Candidate* c : failed)
        printf("  %s\n", c->file.c_str());
    printf("duplicate ids:\n");
    if (duplicates.empty())
        printf("  none\n");
    for (uint32_t id : duplicates) {
        printf("  %s:", Hex32(id).c_str());
        if (id == CORE_ID)
            printf(" the core");
        // Shown includes the folder, which tells two files apart when both plugin folders hold one
        // of the same name.
        for (const Candidate* c : claims[id])
            printf(" %s", Shown(*c).c_str());
        printf("\n");
    }
    return anyFailure ? 1 : 0;
}

}  // namespace zoexamine
