// Calls of the callback that a careless or hostile plugin makes, against the real
// service: events sent once the stop has begun, records that are not there, calls
// from a thread left running after its plugin's Unload (even at the process's
// exit), halts without end and read requests past what the system lets the process
// start. Each is refused or survived, and the service stops cleanly.
// test-labels: unit, e2e
#include <stdint.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_support.h"
#include "threads/reader_registry.h"
#include "zodvr/plugin.h"

namespace {

using zotest::Contains;
using zotest::Count;

const char kPressKey[] = "press any key to stop the core";
const uint32_t kEventType = 0x100;

// The service staged in a temporary directory with its own HOME, the misuse plugin
// configured as given, and whatever probes a test adds.
class MisusedService {
public:
    explicit MisusedService(const zotest::ProbeConfig& misuse)
    {
        m_exe = m_dir / "zodvrserver";
        zotest::CopyFile(zotest::ServerPath(), m_exe);
        chmod(m_exe.c_str(), 0755);
        zotest::MakeDir(m_dir / "plugins");
        m_misuse = zotest::InstallProbe(m_dir / "plugins", "misuse.so", misuse, "misuse");
    }

    std::string AddProbe(const std::string& name, const zotest::ProbeConfig& config)
    {
        return zotest::InstallProbe(m_dir / "plugins", name, config);
    }

    // Starts the service in the foreground, behind launcher when one is given; true
    // once it has started.
    bool Start(const std::vector<std::string>& launcher = {})
    {
        std::vector<std::string> argv = launcher;
        argv.push_back(m_exe);
        argv.push_back("-d");
        m_server.reset(new zotest::Process(argv, {"HOME=" + m_dir.path()}, m_dir.path()));
        return zotest::WaitUntil([this] { return Contains(Output(), kPressKey); });
    }
    // Stops it at a key; its exit status.
    int Stop()
    {
        m_server->CloseStdin();
        return m_server->Wait(std::chrono::seconds(120));
    }
    std::string Output() { return m_server->Output(); }
    // The misuse plugin's outcomes, one line each, in order.
    std::vector<std::string> Results() const { return zotest::Lines(zotest::ReadFile(m_misuse + ".results")); }

private:
    zotest::TempDir m_dir;
    std::string m_exe;
    std::string m_misuse;
    std::unique_ptr<zotest::Process> m_server;
};

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// A receiver of the misuse plugin's events (route 1, its type).
const zotest::ProbeConfig kReceiver = {
    {"id", "0x10"}, {"supportsWrite", "1"}, {"mask1", std::to_string(EventMaskForType(kEventType))}};

TEST(CallbackMisuse, EventsSentFromCloseAreRefusedAndReleasesHonoured)
{
    MisusedService service({});
    const std::string sender =
        service.AddProbe("sender.so", {{"id", "0x30"}, {"send", "Open,Close"}, {"sendCalls", "0"},
                                       {"sendCount", "3"}, {"sendPayload", "32"}, {"sendFlags", "0x0002"},
                                       {"sendType", std::to_string(kEventType)}});
    zotest::ProbeConfig keeper = kReceiver;
    // It also takes the scheduler's start alarm (route 2), so that the stop begins
    // once the core has sent all it sends at the start.
    keeper.insert(keeper.end(), {{"keep", "1"}, {"releaseAtClose", "1"}, {"mask2", "0x02000010"}});
    const std::string receiver = service.AddProbe("receiver.so", keeper);
    ASSERT_TRUE(service.Start()) << "The service should start; it wrote:\n" << service.Output();
    // The misuse plugin's one event, the sender's three from Open and the alarm.
    ASSERT_TRUE(zotest::WaitUntil([&] { return zotest::ProbeCalls(receiver, "Write").size() == 5; }))
        << service.Output();
    const int status = service.Stop();
    const std::string output = service.Output();
    EXPECT_EQ(status, 0) << output;

    const auto sent = zotest::ProbeCalls(sender, "Sent");
    ASSERT_EQ(sent.size(), 6u) << output;
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].Out<_EventParmsOut>().result, i < 3 ? EVENT_RESULT_OK : EVENT_RESULT_NO_MEMORY)
            << "Event " << i << ": those of Open are accepted, those of Close refused, never accepted and dropped.";
    EXPECT_EQ(zotest::ProbeCalls(receiver, "Write").size(), 5u) << "Nothing sent after the stop began is delivered.";
    const auto released = zotest::ProbeCalls(receiver, "Released");
    // The five events and the core's broadcasts it was handed.
    ASSERT_GE(released.size(), 5u) << "The keeper releases what it kept at its Close.";
    for (const auto& r : released)
        EXPECT_EQ(r.Out<_EventParmsOut>().result, EVENT_RESULT_OK) << "A release is honoured during the stop.";
    EXPECT_TRUE(Contains(output, "The stop refused 3 events sent after it began.")) << output;
}

