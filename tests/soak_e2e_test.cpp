// A soak of the real service: copies of the soak plugin send random events from
// threads of their own, keep buffers and release them later, make read and halt
// requests and answer them from read threads, and drive tracked streams past their
// limit; every accepted event reaches each matching receiver exactly once, intact
// and in order, and every kept buffer goes back. ZO_SOAK_EVENTS and ZO_SOAK_SEED
// set the number of events and the seed (scripts/soak.sh runs it long, with a fresh
// seed each time).
// test-labels: unit, e2e
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_support.h"

namespace {

const char kPressKey[] = "press any key to stop the core";
// The test command always soaks with the same inputs; scripts/soak.sh picks fresh ones.
const uint32_t kDefaultSeed = 20261218;

#if defined(__SANITIZE_THREAD__)
const uint64_t kDefaultEvents = 20000;  // ThreadSanitizer runs the service about 10 times slower
#else
const uint64_t kDefaultEvents = 200000;
#endif

// The roles of the copies: sender threads, keeper, reader.
struct Role {
    unsigned threads;
    bool keep;
    bool reads;
};
const Role kRoles[] = {{3, false, false}, {2, true, false}, {1, false, true}, {0, true, true}};
const unsigned kCopies = sizeof kRoles / sizeof kRoles[0];

// What the process may hold allocated at the end beyond what it held at the start:
// the stream table, the halted ids and the threads' own blocks, which do not grow
// with the events. 1 MiB is about 5 bytes an event at the test command's 200 k.
const int64_t kHeapGrowthMargin = 1 << 20;

uint64_t EnvNumber(const char* name, uint64_t otherwise)
{
    const char* text = getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 0) : otherwise;
}


