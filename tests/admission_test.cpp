// Admission: what each kind of record does, stream tracking and throttling, the
// payload copy and its failure, read threads paced by the handoff, and many plugin
// threads sending, keeping and releasing at once.
// test-labels: unit, threaded
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "support/core_fixture.h"
#include "support/reader_handoff.h"
#include "threads/stored_provider.h"

namespace {

using zotest::MakeEvent;
using zotest::ProbeCall;
using zotest::ProbeCalls;
using zotest::Send;
using zotest::TestCore;
using zotest::WaitUntil;

// Bit 24 of the type. Together with route 0 it makes admission track an event as part of its
// source's stream; the untracked cases of the throttling test each lack one of the two.
const uint32_t kStreamType = 0x01000000;

// A tracked event of the source: its body byte is 1 for a start and 2 for a continuation. Any
// value other than 1 continues a stream, so 2 stands for no more than "not a start".
_EventParmsIn StreamEvent(uint32_t sourceId, bool start, const void* payload = nullptr, uint32_t size = 0)
{
    _EventParmsIn e = MakeEvent(sourceId, EVENT_ROUTE_0, kStreamType, payload, size);
    e.body[EVENT_BODY_STREAM_START] = start ? 1 : 2;
    return e;
}

// The open stream's counter, or -1 when the source has none.
long StreamCount(dvrcore& core, uint32_t sourceId)
{
    return CCoreTestPeer(core).m_streams.Continuations(sourceId);
}

size_t ReaderCount(dvrcore& core)
{
    return CCoreTestPeer(core).m_readers.Readers().size();
}

// Whether a reader's pending slot names buffer: the reader was not woken for it yet.
bool ReaderHolds(dvrcore& core, const void* buffer)
{
    bool held = false;
    for (const auto& reader : CCoreTestPeer(core).m_readers.Readers())
        held = held || reader.second == buffer;
    return held;
}

int32_t Result(const ProbeCall& call) { return call.Out<_EventParmsOut>().result; }

TEST(Admission, EachKindOfRecordDoesItsOwnThing)
{
    struct Case {
        const char* name;
        uint32_t flags, sourceId;
        bool queued, stillHalted;
    } cases[] = {
        {"flags 0x0201 from 5 is an ordinary event", 0x0201, 5, true, true},
        {"flags 0x1000 from 5 is an ordinary event", 0x1000, 5, true, true},
        {"flags 0x0200 from 5 is a release", 0x0200, 5, false, true},
        {"flags 0x0200 from 0 is a release for owner 0", 0x0200, 0, false, true},
        {"flags 0x1000 from 0 is a halt", 0x1000, 0, false, true},
        {"flags 0x1001 from 0 is a read request", 0x1001, 0, false, false},
        {"flags 0 from 0 is a read request", 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestCore pc;
        CCoreTestPeer(pc.core).m_readers.Halt(4);
        EXPECT_EQ(Send(MakeEvent(c.sourceId, c.flags, 0, nullptr, 0, 4)),
                  c.queued ? EVENT_RESULT_HALTED : EVENT_RESULT_OK);
        EXPECT_EQ(Send(MakeEvent(c.sourceId, c.flags)), EVENT_RESULT_OK);
        EXPECT_EQ(pc.QueueSize(), c.queued ? 1u : 0u);
        EXPECT_EQ(CCoreTestPeer(pc.core).m_readers.HaltedIds().count(4), c.stillHalted ? 1u : 0u);
    }
}

TEST(Admission, HaltRecordsTheRequestAndAReadRequestResumesIt)
{
    TestCore pc;
    EXPECT_EQ(Send(MakeEvent(0, EVENT_HALT, 0, nullptr, 0, 7)), EVENT_RESULT_OK);
    EXPECT_EQ(Send(MakeEvent(0, EVENT_HALT, 0, nullptr, 0, 7)), EVENT_RESULT_OK);
    EXPECT_EQ(Send(MakeEvent(0, EVENT_HALT, 0, nullptr, 0, 8)), EVENT_RESULT_OK);
    EXPECT_EQ(CCoreTestPeer(pc.core).m_readers.HaltedIds(), (std::set<uint32_t>{7, 8}));
    EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_1, 0, nullptr, 0, 7)), EVENT_RESULT_OK)
        << "A read request answers 0 even when no plugin reads.";
    EXPECT_EQ(CCoreTestPeer(pc.core).m_readers.HaltedIds(), (std::set<uint32_t>{8}));
}

