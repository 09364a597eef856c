// The dispatch thread's gathering in the real service: with --gather, several
// senders' events still arrive each in the order sent, and once they stop the
// dispatch thread goes back to sleep until an event wakes it, as without it.
// test-labels: unit, e2e
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_support.h"
#include "zodvr/plugin.h"

namespace {

// Runs a real server process three times, once without gathering and twice with different --gather
// values, and holds each run to the same expectations. Sender probe plugins flood the service from
// threads of their own while a receiver probe logs each delivery. The test waits for the full
// count in that log, then replays it to check order and the delivering thread. Only after that
// does it look at how that thread sleeps, and last it stops the server and checks its exit status.
const char kPressKey[] = "press any key to stop the core";
// Three plugins with two threads of 300 sends each make 3 * 2 * 300 = 1800 events per run, spread
// over six independent sequences.
const unsigned kSenders = 3, kThreads = 2, kSends = 300;

TEST(GatherEndToEnd, SendersKeepTheirOrderAndAnIdleDispatchThreadSleepsUntilWoken)
{
    const std::vector<std::vector<std::string>> switchSets = {{}, {"--gather=1000"}, {"--gather=50"}};
    for (const auto& switches : switchSets) {
        SCOPED_TRACE(switches.empty() ? "without gathering" : switches[0]);
        zotest::TempDir dir;
        const std::string exe = dir / "zodvrserver";
        // The server runs from a copy so that it sits beside a plugins folder holding nothing but
        // this run's probes.
        zotest::CopyFile(zotest::ServerPath(), exe);
        chmod(exe.c_str(), 0755);
        zotest::MakeDir(dir / "plugins");
        std::vector<std::string> senders;
        // The ids 100, 101 and 102 come back as sourceId in the receiver's records, which is how
        // the senders are told apart below.
        for (unsigned i = 0; i < kSenders; ++i)
            senders.push_back(zotest::InstallProbe(dir / "plugins", "sender" + std::to_string(i) + ".so",
                                                   {{"id", std::to_string(100 + i)},
                                                    {"ownThreads", std::to_string(kThreads)},
                                                    {"ownSends", std::to_string(kSends)},
                                                    {"sendPayload", "16"},
                                                    {"sendFlags", "0x0002"}}));
        const std::string receiver = zotest::InstallProbe(dir / "plugins", "receiver.so",
                                                          {{"id", "300"}, {"supportsWrite", "1"}, {"mask1", "0x100"}});
        std::vector<std::string> argv = {exe, "-d"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        zotest::Process server(argv, {"HOME=" + dir.path()}, dir.path());
        ASSERT_TRUE(zotest::WaitUntil([&] { return server.Output().find(kPressKey) != std::string::npos; }))
            << "The service should start in the foreground; it wrote:\n" << server.Output();

        const size_t total = kSenders * kThreads * kSends;
        zotest::ProbeLogTail log(receiver);
        // The count must match exactly: a surplus event would keep the condition false until the
        // minute is over.
        ASSERT_TRUE(zotest::WaitUntil([&] { return log.Count("Write") == total; }, std::chrono::seconds(60)))
            << "Every event should be delivered; the service wrote:\n" << server.Output();
        const std::vector<zotest::ProbeCall> writes = zotest::ProbeCalls(receiver, "Write");
        ASSERT_EQ(writes.size(), total);
        // By (sender, thread): the last sequence number delivered.
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> last;
        std::set<long> tids;
        size_t outOfOrder = 0;
        for (const zotest::ProbeCall& w : writes) {
            uint32_t thread = 0, seq = 0;
            // Two 32-bit numbers are read from the front of the 16-byte payload, so a shorter one
            // must end the test before the copies.
            ASSERT_GE(w.payload.size(), 8u);
            memcpy(&thread, w.payload.data(), 4);
            memcpy(&seq, w.payload.data() + 4, 4);
            const auto key = std::make_pair(w.In<_WriteParmsIn>().sourceId, thread);
            const auto it = last.find(key);
            // Equal numbers count too, so a repeated event is caught: 5 after 5 is a fault, 6
            // after 5 is not.
            if (it != last.end() && it->second >= seq)
                ++outOfOrder;
            last[key] = seq;
            tids.insert(w.lwp);
        }
        EXPECT_EQ(outOfOrder, 0u) << "Each sender thread's events should arrive in the order sent.";
        EXPECT_EQ(last.size(), kSenders * kThreads);
        // This has to be an ASSERT, since the code below takes the first element of the set.
        ASSERT_EQ(tids.size(), 1u) << "One dispatch thread delivers every event.";

        // A dispatch thread that napped on would wait with a time-out at every look.
        const pid_t dispatch = static_cast<pid_t>(*tids.begin());
        // Polled, because the last delivery may be logged before the thread has settled into its
        // untimed sleep.
        EXPECT_TRUE(zotest::WaitUntil([&] { return zotest::SleepsUntimed(server.pid(), dispatch); }))
            << "Once the events stop, the dispatch thread should sleep until an event wakes it.";

        server.CloseStdin();
        EXPECT_EQ(server.Wait(), 0) << "The service should stop cleanly; it wrote:\n" << server.Output();
    }
}

}  // namespace
