// Allocation failure on the event path: a fixed scenario of real plugins is run
// once for every allocation it makes, with that allocation failing (and, in the
// persistent mode, every later one too), until a run makes no allocation that the
// failure reaches. Every run must end without a crash, a leak or a hang, with every
// accepted event delivered once to each of its receivers unless dispatch counted the
// delivery as skipped, and with each failure answered as the core answers it: a
// payload copy, queue growth or a new stream answers -1; a buffer reference skips
// the delivery it guards; a halt that cannot be recorded answers -1; the list of a
// read request's readers, a read thread, its copy, its note or its system thread
// refuses the read with a logged error, and so does its registry entry.
// test-labels: unit, threaded
#include <string.h>

#include <iostream>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "base/alloc_fault.h"
#include "support/core_fixture.h"
#include "support/captured_log.h"

namespace {

using zo::CAllocFault;
using zotest::MakeEvent;
using zotest::ProbeCalls;
using zotest::TestCore;
using zotest::Send;
using zotest::CapturedLog;
using zotest::WaitUntil;

TEST(AllocFault, CountsChecksAndFailsTheNthOrEveryOneFromIt)
{
    struct Case {
        unsigned long n;
        bool persistent;
        const char* fails;  // of six checks
    } cases[] = {{1, false, "x....."}, {3, false, "..x..."}, {3, true, "..xxxx"}, {9, true, "......"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + (c.persistent ? " persistent" : " transient"));
        CAllocFault::Arm(c.n, c.persistent);
        std::string fails;
        for (int i = 0; i < 6; ++i)
            fails += CAllocFault::Fails() ? 'x' : '.';
        CAllocFault::Disarm();
        EXPECT_EQ(fails, c.fails);
        EXPECT_EQ(CAllocFault::Checks(), 6u);
        EXPECT_FALSE(CAllocFault::Fails()) << "A disarmed check should never fail.";
        EXPECT_EQ(CAllocFault::Checks(), 6u) << "A disarmed check should not be counted.";
    }
}


const uint32_t kSource = 10, kReaderId = 4, kRequest = 7, kHalted = 8;
const char kWalkRefused[] = "Could not start the read threads for request 7.";
const char kThreadRefused[] = "Could not start a read thread for request 7 of the plugin with id 4.";
const char kNotRegistered[] = "Could not register the read thread for request 7.";

// What the runs showed, summed over every failing allocation.
struct Seen {
    int refused = 0;           // events answered -1
    int haltsRefused = 0;      // halts answered -1
    int walksRefused = 0;      // read requests whose readers could not be listed
    int skipped = 0;           // deliveries dispatch skipped
    int threadRefused = 0;     // read threads refused at their start
    int notRegistered = 0;     // read threads that could not register
};

// Runs the scenario with the nth allocation failing; false once no allocation of
// the run was made to fail.
bool RunScenario(unsigned long n, bool persistent, Seen& seen)
{
    CapturedLog log;
    TestCore pc;
    // The reader's events (type 0x100) pass the keeper by, so that its second
    // handoff waits only for the first buffer's delivery.
    const std::string keeper = pc.Add("keeper.so", {{"id", "1"}, {"supportsWrite", "1"}, {"mask0", "0xFFFFFEFF"},
                                                    {"keep", "1"}, {"releaseAtClose", "1"}});
    const std::string releaser = pc.Add("releaser.so", {{"id", "2"}, {"supportsWrite", "1"}, {"mask0", "0xFFFFFFFF"},
                                                        {"keep", "1"}, {"releaseThread", "1"}});
    const std::string plain = pc.Add("plain.so", {{"id", "3"}, {"supportsWrite", "1"}, {"mask0", "0xFFFFFFFF"}});
    const std::string reader = pc.Add("reader.so", {{"id", "4"}, {"supportsRead", "1"}, {"mask1", "0xFFFFFFFF"},
                                                    {"send", "Read"}, {"sendCount", "2"}, {"sendPayload", "16"},
                                                    {"sendFlags", "0x0001"}, {"sendType", "0x100"}});
    pc.OpenAll();
    const std::vector<std::string> writers = {keeper, releaser, plain};
    const std::vector<std::string> all = {keeper, releaser, plain, reader};

    // The events of the test thread, each with a payload of its own but the last;
    // the stream start and its continuation are tracked.
    struct Sent {
        std::vector<uint8_t> payload;
        uint32_t flags, type;
        bool start;
        int32_t result;
    } sent[] = {
        {std::vector<uint8_t>(32, 0xA1), EVENT_ROUTE_0, 0x10, false, 0},
        {std::vector<uint8_t>(24, 0xA2), EVENT_ROUTE_0, 0x01000000, true, 0},
        {std::vector<uint8_t>(20, 0xA3), EVENT_ROUTE_0, 0x01000000, false, 0},
        {std::vector<uint8_t>(8, 0xA4), EVENT_BROADCAST, 0x20, false, 0},
        {std::vector<uint8_t>(), EVENT_ROUTE_0, 0x30, false, 0},
    };
    char request[12] = "read this";
    const void* readEntry = reinterpret_cast<const void*>(pc.Plugin(reader).Read);

    CAllocFault::Arm(n, persistent);
    for (Sent& s : sent) {
        _EventParmsIn e = MakeEvent(kSource, s.flags, s.type, s.payload.empty() ? nullptr : s.payload.data(),
                                    s.payload.size());
        e.body[EVENT_BODY_STREAM_START] = s.start;
        s.result = Send(e);
    }
    const int32_t halt = Send(MakeEvent(0, EVENT_HALT, 0, nullptr, 0, kHalted));
    EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_1, 0, request, sizeof request, kRequest)), EVENT_RESULT_OK)
        << "A read request is always answered 0.";
    // The read thread, if one started, is noted until its Read has returned; its
    // second event waits for the first buffer to be delivered, or to be refused.
    const auto readEnded = [&] { return !CCoreTestPeer(pc.core).m_pluginCalls.InProgress(&readEntry, 1); };
    EXPECT_TRUE(WaitUntil([&] { return readEnded() || ProbeCalls(reader, "Sending").size() == 2; }));
    pc.Drain();
    EXPECT_TRUE(WaitUntil(readEnded)) << "The read thread should end once its Read returned.";
    pc.Drain();
    CAllocFault::Disarm();
    const bool hit = CAllocFault::Failures() != 0;

    EXPECT_EQ(pc.QueueSize(), 0u) << "The drain should leave nothing queued.";
    EXPECT_EQ(CCoreTestPeer(pc.core).m_eventQueue.Budget().Held(), 0u) << "Every reserved byte should have been given back.";
    EXPECT_TRUE(CCoreTestPeer(pc.core).m_readers.Readers().empty()) << "No read thread should be left in the registry.";
    const bool halted = CCoreTestPeer(pc.core).m_readers.HaltedIds().count(kHalted) != 0;
    const long continuations = CCoreTestPeer(pc.core).m_streams.Continuations(kSource);
    const unsigned long skipped = CCoreTestPeer(pc.core).m_skippedDeliveries;
    const std::string errors = log.Errors();
    pc.Shutdown();

    // Results: a failed copy or queue growth answers -1; its stream is then closed,
    // so that a continuation finds none.
    for (const Sent& s : sent) {
        if (&s == &sent[2] && sent[1].result == EVENT_RESULT_NO_MEMORY)
            EXPECT_EQ(s.result, EVENT_RESULT_NO_STREAM) << "A refused start should leave no stream open.";
        else
            EXPECT_TRUE(s.result == EVENT_RESULT_OK || s.result == EVENT_RESULT_NO_MEMORY) << "Got " << s.result;
    }
    const bool streamOpen = sent[1].result == EVENT_RESULT_OK && sent[2].result == EVENT_RESULT_OK;
    EXPECT_EQ(continuations, streamOpen ? 1 : -1) << "A refused continuation should close its stream.";

    EXPECT_TRUE(halt == EVENT_RESULT_OK || halt == EVENT_RESULT_NO_MEMORY) << "Got " << halt;
    EXPECT_EQ(halted, halt == EVENT_RESULT_OK) << "A halt should be recorded exactly when it answered 0.";

    // The read thread: refused and logged, or it read and sent one event.
    const auto reads = ProbeCalls(reader, "Read");
    const auto readerSent = ProbeCalls(reader, "Sent");
    const bool walkRefused = errors.find(kWalkRefused) != std::string::npos;
    const bool threadRefused = errors.find(kThreadRefused) != std::string::npos;
    const bool notRegistered = errors.find(kNotRegistered) != std::string::npos;
    std::vector<int32_t> readerResults;
    if (walkRefused || threadRefused || notRegistered) {
        EXPECT_TRUE(reads.empty()) << "A read thread that was refused should not read.";
        EXPECT_EQ(walkRefused + threadRefused + notRegistered, 1) << "One read is refused once; got: " << errors;
    } else {
        EXPECT_EQ(errors, "") << "Only the refusal of the read thread is logged.";
        EXPECT_EQ(reads.size(), 1u) << "The read thread should have read.";
        if (!reads.empty()) {
            EXPECT_EQ(reads[0].In<_ReadParmsIn>().payloadSize, sizeof request);
        }
        EXPECT_EQ(readerSent.size(), 2u);
        for (const auto& call : readerSent) {
            readerResults.push_back(call.Out<_EventParmsOut>().result);
            EXPECT_TRUE(readerResults.back() == EVENT_RESULT_OK || readerResults.back() == EVENT_RESULT_NO_MEMORY)
                << "Got " << readerResults.back();
        }
    }

    // Deliveries: at most one per receiver and accepted event, none of a refused
    // one; those missing are the ones dispatch counted as skipped.
    std::map<std::vector<uint8_t>, int> receivers;  // payload of an accepted event -> its receivers
    for (const Sent& s : sent)
        if (s.result == EVENT_RESULT_OK)
            receivers[s.payload] = s.flags & EVENT_BROADCAST ? all.size() : writers.size();
    for (size_t i = 0; i < readerResults.size(); ++i)
        if (readerResults[i] == EVENT_RESULT_OK)
            receivers[readerSent[i].payload] = writers.size() - 1;
    int expected = 0, delivered = 0;
    for (const auto& r : receivers)
        expected += r.second;
    for (const std::string& path : all) {
        std::map<std::vector<uint8_t>, int> got;
        for (const char* entry : {"Write", "IOCTL"})
            for (const auto& call : ProbeCalls(path, entry))
                ++got[call.payload];
        for (const auto& g : got) {
            EXPECT_EQ(g.second, 1) << path << " should get each event once.";
            EXPECT_EQ(receivers.count(g.first), 1u) << path << " got an event that was refused.";
            delivered += g.second;
        }
    }
    EXPECT_EQ(delivered + skipped, static_cast<unsigned long>(expected))
        << "Every accepted event should reach each of its receivers, or be counted as skipped.";

    for (const Sent& s : sent)
        seen.refused += s.result == EVENT_RESULT_NO_MEMORY;
    for (int32_t result : readerResults)
        seen.refused += result == EVENT_RESULT_NO_MEMORY;
    seen.haltsRefused += halt == EVENT_RESULT_NO_MEMORY;
    seen.walksRefused += walkRefused;
    seen.skipped += skipped;
    seen.threadRefused += threadRefused;
    seen.notRegistered += notRegistered;
    if (!hit) {
        EXPECT_EQ(delivered, expected) << "A run without a failure should deliver everything.";
        EXPECT_EQ(readerResults, std::vector<int32_t>(2, EVENT_RESULT_OK));
    }
    return hit;
}