TEST(Admission, QueuesTheCallersRecordWithACopyOfThePayload)
{
    TestCore pc;
    uint8_t payload[37];
    // The largest value is 36 * 7 = 252, so the 37 bytes all differ and a copy that is shifted or
    // cut short cannot compare equal.
    for (size_t i = 0; i < sizeof payload; ++i)
        payload[i] = (uint8_t)(i * 7);
    _EventParmsIn in = MakeEvent(5, 0x8003, 0x12345678, payload, sizeof payload);
    for (size_t i = 0; i < sizeof in.body; ++i)
        in.body[i] = (uint8_t)(255 - i);
    const _EventParmsIn before = in;
    uint8_t payloadBefore[sizeof payload];
    memcpy(payloadBefore, payload, sizeof payload);
    // The result starts out as a value other than the expected one, so the check below can pass
    // only if the core wrote it. The top bit is clear because braces refuse a constant that does
    // not fit the signed field.
    _EventParmsOut out = {sizeof out, 1, 0x7eadbeef};

    EXPECT_EQ(FlatPluginEvent(&in, &out), 0);
    EXPECT_EQ(out.result, EVENT_RESULT_OK);
    EXPECT_EQ(out.size, sizeof out) << "Only the result should be written.";
    EXPECT_EQ(memcmp(&in, &before, sizeof in), 0) << "The caller's record should be left as it was.";
    EXPECT_EQ(memcmp(payload, payloadBefore, sizeof payload), 0) << "The caller's payload should be left as it was.";

    const auto queued = pc.Queued();
    ASSERT_EQ(queued.size(), 1u);
    _EventParmsIn expected = before;
    // Taking over the one pointer that may differ lets a single memcmp cover the rest of the
    // record, body included.
    expected.payload = queued[0].payload;
    EXPECT_EQ(memcmp(&queued[0], &expected, sizeof expected), 0)
        << "The queued record should be the caller's with only the payload pointer changed.";
    EXPECT_NE(queued[0].payload, (void*)payload) << "The core should queue a copy of its own.";
    ASSERT_NE(queued[0].payload, nullptr);
    EXPECT_EQ(memcmp(queued[0].payload, payload, sizeof payload), 0);
}

// A payload exists only when its pointer and its size are both nonzero. If either is missing, the
// queued record has a null pointer and size 0, so null with size 10 must not reach a plugin as 10
// bytes.
TEST(Admission, AnEmptyPayloadIsQueuedAsNone)
{
    char data[10] = "123456789";
    struct Case {
        const char* name;
        void* payload;
        uint32_t size;
        bool copied;
    } cases[] = {
        {"pointer with size 0", data, 0, false},
        {"null with size 10", nullptr, 10, false},
        {"null with size 0", nullptr, 0, false},
        {"pointer with size 10", data, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestCore pc;
        EXPECT_EQ(Send(MakeEvent(5, EVENT_ROUTE_1, 0, c.payload, c.size)), EVENT_RESULT_OK);
        const auto queued = pc.Queued();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].payload != nullptr, c.copied);
        EXPECT_EQ(queued[0].payloadSize, c.copied ? c.size : 0u);
    }
}

TEST(Admission, AStreamAdmits766ContinuationsAfterEachStart)
{
    TestCore pc;
    EXPECT_EQ(Send(StreamEvent(5, false)), EVENT_RESULT_NO_STREAM) << "A continuation needs an open stream.";
    EXPECT_EQ(StreamCount(pc.core, 5), -1);
    // The second round shows that a stream closed by the limit is not barred for good: a new start
    // opens it at 0 with the full allowance.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(Send(StreamEvent(5, true)), EVENT_RESULT_OK);
        EXPECT_EQ(StreamCount(pc.core, 5), 0);
        for (int i = 0; i < 766; ++i)
            ASSERT_EQ(Send(StreamEvent(5, false)), EVENT_RESULT_OK) << "continuation " << i + 1;
        EXPECT_EQ(StreamCount(pc.core, 5), 766);
        // The limit answers once. This continuation finds the count at 766, is refused and closes
        // the stream, so the next one gets the answer of a source without a stream.
        EXPECT_EQ(Send(StreamEvent(5, false)), EVENT_RESULT_STREAM_LIMIT);
        EXPECT_EQ(StreamCount(pc.core, 5), -1) << "The 767th continuation should close the stream.";
        EXPECT_EQ(Send(StreamEvent(5, false)), EVENT_RESULT_NO_STREAM);
    }
    // Each round queues its start and 766 continuations, 767 events, which makes 1534; the refused
    // ones leave nothing in the queue.
    EXPECT_EQ(pc.QueueSize(), 2u * 767);

    // A start restarts the count of an open stream; other sources have their own.
    EXPECT_EQ(Send(StreamEvent(5, true)), EVENT_RESULT_OK);
    EXPECT_EQ(Send(StreamEvent(5, false)), EVENT_RESULT_OK);
    EXPECT_EQ(Send(StreamEvent(6, false)), EVENT_RESULT_NO_STREAM);
    // The count stands at 1 after the continuation above, so the 0 read below can come only from
    // this second start.
    EXPECT_EQ(Send(StreamEvent(5, true)), EVENT_RESULT_OK);
    EXPECT_EQ(StreamCount(pc.core, 5), 0);
    // streamStart must be exactly 1 to start.
    _EventParmsIn notStart = StreamEvent(6, true);
    // The low bit of 0x81 is set, so a test of that bit alone would take this for a start. Source
    // 6 has no stream, and the answer shows it was treated as a continuation.
    notStart.body[EVENT_BODY_STREAM_START] = 0x81;
    EXPECT_EQ(Send(notStart), EVENT_RESULT_NO_STREAM);
}