TEST(CallbackMisuse, MissingRecordsAndCallsAfterUnloadAreRefusedAndTheServiceGoesOn)
{
    MisusedService service({{"nulls", "1"}, {"late", "1"}, {"lateSends", "1000"}});
    const std::string receiver = service.AddProbe("receiver.so", kReceiver);
    ASSERT_TRUE(service.Start()) << "The service should start; it wrote:\n" << service.Output();
    ASSERT_TRUE(zotest::WaitUntil([&] { return zotest::ProbeCalls(receiver, "Write").size() == 1; }))
        << "The event sent after the missing records should still be delivered; the service wrote:\n"
        << service.Output();

    const int status = service.Stop();
    const std::string output = service.Output();
    EXPECT_EQ(status, 0) << "Calls after Unload, even at the process's exit, must not end the service:\n" << output;
    // The input record missing: refused where there is an answer record; without
    // one there is nowhere to answer, and the call merely returns.
    EXPECT_EQ(service.Results(), (std::vector<std::string>{"null-in result=-1", "null-out", "null-both",
                                                            "valid result=0", "late result=-1 count=1000",
                                                            "exit result=-1"}))
        << output;
    EXPECT_EQ(zotest::ProbeCalls(receiver, "Write").size(), 1u) << "Refused calls deliver nothing.";
}

TEST(CallbackMisuse, HaltsPastTheBoundAreRefused)
{
    const uint32_t halts = CReaderRegistry::kMaxHalts + 1000;
    MisusedService service({{"halts", std::to_string(halts)}});
    ASSERT_TRUE(service.Start()) << "The service should start; it wrote:\n" << service.Output();
    EXPECT_EQ(service.Stop(), 0) << service.Output();
    const std::vector<std::string> results = service.Results();
    EXPECT_TRUE(std::find(results.begin(), results.end(),
                          "halts refused=1000 of=" + std::to_string(halts)) != results.end())
        << "Every halt of a request past the bound's should be answered -1:\n" << Joined(results);
}

TEST(CallbackMisuse, ReadThreadsTheSystemRefusesAreLoggedOnceWithTheirCount)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "The sanitizers reserve terabytes of address space, which the limit below would refuse.";
#endif
    // Each read thread reserves its stack, so a few gigabytes of address space hold
    // a few hundred blocked readers at most. Sent from Open, the requests use it up
    // before the core starts its own threads; sent once the core's alarm shows them
    // running, before the stop. Either way the core's threads and the stop have room.
    const struct {
        const char* when;
        const char* readsOnAlarm;
    } cases[] = {{"from Open", "0"}, {"once the core runs", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const uint32_t requests = 5000, readType = 0x200;
        const std::string readsLine = "reads not-ok=0 of=" + std::to_string(requests);
        MisusedService service({{"reads", std::to_string(requests)}, {"readType", std::to_string(readType)},
                                {"readFlags", "0x0004"}, {"readsOnAlarm", c.readsOnAlarm}});
        const std::string reader =
            service.AddProbe("reader.so", {{"id", "0x20"}, {"supportsRead", "1"}, {"block", "1"},
                                           {"mask2", std::to_string(EventMaskForType(readType))}});
        ASSERT_TRUE(service.Start({"prlimit", "--as=3221225472", "--"}))
            << "The service should start; it wrote:\n" << service.Output();
        ASSERT_TRUE(zotest::WaitUntil([&] { return Joined(service.Results()).find("reads ") != std::string::npos; }))
            << "The requests should go out:\n" << service.Output();
        const int status = service.Stop();
        const std::string output = service.Output();
        EXPECT_EQ(status, 0) << output;
        for (const char* own : {"event handler thread", "scheduler thread", "stop watchdog thread"})
            EXPECT_FALSE(Contains(output, std::string("Could not start the ") + own))
                << "The core's own threads keep room:\n" << output;

        // The service's own asynchronous read (request 0) is not one of the requests.
        const std::vector<zotest::ProbeCall> reads = zotest::ProbeCalls(reader, "Read");
        const size_t started = std::count_if(reads.begin(), reads.end(), [](const zotest::ProbeCall& call) {
            return call.In<_ReadParmsIn>().requestId != 0;
        });
        ASSERT_GT(started, 0u) << output;
        ASSERT_LT(started, requests) << "The address space should not hold a thread for every request.";
        const std::vector<std::string> results = service.Results();
        EXPECT_TRUE(std::find(results.begin(), results.end(), readsLine) != results.end())
            << "A read request is answered 0 whether its threads start or not:\n" << Joined(results);
        EXPECT_EQ(Count(output, "Could not start a read thread for request "), 1u)
            << "The first refusal is logged, the others counted:\n" << output;
        EXPECT_TRUE(Contains(output, "Read threads could not be started until the stop; " +
                                         std::to_string(requests - started - 1) + " more were refused."))
            << "The stop should give the number of the others:\n" << output;
    }
}

}  // namespace