// The resident size of a process, in bytes.
uint64_t Rss(pid_t pid)
{
    std::istringstream lines(zotest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// The service staged in a temporary directory, with its own HOME and the copies of
// the soak plugin, running in the foreground.
class SoakedService {
public:
    SoakedService(uint64_t events, uint32_t seed, const std::vector<std::string>& switches)
    {
        const std::string exe = m_dir / "zodvrserver";
        zotest::CopyFile(zotest::ServerPath(), exe);
        chmod(exe.c_str(), 0755);
        zotest::MakeDir(m_dir / "plugins");
        unsigned threads = 0;
        for (const Role& role : kRoles)
            threads += role.threads;
        const uint64_t requests = std::max<uint64_t>(50, events / 2000);
        for (unsigned i = 0; i < kCopies; ++i) {
            const Role& role = kRoles[i];
            m_copies.push_back(zotest::InstallProbe(
                m_dir / "plugins", "soak" + std::to_string(i) + ".so",
                {{"index", std::to_string(i)},
                 {"copies", std::to_string(kCopies)},
                 {"threads", std::to_string(role.threads)},
                 {"events", std::to_string(events * role.threads / threads)},
                 {"keep", role.keep ? "1" : "0"},
                 {"requests", role.reads ? std::to_string(requests) : "0"},
                 {"seed", std::to_string(seed)}},
                "soak"));
        }
        std::vector<std::string> argv = {exe, "-d"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        m_server.reset(new zotest::Process(argv, {"HOME=" + m_dir.path()}, m_dir.path()));
    }

    zotest::Process& Server() { return *m_server; }
    std::string Output() { return m_server->Output(); }
    bool Started() { return Output().find(kPressKey) != std::string::npos; }

    bool Done() const
    {
        for (const std::string& copy : m_copies) {
            if (zotest::ReadCounts(copy + ".result")["done"] != 1)
                return false;
        }
        return true;
    }

    // The counts of every copy added up.
    std::map<std::string, uint64_t> Totals() const
    {
        std::map<std::string, uint64_t> totals;
        for (const std::string& copy : m_copies) {
            for (const auto& count : zotest::ReadCounts(copy + ".result"))
                totals[count.first] += count.second;
        }
        return totals;
    }

private:
    zotest::TempDir m_dir;
    std::vector<std::string> m_copies;
    std::unique_ptr<zotest::Process> m_server;
};

// The parameter: the service's switches beyond -d. With the dispatch thread
// gathering, the halts, reads and releases meet a dispatch that naps while events come.
class SoakEndToEnd : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SoakEndToEnd, EveryAcceptedEventReachesEachReceiverOnceAndEveryKeptBufferGoesBack)
{
    const uint64_t events = EnvNumber("ZO_SOAK_EVENTS", kDefaultEvents);
    const uint32_t seed = static_cast<uint32_t>(EnvNumber("ZO_SOAK_SEED", kDefaultSeed));
    std::cout << "[ soak ] " << events << " events, seed " << seed << " (ZO_SOAK_SEED=" << seed
              << " repeats the senders' choices)\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto start = std::chrono::steady_clock::now();

    SoakedService service(events, seed, GetParam());
    ASSERT_TRUE(zotest::WaitUntil([&] { return service.Started(); }))
        << "The service should start in the foreground; it wrote:\n" << service.Output();
    const uint64_t rssStart = Rss(service.Server().pid());
    // Generous: a million events take about 7 s here, more under a sanitizer.
    const auto deadline = std::chrono::seconds(60 + events / 10000);
    // Reading the output keeps the service from blocking on a full pipe.
    ASSERT_TRUE(zotest::WaitUntil([&] { return service.Output(), service.Done(); }, deadline))
        << "Every copy should see every event meant for it and release what it kept; the service wrote:\n"
        << service.Output();
    const uint64_t rssEnd = Rss(service.Server().pid());

    service.Server().CloseStdin();
    ASSERT_EQ(service.Server().Wait(), 0) << "The service should stop cleanly; it wrote:\n" << service.Output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Close wrote every copy's result again: a late or repeated delivery shows there.
    std::map<std::string, uint64_t> t = service.Totals();
    const int64_t lost = static_cast<int64_t>(t["expected"]) - static_cast<int64_t>(t["delivered"]);
    const int64_t leaked = static_cast<int64_t>(t["kept"]) - static_cast<int64_t>(t["released"]);
    std::cout << "[ soak ] sent " << t["sent"] << ", accepted " << t["accepted"] << ", refused -1: " << t["refused-1"]
              << ", 1: " << t["refused1"] << ", 3: " << t["refused3"] << ", 4: " << t["refused4"]
              << ", 5: " << t["refused5"] << ", other: " << t["refusedOther"] << "\n"
              << "[ soak ] read requests " << t["requests"] << " (read threads " << t["reads"] << "), halts "
              << t["halts"] << "; deliveries owed " << t["expected"] << ", delivered " << t["delivered"]
              << ", lost " << lost << "; kept " << t["kept"] << ", released " << t["released"] << ", leaked "
              << leaked << "\n"
              << "[ soak ] errors " << t["errors"] << ", stream errors " << t["streamErrors"] << "; RSS at start "
              << (rssStart >> 10) << " KiB, at end " << (rssEnd >> 10) << " KiB; " << seconds << " s\n";
    // The allocator's figures, where it is tcmalloc: what the process holds allocated
    // tells a leak from memory the allocator keeps for reuse.
    const bool heapRead = t.count("heapAllocatedStart") && t.count("heapAllocatedEnd");
    const int64_t heapGrowth =
        heapRead ? static_cast<int64_t>(t["heapAllocatedEnd"]) - static_cast<int64_t>(t["heapAllocatedStart"]) : 0;
    if (heapRead) {
        const auto kib = [&](const char* key) { return std::to_string(t[key] >> 10) + " KiB"; };
        std::cout << "[ soak ] allocated at start " << kib("heapAllocatedStart") << ", after warm-up "
                  << kib("heapAllocatedWarm") << ", at end " << kib("heapAllocatedEnd") << " (grown by "
                  << heapGrowth / 1024 << " KiB); at end heap "
                  << kib("heapSizeEnd") << ", page heap free " << kib("heapPageheapFreeEnd") << ", unmapped "
                  << kib("heapPageheapUnmappedEnd") << ", thread caches " << kib("heapThreadCachesEnd")
                  << ", central caches " << kib("heapCentralCachesEnd") << ", transfer caches "
                  << kib("heapTransferCachesEnd") << "\n";
    }

    EXPECT_EQ(t["sent"], t["accepted"] + t["refused-1"] + t["refused1"] + t["refused3"] + t["refused4"] +
                             t["refused5"] + t["refusedOther"]);
    EXPECT_EQ(t["refusedOther"], 0u) << "The core answers no code beyond those it documents.";
    EXPECT_EQ(lost, 0) << "Every accepted event should reach each matching receiver once.";
    EXPECT_EQ(t["errors"], 0u) << "Each delivery should be the next one meant for its receiver, intact.";
    EXPECT_EQ(leaked, 0) << "Every kept buffer should have gone back.";
    EXPECT_LE(heapGrowth, kHeapGrowthMargin) << "Once every event is delivered and every buffer released, the "
                                                "process should hold about what it held at the start.";
    EXPECT_EQ(t["streamErrors"], 0u) << "Tracked streams should answer as their count and state say.";
    EXPECT_EQ(t["reads"], t["requests"]) << "Every read request should have started one read thread.";
    EXPECT_GT(t["refused4"], 0u) << "Streams run past their limit should have been refused.";
    EXPECT_GT(t["refused1"], 0u) << "Read threads should have been halted.";
    EXPECT_GT(t["kept"], 0u);
}

INSTANTIATE_TEST_SUITE_P(Switches, SoakEndToEnd,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--gather=1000"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                             return info.param.empty() ? std::string("Plain") : std::string("Gathering");
                         });

}  // namespace