TEST(Admission, ThrottlingRefusesTrackedStreamsOnly)
{
    TestCore pc;
    EXPECT_EQ(Send(StreamEvent(5, true)), EVENT_RESULT_OK);
    CCoreTestPeer(pc.core).m_bThrottling = true;
    EXPECT_EQ(Send(StreamEvent(5, false)), EVENT_RESULT_THROTTLED);
    EXPECT_EQ(StreamCount(pc.core, 5), -1) << "Throttling should close an open stream.";
    EXPECT_EQ(Send(StreamEvent(6, true)), EVENT_RESULT_THROTTLED);
    EXPECT_EQ(StreamCount(pc.core, 6), -1) << "A start while throttling should leave no stream.";
    EXPECT_EQ(Send(StreamEvent(6, false)), EVENT_RESULT_NO_STREAM);
    EXPECT_EQ(pc.QueueSize(), 1u);

    struct Case {
        const char* name;
        uint32_t flags, type;
    } untracked[] = {
        {"route 0 with bit 24 clear", EVENT_ROUTE_0, 0x02000010},
        {"bit 24 without route 0", EVENT_ROUTE_1 | EVENT_ROUTE_8, kStreamType},
        {"bit 24 with broadcast only", EVENT_BROADCAST, 0xFF000000},
    };
    for (const auto& c : untracked) {
        SCOPED_TRACE(c.name);
        _EventParmsIn e = MakeEvent(7, c.flags, c.type);
        EXPECT_EQ(Send(e), EVENT_RESULT_OK) << "An untracked continuation is never refused.";
        e.body[EVENT_BODY_STREAM_START] = 1;
        EXPECT_EQ(Send(e), EVENT_RESULT_OK);
        EXPECT_EQ(StreamCount(pc.core, 7), -1) << "Untracked events open no stream.";
    }
    CCoreTestPeer(pc.core).m_bThrottling = false;
    EXPECT_EQ(Send(StreamEvent(6, true)), EVENT_RESULT_OK);
}

// Globals, because the core takes the allocator as a plain function pointer with no room for a
// context. They are atomic since payloads are copied on whichever thread sends. The tests share
// them, so one that counts sets the counter to 0 first, and one that fails allocations switches
// that off again.
std::atomic<int> g_allocations{0};
std::atomic<bool> g_failAllocations{false};
void* CountingAlloc(size_t size)
{
    // A refused request is not counted, so the counter holds the copies that were really made.
    if (g_failAllocations)
        return nullptr;
    ++g_allocations;
    // The memory must come from malloc, because the core gives payload buffers back with free.
    return malloc(size);
}