TEST(AllocFault, EveryAllocationOfTheEventPathCanFail)
{
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent ? "persistent" : "transient");
        Seen seen;
        unsigned long n = 1;
        for (; n < 200; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            if (!RunScenario(n, persistent, seen) || HasFatalFailure() || HasFailure())
                break;
        }
        std::cout << (persistent ? "persistent" : "transient") << ": " << n - 1 << " failing runs, "
                  << seen.refused << " events refused, " << seen.haltsRefused << " halts refused, "
                  << seen.skipped << " deliveries skipped, " << seen.walksRefused << " read requests refused, "
                  << seen.threadRefused << " read threads refused, " << seen.notRegistered
                  << " read threads unregistered\n";
        EXPECT_LT(n, 200u) << "The scenario should end up making no allocation that fails.";
        EXPECT_GT(seen.refused, 0) << "Some failure should have refused an event.";
        EXPECT_GT(seen.haltsRefused, 0) << "Some failure should have refused a halt.";
        EXPECT_GT(seen.skipped, 0) << "Some failure should have skipped a delivery.";
        EXPECT_GT(seen.walksRefused, 0) << "Some failure should have refused a read request's walk.";
        EXPECT_GT(seen.threadRefused, 0) << "Some failure should have refused a read thread.";
        EXPECT_GT(seen.notRegistered, 0) << "Some failure should have kept a read thread out of the registry.";
    }
}

}  // namespace
