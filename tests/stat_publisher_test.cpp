// The counters segment as the publisher writes it: the -1 refusals told apart by
// cause (a full queue, no memory for the copy, the stop), each sender's row given at
// its first event, a plugin's own counters by name and value, and the file's header,
// mode and removal.
// test-labels: unit
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "core/stat_publisher.h"
#include "support/core_fixture.h"

namespace {

using zotest::MakeEvent;
using zotest::Send;
using zotest::TestCore;

// The segment as a reader copies it from the file.
zo::stat::Segment ReadSegment(const std::string& path)
{
    zo::stat::Segment segment;
    memset(&segment, 0, sizeof segment);
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << "the segment should be at " << path;
    if (fd >= 0) {
        EXPECT_EQ(read(fd, &segment, sizeof segment), static_cast<ssize_t>(sizeof segment));
        close(fd);
    }
    return segment;
}

std::atomic<bool> g_failCopies{false};
void* MaybeAlloc(size_t size) { return g_failCopies ? nullptr : malloc(size); }

TEST(StatPublisher, RefusalsOfMinusOneAreToldApartByCauseAndCountedForTheirSender)
{
    TestCore pc;
    zotest::TempDir dir;
    const std::string path = dir / "segment";
    CStatPublisher publisher;
    ASSERT_TRUE(publisher.Create(path));
    CCoreTestPeer(pc.core).m_pfnAllocPayload = &MaybeAlloc;
    const std::string payload(100, 'p');
    const uint32_t kSender = 7;

    // Room for two events: the third finds the queue full.
    CCoreTestPeer(pc.core).m_eventQueue.Budget().SetBound(2 * CQueueBudget::EventBytes(100));
    EXPECT_EQ(Send(MakeEvent(kSender, EVENT_ROUTE_1, 0x101), payload), EVENT_RESULT_OK);
    EXPECT_EQ(Send(MakeEvent(kSender, EVENT_ROUTE_1, 0x101), payload), EVENT_RESULT_OK);
    EXPECT_EQ(Send(MakeEvent(kSender, EVENT_ROUTE_1, 0x101), payload), EVENT_RESULT_NO_MEMORY);
    zotest::TakeQueuedEvents(pc.core);
    // Room again, but no memory for the copy.
    g_failCopies = true;
    EXPECT_EQ(Send(MakeEvent(kSender, EVENT_ROUTE_1, 0x101), payload), EVENT_RESULT_NO_MEMORY);
    g_failCopies = false;
    // Another sender, refused once the stop has begun.
    CCoreTestPeer(pc.core).m_eventQueue.Budget().Close();
    EXPECT_EQ(Send(MakeEvent(kSender + 1, EVENT_ROUTE_1, 0x101), payload), EVENT_RESULT_NO_MEMORY);

    publisher.Publish(pc.core);
    const zo::stat::Segment s = ReadSegment(path);
    EXPECT_EQ(memcmp(s.header.magic, zo::stat::kMagic, sizeof s.header.magic), 0);
    EXPECT_EQ(s.header.version, zo::stat::kLayoutVersion);
    EXPECT_EQ(s.header.pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(s.header.state, static_cast<uint32_t>(zo::stat::kRunning));
    EXPECT_EQ(s.header.sequence % 2, 0u) << "a finished update leaves the sequence even";
    EXPECT_NE(s.header.sequence, 0u);
    EXPECT_EQ(s.core.admitted, 2u);
    EXPECT_EQ(s.core.refused[zo::stat::kNoMemory], 3u);
    EXPECT_EQ(s.core.refusedFullQueue, 1u);
    EXPECT_EQ(s.core.refusedCopyFailed, 1u);
    EXPECT_EQ(s.core.refusedStopping, 1u);
    for (int kind : {zo::stat::kHalted, zo::stat::kNoStream, zo::stat::kStreamLimit, zo::stat::kThrottled})
        EXPECT_EQ(s.core.refused[kind], 0u) << "refusal kind " << kind;
    // Rows in the order the senders were first met, after the core's.
    ASSERT_EQ(s.header.rows, 3u);
    EXPECT_EQ(s.rows[0].id, static_cast<uint32_t>(CORE_ID));
    EXPECT_EQ(s.rows[1].id, kSender);
    EXPECT_EQ(s.rows[1].refused, 2u);
    EXPECT_EQ(s.rows[2].id, kSender + 1);
    EXPECT_EQ(s.rows[2].refused, 1u);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    publisher.Remove();
    EXPECT_FALSE(zotest::FileExists(path)) << "a clean stop removes the segment";
}

TEST(StatPublisher, APluginsOwnCountersArePublishedInItsRowByName)
{
    TestCore pc;
    pc.Add("counted.so", {{"id", "0xC0C2"}, {"mask1", "0xFFFFFFFF"}}, "counted");
    pc.Add("plain.so", {{"id", "0x51"}});
    zotest::TempDir dir;
    CStatPublisher publisher;
    ASSERT_TRUE(publisher.Create(dir / "segment"));
    publisher.Bind(pc.core);
    // Three Write calls, as dispatch makes them, show in the plugin's own counter.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Send(MakeEvent(0x51, EVENT_ROUTE_1, 0x101), "x"), EVENT_RESULT_OK);
    pc.core.ProcessEvents();
    publisher.Publish(pc.core);
    const zo::stat::Segment s = ReadSegment(dir / "segment");
    ASSERT_EQ(s.header.rows, 3u);
    const zo::stat::Row& counted = s.rows[1];
    EXPECT_EQ(counted.id, 0xC0C2u);
    EXPECT_STREQ(counted.file, "counted.so");
    ASSERT_EQ(counted.ownCount, 2u);
    EXPECT_STREQ(counted.own[0].name, "writes");
    EXPECT_EQ(counted.own[0].value, 3u);
    EXPECT_STREQ(counted.own[1].name, "accepted");
    EXPECT_EQ(counted.writeCalls, 3u);
    const zo::stat::Row& plain = s.rows[2];
    EXPECT_STREQ(plain.file, "plain.so");
    EXPECT_EQ(plain.ownCount, 0u) << "a plugin without the export publishes none";
    EXPECT_EQ(plain.sent, 3u);
    publisher.Unbind();
    publisher.Remove();
}

TEST(StatPublisher, ReceiversPastTheRowsAreDeliveredToAndCountedTogether)
{
    TestCore pc;
    pc.Add("sender.so", {{"id", "0x51"}});
    // Row 0 is the core's and row 1 the sender's; eight receivers find no row.
    const uint32_t receivers = zo::stat::kMaxRows + 6, events = 3;
    for (uint32_t i = 0; i < receivers; ++i)
        pc.Add("counted" + std::to_string(i) + ".so", {{"id", std::to_string(0xC000 + i)}, {"mask1", "0xFFFFFFFF"}},
               "counted");
    zotest::TempDir dir;
    CStatPublisher publisher;
    ASSERT_TRUE(publisher.Create(dir / "segment"));
    publisher.Bind(pc.core);
    for (uint32_t i = 0; i < events; ++i)
        EXPECT_EQ(Send(MakeEvent(0x51, EVENT_ROUTE_1, 0x101), "x"), EVENT_RESULT_OK);
    pc.core.ProcessEvents();
    publisher.Publish(pc.core);
    const zo::stat::Segment s = ReadSegment(dir / "segment");
    ASSERT_EQ(s.header.rows, zo::stat::kMaxRows);
    EXPECT_EQ(s.rows[1].id, 0x51u);
    EXPECT_EQ(s.rows[1].sent, events);
    for (uint32_t row = 2; row < zo::stat::kMaxRows; ++row) {
        EXPECT_EQ(s.rows[row].id, 0xC000 + row - 2);
        EXPECT_EQ(s.rows[row].writeCalls, events) << "row " << row;
        EXPECT_EQ(s.rows[row].own[0].value, events) << "row " << row;
    }
    EXPECT_EQ(s.core.delivered, uint64_t(receivers) * events) << "every receiver, with a row or without, got each";
    publisher.Unbind();
    publisher.Remove();
}

// Two streams in turn, and receivers that take both, one of them or none: each is
// counted exactly, and the timed calls fall on the receiver of one stream as often as
// on the others, which a fixed even gap between timed events would not give it.
TEST(StatPublisher, CallsAreCountedExactlyAndSampledForAReceiverOfEveryOtherEvent)
{
    TestCore pc;
    pc.Add("sender.so", {{"id", "0x51"}});
    pc.Add("both.so", {{"id", "0xC001"}, {"mask1", "0xFFFFFFFF"}}, "counted");
    pc.Add("first.so", {{"id", "0xC002"}, {"mask1", "0x101"}}, "counted");
    pc.Add("neither.so", {{"id", "0xC003"}, {"mask1", "0x4"}}, "counted");
    zotest::TempDir dir;
    CStatPublisher publisher;
    ASSERT_TRUE(publisher.Create(dir / "segment"));
    publisher.Bind(pc.core);
    const uint32_t rounds = 256, perRound = 256;
    for (uint32_t r = 0; r < rounds; ++r) {
        for (uint32_t i = 0; i < perRound; ++i)
            ASSERT_EQ(Send(MakeEvent(0x51, EVENT_ROUTE_1, i % 2 ? 0x102 : 0x101), "x"), EVENT_RESULT_OK);
        // Drains of every length, so that the count to the next timed event runs on across them.
        pc.core.ProcessEvents();
    }
    publisher.Publish(pc.core);
    const zo::stat::Segment s = ReadSegment(dir / "segment");
    const uint32_t events = rounds * perRound;
    ASSERT_EQ(s.header.rows, 5u);
    EXPECT_EQ(s.rows[1].sent, events);
    const struct {
        uint32_t row;
        uint64_t calls;
    } expected[] = {{2, events}, {3, events / 2}, {4, 0}};
    for (const auto& e : expected) {
        SCOPED_TRACE(s.rows[e.row].file);
        EXPECT_EQ(s.rows[e.row].writeCalls, e.calls);
        EXPECT_EQ(s.rows[e.row].own[0].value, e.calls);
        EXPECT_EQ(s.rows[e.row].ioctlCalls, 0u);
        // About one call in sample_every: the gaps are drawn at random around it.
        const double mean = double(e.calls) / s.header.sampleEvery;
        EXPECT_GE(s.rows[e.row].sampledCalls, uint64_t(mean / 2));
        EXPECT_LE(s.rows[e.row].sampledCalls, uint64_t(mean * 3 / 2 + 1));
    }
    EXPECT_EQ(s.core.delivered, events + events / 2);
    publisher.Unbind();
    publisher.Remove();
}

}  // namespace