TEST(Admission, APayloadThatCannotBeCopiedIsDroppedAndClosesItsStream)
{
    TestCore pc;
    CCoreTestPeer(pc.core).m_pfnAllocPayload = &CountingAlloc;
    g_allocations = 0;
    char data[8] = "payload";
    EXPECT_EQ(Send(StreamEvent(5, true, data, sizeof data)), EVENT_RESULT_OK);
    EXPECT_EQ(Send(StreamEvent(6, true)), EVENT_RESULT_OK);
    g_failAllocations = true;
    struct Case {
        const char* name;
        _EventParmsIn event;
        int32_t result;
        long streamAfter;
    } cases[] = {
        {"continuation with payload", StreamEvent(5, false, data, sizeof data), EVENT_RESULT_NO_MEMORY, -1},
        {"start with payload", StreamEvent(6, true, data, sizeof data), EVENT_RESULT_NO_MEMORY, -1},
        {"start without payload needs no copy", StreamEvent(6, true), EVENT_RESULT_OK, 0},
        {"untracked event with payload", MakeEvent(6, EVENT_ROUTE_1, 0, data, sizeof data), EVENT_RESULT_NO_MEMORY, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t queuedBefore = pc.QueueSize();
        EXPECT_EQ(Send(c.event), c.result);
        EXPECT_EQ(pc.QueueSize(), queuedBefore + (c.result == EVENT_RESULT_OK));
        EXPECT_EQ(StreamCount(pc.core, c.event.sourceId), c.streamAfter);
    }
    g_failAllocations = false;
    EXPECT_EQ(g_allocations.load(), 1);
    g_allocations = 0;
}

TEST(Admission, AFullQueueRefusesAsAFailedCopyDoesAndKeepsWhatItHolds)
{
    TestCore pc;
    char data[100];
    memset(data, 'q', sizeof data);
    CCoreTestPeer(pc.core).m_eventQueue.Budget().SetBound(3 * CQueueBudget::EventBytes(sizeof data));
    EXPECT_EQ(Send(StreamEvent(5, true, data, sizeof data)), EVENT_RESULT_OK);
    EXPECT_EQ(Send(MakeEvent(6, EVENT_ROUTE_1, 0, data, sizeof data)), EVENT_RESULT_OK);
    EXPECT_EQ(Send(MakeEvent(6, EVENT_ROUTE_1, 0, data, sizeof data)), EVENT_RESULT_OK);
    const size_t held = CCoreTestPeer(pc.core).m_eventQueue.Budget().Held();
    EXPECT_EQ(held, 3 * CQueueBudget::EventBytes(sizeof data));

    struct Case {
        const char* name;
        _EventParmsIn event;
        int32_t result;
        long streamAfter;
    } cases[] = {
        {"an event with a payload", MakeEvent(6, EVENT_ROUTE_1, 0, data, sizeof data), EVENT_RESULT_NO_MEMORY, 0},
        {"an event without payload still takes its record's room", MakeEvent(6, EVENT_ROUTE_1), EVENT_RESULT_NO_MEMORY, 0},
        {"a tracked continuation closes its stream", StreamEvent(5, false, data, sizeof data), EVENT_RESULT_NO_MEMORY, -1},
        {"a release request is no event", MakeEvent(6, EVENT_RELEASE, 0, data, 0), EVENT_RESULT_OK, -1},
        {"a halt request is no event", MakeEvent(0, EVENT_HALT, 0, nullptr, 0, 9), EVENT_RESULT_OK, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Send(c.event), c.result);
        EXPECT_EQ(pc.QueueSize(), 3u) << "A refusal must neither queue nor drop anything.";
        EXPECT_EQ(StreamCount(pc.core, 5), c.streamAfter);
        EXPECT_EQ(CCoreTestPeer(pc.core).m_eventQueue.Budget().Held(), held);
    }
    EXPECT_EQ(CCoreTestPeer(pc.core).m_eventQueue.Budget().Refusals(), 3u);

    // The core's own messages follow the same rule, without a word.
    EXPECT_EQ(pc.core.Log("dropped while the queue is full"), 0);
    EXPECT_EQ(pc.QueueSize(), 3u);

    for (const _EventParmsIn& e : pc.Queued())
        EXPECT_EQ(memcmp(e.payload, data, sizeof data), 0) << "Queued payloads must stay intact.";
    pc.Drain();
    EXPECT_EQ(CCoreTestPeer(pc.core).m_eventQueue.Budget().Held(), 0u) << "Dispatch gives back what each event held.";
    EXPECT_EQ(Send(MakeEvent(6, EVENT_ROUTE_1, 0, data, sizeof data)), EVENT_RESULT_OK) << "A drained queue accepts again.";
}

TEST(Admission, BytesOfAnEventRefusedLaterAreGivenBack)
{
    TestCore pc;
    CCoreTestPeer(pc.core).m_pfnAllocPayload = &CountingAlloc;
    char data[16] = "payload";
    g_failAllocations = true;
    EXPECT_EQ(Send(MakeEvent(6, EVENT_ROUTE_1, 0, data, sizeof data)), EVENT_RESULT_NO_MEMORY);
    g_failAllocations = false;
    EXPECT_EQ(CCoreTestPeer(pc.core).m_eventQueue.Budget().Held(), 0u) << "A failed copy must give its room back.";
    EXPECT_EQ(Send(MakeEvent(6, EVENT_ROUTE_1, 0, data, sizeof data, 7)), EVENT_RESULT_HALTED);
    EXPECT_EQ(CCoreTestPeer(pc.core).m_eventQueue.Budget().Held(), 0u) << "A refused handoff must give its room back.";
    EXPECT_EQ(CCoreTestPeer(pc.core).m_eventQueue.Budget().Refusals(), 0u) << "Only a full queue counts as a refusal of the bound.";
    g_allocations = 0;
}

TEST(Admission, AnEventRefusedAfterTheStreamStepLeavesTheStreamCounted)
{
    TestCore pc;
    char data[4] = "abc";
    EXPECT_EQ(Send(StreamEvent(5, true)), EVENT_RESULT_OK);
    _EventParmsIn e = StreamEvent(5, false, data, sizeof data);
    e.requestId = 7;
    EXPECT_EQ(Send(e), EVENT_RESULT_HALTED) << "The test thread is no reader.";
    // The stream step comes before the handoff, so the refused continuation moved the count from 0
    // to 1 and nothing takes it back. A failed copy differs: it closes the stream.
    EXPECT_EQ(StreamCount(pc.core, 5), 1);
    EXPECT_EQ(pc.QueueSize(), 1u) << "Only the start should be queued.";
}

TEST(Admission, ReleasesDropOnlyTheSendersReferences)
{
    TestCore pc;
    char* buffer = static_cast<char*>(malloc(8));
    CCoreTestPeer(pc.core).m_bufferRefs.Increment(buffer, 5);
    CCoreTestPeer(pc.core).m_bufferRefs.Increment(buffer, 5);
    CCoreTestPeer(pc.core).m_bufferRefs.Increment(buffer, 6);
    char unknown[4];
    struct Case {
        const char* name;
        void* payload;
        uint32_t owner;
    } cases[] = {
        {"release by a holder while another holds", buffer, 5},
        {"release by an id without reference", buffer, 7},
        {"release of a buffer nobody holds", unknown, 5},
        {"release of no buffer", nullptr, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Send(MakeEvent(c.owner, EVENT_RELEASE, 0, c.payload, 0)), EVENT_RESULT_OK);
    }
    EXPECT_EQ(pc.QueueSize(), 0u) << "A release is not an event.";
    EXPECT_TRUE(CCoreTestPeer(pc.core).m_bufferRefs.Decrement(buffer, 6)) << "Owner 6 should be the last holder.";
    free(buffer);
}

// A reader whose Read sends events answering the read request, and holders that
// keep what they get until told to release it.
struct ReaderSetup {
    explicit ReaderSetup(TestCore& pc, const zotest::ProbeConfig& readerConfig, int holders = 2)
    {
        // Requests and answers use different routes: the reader is asked through route 2, matched
        // by its mask 2, and sends with 0x0002, the route bit that goes with mask 1 of the
        // holders.
        zotest::ProbeConfig config = {{"id", "1"}, {"supportsRead", "1"}, {"mask2", "0"}, {"send", "Read"},
                                      {"sendFlags", "0x0002"}, {"closeJoins", "1"}};
        config.insert(config.end(), readerConfig.begin(), readerConfig.end());
        reader = pc.Add("reader.so", config);
        for (int i = 0; i < holders; ++i)
            this->holders.push_back(pc.Add("holder" + std::to_string(i) + ".so",
                                           {{"id", std::to_string(10 + i)}, {"supportsWrite", "1"},
                                            {"mask1", "0"}, {"keep", "1"}, {"releaseAtClose", "1"}}));
        // Entry i belongs to holder i. Calling it makes that holder let go on the test's own
        // thread, so a test decides the exact moment and order of the releases.
        for (const auto& h : this->holders)
            release.push_back(pc.Hook<int (*)()>(h, "ProbeReleaseKept"));
    }
    size_t Writes(size_t holder) { return ProbeCalls(holders[holder], "Write").size(); }
    std::vector<ProbeCall> Sent() { return ProbeCalls(reader, "Sent"); }

    std::string reader;
    std::vector<std::string> holders;
    std::vector<int (*)()> release;
};

TEST(Admission, AReadThreadHasOneBufferInFlight)
{
    TestCore pc;
    ReaderSetup s(pc, {{"sendCount", "3"}, {"sendSizes", "16,0,16"}});
    ASSERT_TRUE(pc.StartDispatch());
    EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_2, 0, nullptr, 0, 9)), EVENT_RESULT_OK);

    // The event without payload passes while the first buffer is pending.
    ASSERT_TRUE(WaitUntil([&] {
        return s.Writes(0) == 2 && s.Writes(1) == 2 && ProbeCalls(s.reader, "Sending").size() == 3;
    })) << "Both holders should have the first two events while the reader sends the third.";
    EXPECT_TRUE(WaitUntil([&] { return zotest::ReaderWaitsInHandOff(CCoreTestPeer(pc.core).m_readers) || s.Sent().size() > 2; }))
        << "The reader should reach the handoff of the third event.";
    EXPECT_EQ(s.Sent().size(), 2u) << "The third event should wait while the first buffer is held.";
    const void* first = ProbeCalls(s.holders[0], "Write")[0].In<_WriteParmsIn>().payload;
    EXPECT_TRUE(ReaderHolds(pc.core, first));
    EXPECT_EQ(s.release[0](), 1);
    // The last release would have woken the reader before it returned.
    EXPECT_TRUE(ReaderHolds(pc.core, first)) << "The third event should wait until every holder let go.";
    EXPECT_EQ(s.Sent().size(), 2u) << "The third event should wait until every holder let go.";
    EXPECT_EQ(s.release[1](), 1);
    // The reader notes "Sent" once the callback returned, which may come after the
    // delivery.
    ASSERT_TRUE(WaitUntil([&] { return s.Writes(0) == 3 && s.Writes(1) == 3 && s.Sent().size() == 3; }))
        << "Once the first buffer is freed the third event should pass.";
    const auto sent = s.Sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& c : sent)
        EXPECT_EQ(Result(c), EVENT_RESULT_OK);
    const auto writes = ProbeCalls(s.holders[0], "Write");
    EXPECT_EQ(writes[1].In<_WriteParmsIn>().payload, nullptr);
    EXPECT_EQ(writes[2].payload, sent[2].payload) << "The third payload should arrive as sent.";
    for (const auto& r : ProbeCalls(s.holders[0], "Released"))
        EXPECT_EQ(Result(r), EVENT_RESULT_OK);
}

