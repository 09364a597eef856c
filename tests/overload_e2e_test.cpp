// The bound on what queued events hold, in the real service: plugin threads that
// send as fast as they can fill the queue up to a quarter of the memory limit and
// are refused beyond it, every accepted event is delivered once and in order, the
// operator hears of the overload once, and a stop under full-speed traffic refuses
// from its start and delivers what was accepted before any plugin closes.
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

#include "core/dvrcore.h"
#include "core/memory_limit.h"
#include "events/queue_budget.h"
#include "support/probe.h"
#include "support/test_support.h"

namespace {

const char kPressKey[] = "press any key to stop the core";
const char kQueueFull[] = "The event queue is full (";
const char kFloodId[] = "0x464C4F44";

// AddressSanitizer's quarantine and shadow memory come on top of what the core
// holds, so the resident size says nothing about the bound there.
#if defined(ZO_WITH_TCMALLOC) && !defined(__SANITIZE_ADDRESS__)
const bool kRssMeasuresTheQueue = true;
#else
const bool kRssMeasuresTheQueue = false;
#endif

// What the service holds beyond the bound: about 7 MiB (i386) or 11 MiB (x86_64)
// with the flood plugin loaded and idle; the allocator's rounding of the queued
// records and payloads, which the bound does not count (3 % of it, 25 MiB, for
// 188-byte payloads on i386); the queue's index, which grows by doubling (up to
// 26 MiB on x86_64). The 188-byte case peaks at 44 to 55 MiB beyond the bound.
const uint64_t kRssBeyondTheBound = 80u << 20;

using zotest::Contains;

using zotest::Count;

// The counts that follow head in every line "<head>N<tail>" of output, in order.
std::vector<uint64_t> CountsReported(const std::string& output, const std::string& head, const std::string& tail)
{
    std::vector<uint64_t> counts;
    for (size_t at = output.find(head); at != std::string::npos; at = output.find(head, at + 1)) {
        size_t digits = 0;
        const uint64_t n = std::stoull(output.substr(at + head.size()), &digits);
        counts.push_back(output.compare(at + head.size() + digits, tail.size(), tail) == 0 ? n : UINT64_MAX);
    }
    return counts;
}

// The refusals of an overload the stop ended, and those of the stop itself.
std::vector<uint64_t> FullUntilTheStop(const std::string& output)
{
    return CountsReported(output, "The event queue was full until the stop; ", " events were refused.");
}
std::vector<uint64_t> RefusedByTheStop(const std::string& output)
{
    return CountsReported(output, "The stop refused ", " events sent after it began.");
}
const char kAcceptsAgain[] = "The event queue accepts events again";

// The tail of the overload warning, which names the bound.
std::string RefusingUntilDrained(uint64_t bound)
{
    return "at most " + std::to_string(bound) + "): refusing events until it drains.";
}

// The bound the service sets on this machine, worked out as it does.
uint64_t QueueBound()
{
    CSystemProbe system;
    return CQueueBudget::BoundFor(zo::core::ProcessMemoryLimit(system));
}

// The service staged in a temporary directory, with its own HOME and one copy of
// the flood plugin, running in the foreground.
class FloodedService {
public:
    explicit FloodedService(const zotest::ProbeConfig& config, const std::vector<std::string>& switches = {})
    {
        const std::string exe = m_dir / "zodvrserver";
        zotest::CopyFile(zotest::ServerPath(), exe);
        chmod(exe.c_str(), 0755);
        zotest::MakeDir(m_dir / "plugins");
        m_flood = zotest::InstallProbe(m_dir / "plugins", "flood.so", config, "flood");
        std::vector<std::string> argv = {exe, "-d"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        m_server.reset(new zotest::Process(argv, {"HOME=" + m_dir.path()}, m_dir.path()));
    }

    zotest::Process& Server() { return *m_server; }
    std::string Output() { return m_server->Output(); }
    bool Started() { return Contains(Output(), kPressKey); }
    bool Full() const { return zotest::FileExists(m_flood + ".full"); }
    bool Done() const { return Result()["done"] == 1; }

    // The plugin's last result: its counts by name.
    std::map<std::string, uint64_t> Result() const { return zotest::ReadCounts(m_flood + ".result"); }

    // The highest resident size of the service so far, in bytes.
    uint64_t PeakRss() const
    {
        std::istringstream lines(zotest::ReadFile("/proc/" + std::to_string(m_server->pid()) + "/status"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, 6, "VmHWM:") == 0)
                return std::stoull(line.substr(6)) * 1024;
        }
        return 0;
    }

private:
    zotest::TempDir m_dir;
    std::string m_flood;
    std::unique_ptr<zotest::Process> m_server;
};

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(OverloadEndToEnd, QueueHoldsItsBoundAgainAfterEachDrainAndDeliversEveryAcceptedEventInOrder)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Filling the bound twice takes a minute and gigabytes of shadow memory under ThreadSanitizer; "
                    "the stop under full-speed senders fills the queue there.";
#endif
    const uint64_t bound = QueueBound();
    // The second round shows that draining gave every byte back; the bound's
    // arithmetic is the same for both sizes, so small payloads fill it once only.
    struct Case {
        uint32_t size;
        unsigned threads;
        unsigned rounds;
    } cases[] = {{65536, 8, 2}, {188, 8, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("payloads of " + std::to_string(c.size) + " bytes from " + std::to_string(c.threads) +
                     " threads");
        const auto start = std::chrono::steady_clock::now();
        FloodedService service({{"id", kFloodId},
                                {"mode", "bounded"},
                                {"threads", std::to_string(c.threads)},
                                {"size", std::to_string(c.size)},
                                {"refusals", "50"},
                                {"rounds", std::to_string(c.rounds)}});
        ASSERT_TRUE(zotest::WaitUntil([&] { return service.Started(); }))
            << "The service should start in the foreground; it wrote:\n" << service.Output();
        ASSERT_TRUE(zotest::WaitUntil([&] { return service.Done(); }, std::chrono::seconds(120)))
            << "Every accepted event should be delivered; the service wrote:\n" << service.Output();
        EXPECT_TRUE(zotest::WaitUntil([&] { return Contains(service.Output(), kQueueFull); }))
            << "The operator should be told that the queue is full; the service wrote:\n" << service.Output();
        const uint64_t peak = service.PeakRss();
        const double seconds = SecondsSince(start);

        service.Server().CloseStdin();
        EXPECT_EQ(service.Server().Wait(), 0) << "The service should stop cleanly; it wrote:\n" << service.Output();
        // Close wrote the result again: a late or repeated delivery would show in it.
        std::map<std::string, uint64_t> result = service.Result();
        EXPECT_GT(result["refused"], 0u) << "Senders at full speed should fill the queue.";
        EXPECT_EQ(result["refused-1"], result["refused"]) << "A full queue should refuse with -1 and nothing else.";
        EXPECT_EQ(result["delivered"], result["accepted"]) << "Every accepted event should be delivered once.";
        EXPECT_EQ(result["errors"], 0u) << "Each delivery should carry its payload intact, in each thread's order.";
        // The event in delivery while the queue fills no longer counts against the
        // bound, so a round takes one more than it holds (or as many, when the queue
        // filled before dispatch took the first).
        const uint64_t fits = bound / CQueueBudget::EventBytes(c.size);
        for (unsigned r = 0; r < c.rounds; ++r) {
            const uint64_t accepted = result["accepted" + std::to_string(r)];
            EXPECT_GE(accepted, fits) << "Round " << r << ": the queue should take as many events as its bound holds.";
            EXPECT_LE(accepted, fits + 1) << "Round " << r << ": the queue should take no more than its bound holds.";
        }

        const std::string output = service.Output();
        EXPECT_EQ(Count(output, kQueueFull), 1u) << "One overload should be reported once:\n" << output;
        EXPECT_TRUE(Contains(output, RefusingUntilDrained(bound))) << "The warning should name the bound:\n" << output;
        EXPECT_EQ(FullUntilTheStop(output), std::vector<uint64_t>{result["refused"]})
            << "The stop should end the overload with the number of events refused:\n" << output;
        EXPECT_FALSE(Contains(output, kAcceptsAgain)) << "The queue did not accept again before the stop:\n"
                                                     << output;
        if (kRssMeasuresTheQueue) {
            EXPECT_LE(peak, bound + kRssBeyondTheBound) << "The queue should hold no more memory than its bound.";
        }

        std::cout << "[ measured ] " << c.size << " B x " << c.threads << " threads: peak RSS " << (peak >> 20)
                  << " MiB, bound " << (bound >> 20) << " MiB, accepted " << result["accepted"] << " in "
                  << c.rounds << " rounds, refused " << result["refused"] << ", " << seconds << " s\n";
    }
}

// A stop under senders that go on at full speed with the queue full: admission
// refuses from its start, and what the queue holds is delivered before any plugin
// closes, unless the delivery outlasts half the stop's deadline; then the rest is
// discarded, counted by sender.
TEST(OverloadEndToEnd, StopDeliversWhatWasAcceptedWhileSendersGoOnAtFullSpeed)
{
    const struct Case {
        const char* name;
        const char* work;              // nanoseconds each delivery takes
        std::vector<std::string> switches;
        bool drained;
    } cases[] = {
        // Without a deadline, however slow the machine, so that nothing is discarded.
        // 0.5 ms each: a receiver with no work keeps up with senders whose copies a
        // sanitizer slows, and the queue might never fill; at 2000 events a second
        // any build's senders fill it, and its twelve thousand take 6 s at the stop.
        {"a receiver of 0.5 ms an event", "500000", {"--stop-timeout=0"}, true},
        // 5 ms each: the queue's twelve thousand events would take a minute.
        {"a receiver too slow for half of a 20 s deadline", "5000000", {"--stop-timeout=20"}, false},
        // The dispatch thread naps while events come; the stop's drain wakes it.
        {"a receiver of 0.5 ms an event, events gathered", "500000", {"--stop-timeout=0", "--gather=1000"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FloodedService service(
            {{"id", kFloodId}, {"mode", "nonstop"}, {"threads", "8"}, {"size", "65536"}, {"work", c.work}},
            c.switches);
        ASSERT_TRUE(zotest::WaitUntil([&] { return service.Started(); }))
            << "The service should start in the foreground; it wrote:\n" << service.Output();
        ASSERT_TRUE(zotest::WaitUntil([&] { return service.Full(); }, std::chrono::seconds(60)))
            << "Senders at full speed should fill the queue.";
        // The stop reports an overload only once the scheduler has seen it begin.
        ASSERT_TRUE(zotest::WaitUntil([&] { return Contains(service.Output(), kQueueFull); }))
            << "The operator should be told that the queue is full; the service wrote:\n" << service.Output();

        const auto start = std::chrono::steady_clock::now();
        service.Server().CloseStdin();
        const int status = service.Server().Wait(std::chrono::seconds(240));
        const double seconds = SecondsSince(start);
        const std::string output = service.Output();
        ASSERT_EQ(status, 0) << "The service should stop cleanly while its senders go on; it wrote:\n" << output;

        // Close wrote the result: a delivery after it, or a lost one, would show in it.
        std::map<std::string, uint64_t> result = service.Result();
        EXPECT_EQ(result["errors"], 0u) << "Each delivery should carry its payload intact, in each thread's order.";
        EXPECT_EQ(result["refused-1"], result["refused"]) << "A full queue and the stop refuse with -1 only.";
        const std::vector<uint64_t> full = FullUntilTheStop(output), stop = RefusedByTheStop(output);
        ASSERT_EQ(full.size(), 1u) << "The stop should end the overload with its own line:\n" << output;
        ASSERT_EQ(stop.size(), 1u) << "The stop should say what it refused, in one line:\n" << output;
        EXPECT_EQ(full[0] + stop[0], result["refused"]) << "Every refusal is counted once:\n" << output;
        EXPECT_GT(stop[0], 0u) << "Senders at full speed send during the stop.";
        EXPECT_FALSE(Contains(output, kAcceptsAgain)) << "Nothing is accepted again while stopping:\n" << output;

        const std::string notDelivered = "The stop ran out of time to deliver the queued events: ";
        const uint64_t lost = result["accepted"] - result["delivered"];
        if (c.drained) {
            EXPECT_EQ(result["delivered"], result["accepted"]) << "Every accepted event should be delivered once.";
            EXPECT_FALSE(Contains(output, notDelivered)) << output;
        } else {
            ASSERT_GT(result["accepted"], result["delivered"]);
            const std::string id = std::to_string(std::stoul(kFloodId, nullptr, 16));
            EXPECT_EQ(CountsReported(output, notDelivered, " accepted events were not delivered ("),
                      std::vector<uint64_t>{lost})
                << output;
            EXPECT_TRUE(Contains(output, "not delivered (" + std::to_string(lost) + " from the plugin with id " + id +
                                             " (flood.so)).\n"))
                << "The line should name the sender:\n" << output;
        }
        std::cout << "[ measured ] stop under 8 senders of 65536 B (" << c.name << ") took " << seconds
                  << " s; accepted " << result["accepted"] << ", delivered " << result["delivered"] << ", refused "
                  << result["refused"] << " (" << stop[0] << " by the stop)\n";
    }
}

}  // namespace