TEST(Admission, HaltStopsAReadersEventsUntilAReadRequestResumesThem)
{
    TestCore pc;
    // The reader sends with id 7 whatever request it serves: the handoff does not
    // compare the two.
    ReaderSetup s(pc, {{"sendCalls", "0"}, {"sendRequestId", "7"}, {"sendPayload", "8"}}, 1);
    ASSERT_TRUE(pc.StartDispatch());
    // Halted before any reader runs. The read request for 9 below still starts a Read, as 9 is not
    // halted, but that Read sends with id 7 and is refused.
    EXPECT_EQ(Send(MakeEvent(0, EVENT_HALT, 0, nullptr, 0, 7)), EVENT_RESULT_OK);
    EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_2, 0, nullptr, 0, 9)), EVENT_RESULT_OK);
    ASSERT_TRUE(WaitUntil([&] { return s.Sent().size() == 1; }));
    EXPECT_EQ(Result(s.Sent()[0]), EVENT_RESULT_HALTED);
    // This request does two things: it lifts the halt of 7 and it calls Read once more. The event
    // of that second Read carries 7 again and now passes.
    EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_2, 0, nullptr, 0, 7)), EVENT_RESULT_OK);
    ASSERT_TRUE(WaitUntil([&] { return s.Sent().size() == 2; }));
    EXPECT_EQ(Result(s.Sent()[1]), EVENT_RESULT_OK);
    ASSERT_TRUE(WaitUntil([&] { return s.Writes(0) == 1; }));
    EXPECT_EQ(ProbeCalls(s.holders[0], "Write")[0].In<_WriteParmsIn>().requestId, 7u)
        << "Only the event sent after the resume should be delivered.";
}

TEST(Admission, OnlyRegisteredReadThreadsMaySendForARequest)
{
    struct Case {
        const char* name;
        zotest::ProbeConfig config;
        bool readRequest;
    } cases[] = {
        {"the asynchronous reader", {{"supportsRead", "1"}, {"send", "Read"}}, false},
        {"the dispatch thread inside Write", {{"supportsWrite", "1"}, {"send", "Write"}}, false},
        {"a worker thread", {{"wantsWorker", "1"}, {"send", "Worker"}}, false},
        {"a thread of the plugin's own", {{"ownThreads", "1"}, {"ownSends", "2"}}, false},
        {"a read thread", {{"supportsRead", "1"}, {"send", "Read"}}, true},
    };
    for (const auto& c : cases) {
        // Both sizes are needed because an event without payload takes a shorter way through the
        // handoff, with no buffer to wait for. The check of the sending thread has to cover it
        // too.
        for (const char* payload : {"0", "12"}) {
            SCOPED_TRACE(std::string(c.name) + ", payload size " + payload);
            TestCore pc;
            zotest::ProbeConfig config = {{"id", "3"}, {"sendRequestId", "7"}, {"sendPayload", payload},
                                          {"sendCount", "2"}, {"closeJoins", "1"}};
            config.insert(config.end(), c.config.begin(), c.config.end());
            const std::string path = pc.Add("p.so", config);
            PLUGININFO& plugin = pc.Plugin(path);
            ASSERT_TRUE(pc.StartDispatch());
            pc.OpenAll();
            // Each block below sets off the thread its case is about. The plugin with threads of
            // its own needs none of them.
            if (plugin.loadParms.wantsWorker)
                pc.core.ProvideWorkerThread(plugin);
            // Both reader cases call the same Read with the same settings. What differs is who
            // makes the call: a read request gives a registered read thread, StartAsyncReader a
            // thread that may not answer requests.
            if (plugin.loadParms.supportsRead && c.readRequest) {
                EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_0, 0, nullptr, 0, 9)), EVENT_RESULT_OK);
            } else if (plugin.loadParms.supportsRead) {
                pc.core.StartAsyncReader(plugin);
            }
            if (plugin.loadParms.supportsWrite) {
                // Brings the dispatch thread into the plugin's Write, from where the probe sends
                // its events.
                EXPECT_EQ(Send(MakeEvent(5, EVENT_ROUTE_0, 0)), EVENT_RESULT_OK);
            }
            ASSERT_TRUE(WaitUntil([&] { return ProbeCalls(path, "Sent").size() == 2; }))
                << "The plugin should have sent both events.";
            for (const auto& sent : ProbeCalls(path, "Sent"))
                EXPECT_EQ(Result(sent), c.readRequest ? EVENT_RESULT_OK : EVENT_RESULT_HALTED);
            // The read thread's second payload waits until dispatch freed the first.
            pc.Shutdown();
        }
    }
    TestCore pc;
    EXPECT_EQ(Send(MakeEvent(3, EVENT_ROUTE_1, 0, nullptr, 0, 7)), EVENT_RESULT_HALTED)
        << "The test's own thread is no reader either.";
    EXPECT_EQ(pc.QueueSize(), 0u);
}

TEST(Admission, AReaderMayEndWhileItsBufferIsStillHeld)
{
    TestCore pc;
    ReaderSetup s(pc, {{"sendPayload", "8"}}, 1);
    ASSERT_TRUE(pc.StartDispatch());
    EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_2, 0, nullptr, 0, 9)), EVENT_RESULT_OK);
    // Both parts are needed: the write shows that the holder has the buffer, and the empty
    // registry shows that the read thread did not wait for it. A thread waits for its previous
    // buffer when it sends another one, not when its Read returns.
    ASSERT_TRUE(WaitUntil([&] { return s.Writes(0) == 1 && ReaderCount(pc.core) == 0; }))
        << "The reader should end and leave the registry while the holder keeps its buffer.";
    EXPECT_EQ(s.release[0](), 1) << "The last release should free the buffer and wake no one.";
    const auto released = ProbeCalls(s.holders[0], "Released");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(Result(released[0]), EVENT_RESULT_OK);
}

// Plugin threads send, read threads answer requests, receivers keep and release
// from threads of their own: every receiver gets every event routed to it exactly
// once, each sender's events in order, and every kept buffer is released once;
// with the dispatch thread gathering (the parameter, in microseconds) as without.
class AdmissionUnderLoad : public ::testing::TestWithParam<int> {};

TEST_P(AdmissionUnderLoad, ManyThreadsSendKeepAndReleaseAtOnce)
{
    const int senders = 4, threadsPerSender = 3, sendsPerThread = 200, readerSends = 40;
    TestCore pc;
    std::vector<std::string> senderPaths;
    for (int i = 0; i < senders; ++i)
        senderPaths.push_back(pc.Add("sender" + std::to_string(i) + ".so",
                                     {{"id", std::to_string(100 + i)}, {"ownThreads", std::to_string(threadsPerSender)},
                                      {"ownSends", std::to_string(sendsPerThread)}, {"sendPayload", "16"},
                                      {"sendFlags", "0x0002"}}));
    // The reader's events carry a type of their own, so that the receiver that keeps
    // everything until its Close does not stall the reader.
    const std::string reader = pc.Add("reader.so", {{"id", "200"}, {"supportsRead", "1"}, {"mask2", "0"},
                                                    {"send", "Read"}, {"sendCalls", "0"},
                                                    {"sendCount", std::to_string(readerSends)},
                                                    {"sendPayload", "16"}, {"sendFlags", "0x0002"},
                                                    {"sendType", "0x100"}, {"closeJoins", "1"}});
    struct Receiver {
        std::string path;
        bool getsReader, releases;
    } receivers[] = {
        {pc.Add("releasing.so", {{"id", "300"}, {"supportsWrite", "1"}, {"mask1", "0x100"}, {"keep", "1"},
                                 {"releaseThread", "1"}}), true, true},
        {pc.Add("keeping.so", {{"id", "301"}, {"supportsWrite", "1"}, {"mask1", "0"}, {"keep", "1"},
                               {"releaseAtClose", "1"}}), false, true},
        {pc.Add("plain.so", {{"id", "302"}, {"supportsWrite", "1"}, {"mask1", "0x100"}}), true, false},
    };
    CCoreTestPeer(pc.core).m_pfnAllocPayload = &CountingAlloc;
    g_allocations = 0;
    pc.core.SetGather(std::chrono::microseconds(GetParam()));
    ASSERT_TRUE(pc.StartDispatch());

    pc.OpenAll();
    for (uint32_t request : {21u, 22u})
        EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_2, 0, nullptr, 0, request)), EVENT_RESULT_OK);
    const size_t fromSenders = senders * threadsPerSender * sendsPerThread, fromReader = 2 * readerSends;
    std::vector<zotest::ProbeLogTail> senderLogs(senderPaths.begin(), senderPaths.end());
    senderLogs.emplace_back(reader);
    auto allSent = [&] {
        size_t n = 0;
        for (auto& log : senderLogs)
            n += log.Count("Sent");
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return allSent() == fromSenders + fromReader; }, std::chrono::seconds(120)))
        << "Every sender should have sent all its events.";
    zotest::ProbeLogTail plainLog(receivers[2].path);
    ASSERT_TRUE(WaitUntil([&] { return plainLog.Count("Write") == fromSenders + fromReader; },
                          std::chrono::seconds(120)))
        << "Every event should have been delivered.";
    pc.Shutdown();

    // (source, thread index, sequence number) of every event accepted.
    typedef std::tuple<uint32_t, uint32_t, uint32_t> Key;
    auto keyOf = [](uint32_t source, const std::vector<uint8_t>& payload) {
        uint32_t index = 0, seq = 0;
        memcpy(&index, payload.data(), 4);
        memcpy(&seq, payload.data() + 4, 4);
        return Key(source, index, seq);
    };
    std::multiset<Key> sentBySenders, sentByReader;
    for (const auto& p : senderPaths) {
        for (const auto& c : ProbeCalls(p, "Sent")) {
            EXPECT_EQ(Result(c), EVENT_RESULT_OK);
            sentBySenders.insert(keyOf(c.In<_EventParmsIn>().sourceId, c.payload));
        }
    }
    for (const auto& c : ProbeCalls(reader, "Sent")) {
        EXPECT_EQ(Result(c), EVENT_RESULT_OK);
        sentByReader.insert(keyOf(c.In<_EventParmsIn>().sourceId, c.payload));
    }
    ASSERT_EQ(sentBySenders.size(), fromSenders);
    ASSERT_EQ(sentByReader.size(), fromReader);
    EXPECT_EQ(g_allocations.load(), (int)(fromSenders + fromReader)) << "One payload copy per accepted event.";

    for (const auto& r : receivers) {
        SCOPED_TRACE(r.path);
        std::multiset<Key> expected = sentBySenders, got;
        if (r.getsReader)
            expected.insert(sentByReader.begin(), sentByReader.end());
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> lastSeq;
        bool ordered = true;
        const auto writes = ProbeCalls(r.path, "Write");
        for (const auto& w : writes) {
            const auto in = w.In<_WriteParmsIn>();
            const Key k = keyOf(in.sourceId, w.payload);
            got.insert(k);
            if (in.sourceId == 200)
                continue;  // the two read threads share one sequence
            const auto sender = std::make_pair(std::get<0>(k), std::get<1>(k));
            auto it = lastSeq.find(sender);
            if (it != lastSeq.end() && it->second >= std::get<2>(k))
                ordered = false;
            lastSeq[sender] = std::get<2>(k);
        }
        EXPECT_EQ(got, expected) << "Every event routed to a receiver should reach it exactly once.";
        EXPECT_TRUE(ordered) << "Each sender's events should arrive in the order sent.";
        const auto released = ProbeCalls(r.path, "Released");
        EXPECT_EQ(released.size(), r.releases ? writes.size() : 0u)
            << "A receiver that keeps should release every buffer once.";
        for (const auto& c : released)
            EXPECT_EQ(Result(c), EVENT_RESULT_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Gathering, AdmissionUnderLoad, ::testing::Values(0, 1000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param ? "Gather" + std::to_string(info.param) + "us" : std::string("Off");
                         });

}  // namespace
