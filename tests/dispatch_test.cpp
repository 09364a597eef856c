// test-labels: unit, threaded
// The dispatch thread: the records plugins receive, payload references across the
// calls, events sent during a drain, the thread's loop.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <wx/dynlib.h>

#include "support/core_fixture.h"
#include "support/probe.h"
#include "support/test_support.h"
#include "zodvr/plugin.h"

namespace {

using zotest::MakeEvent;
using zotest::ProbeCall;
using zotest::Release;
using zotest::Send;

// A record's expected bytes, laid out by offset so that a wrong field shows.
struct Bytes {
    // Starts as n zero bytes, so whatever a builder does not set, padding included, is expected to
    // be zero. The setters do not check bounds: offset plus width must stay within n.
    explicit Bytes(size_t n) : b(n, 0) {}
    // Copies in the machine's own byte order, as the record has it, and works at unaligned
    // offsets. Returning the object lets the builders chain their fields.
    Bytes& U32(size_t off, uint32_t v)
    {
        memcpy(&b[off], &v, 4);
        return *this;
    }
    // Writes 4 or 8 bytes depending on the build, so the fields behind a pointer need offsets that
    // follow kWide.
    Bytes& Ptr(size_t off, const void* p)
    {
        memcpy(&b[off], &p, sizeof p);
        return *this;
    }
    Bytes& Raw(size_t off, const void* p, size_t n)
    {
        memcpy(&b[off], p, n);
        return *this;
    }
    std::vector<uint8_t> b;
};

// Picks between the two record layouts these tests know, by the pointer size of the build.
const bool kWide = sizeof(void*) == 8;

// Write input: the event without its size and version, behind a 16-byte head. In
// the wide layout the pointer is 8 bytes, aligned, and everything behind it moves.
std::vector<uint8_t> WriteIn(const _EventParmsIn& e)
{
    // The payload size ends at 0x14. A 4-byte pointer fits right there and ends at 0x18; an 8-byte
    // one is aligned up to 0x18 and ends at 0x20. s is where the fields behind the pointer begin.
    const size_t p = kWide ? 0x18 : 0x14, s = kWide ? 0x20 : 0x18;
    Bytes r(kWide ? 200 : 192);
    // The first word is the record's own size. The 8 bytes from 0x08 are not set and must arrive
    // as zero.
    r.U32(0x00, kWide ? 200 : 192).U32(0x04, 1).U32(0x10, e.payloadSize).Ptr(p, e.payload);
    r.U32(s, e.sourceId).U32(s + 4, e.requestId).U32(s + 8, e.flags).U32(s + 12, e.type);
    // The body follows four 4-byte words. From there to the record's end are 152 bytes in both
    // layouts: 192 - 40 and 200 - 48.
    r.Raw(s + 16, e.body, EVENT_BODY_SIZE);
    return r.b;
}

// Holds no pointer, so one layout serves both builds. Everything behind the first two words must
// be zero, the keep field included.
std::vector<uint8_t> WriteOut() { return Bytes(24).U32(0x00, 24).U32(0x04, 1).b; }

std::vector<uint8_t> IoctlIn(uint32_t code, const _EventParmsIn& e)
{
    // The pointer sits at 0x18 in both layouts, since that offset is already aligned to 8. Only
    // its width changes the size: 24 + 4 = 28 or 24 + 8 = 32.
    Bytes r(kWide ? 32 : 28);
    r.U32(0x00, kWide ? 32 : 28).U32(0x04, 1).U32(0x08, code).U32(0x0C, 16).U32(0x10, 1);
    return r.U32(0x14, e.payloadSize).Ptr(0x18, e.payload).b;
}

std::vector<uint8_t> IoctlOut(uint32_t code)
{
    // Has no pointer either, so it is 28 bytes in both builds. The code of the input record is
    // expected here again.
    return Bytes(28).U32(0x00, 28).U32(0x04, 1).U32(0x08, code).U32(0x14, 8).U32(0x18, 1).b;
}

// The Write and IOCTL calls a plugin recorded, in order.
std::vector<ProbeCall> Deliveries(const std::string& so)
{
    // Reads the log afresh on each call, so it can be polled while dispatch is running. Other
    // entries the probes write, such as "Sent" and "Released", are left out.
    std::vector<ProbeCall> calls;
    for (const auto& c : zotest::ReadProbeLog(so))
        if (c.entry == "Write" || c.entry == "IOCTL")
            calls.push_back(c);
    return calls;
}

// How many calls of entry a plugin has recorded so far, without decoding them.
size_t CountCalls(const std::string& so, const std::string& entry)
{
    // The newline put in front lets the first line match like the others. Searching for a newline,
    // the entry and a space counts only line starts: for "Write a", "Sent b", "Write c" and the
    // entry "Write" the result is 2.
    const std::string log = "\n" + zotest::ReadWholeLines(so + ".log");
    const std::string start = "\n" + entry + " ";
    size_t n = 0;
    for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1))
        ++n;
    return n;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sends one event per row to two receivers and compares the raw records they logged with bytes
// built by hand. It then gives the buffer back holder by holder.
TEST(Dispatch, RecordsArriveByteForByte)
{
    struct Case {
        const char* name;
        uint32_t flags;
        const char* payload;  // empty: the event has none
        const char* entry;
        uint32_t code;  // IOCTL only
    } cases[] = {
        {"a matching event reaches Write with every field of the event", EVENT_ROUTE_3 | 0x8000, "video bytes", "Write", 0},
        {"an event without payload reaches Write with a null payload", EVENT_ROUTE_3, "", "Write", 0},
        {"a broadcast reaches IOCTL code 2", EVENT_BROADCAST | EVENT_ROUTE_3, "xml text", "IOCTL", IOCTL_EVENT_BROADCAST},
        {"a control event reaches IOCTL code 3", EVENT_CONTROL, "control", "IOCTL", IOCTL_EVENT_CONTROL},
        {"a control event without payload reaches IOCTL with a null payload", EVENT_CONTROL, "", "IOCTL", IOCTL_EVENT_CONTROL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new core and directory per row, so queue, plugins and logs carry nothing over.
        zotest::TestCore t;
        // Both receivers keep, so the second one shows a fresh output record.
        auto receiver = [&](const char* name, const char* id) {
            // The masks fit the event's type 0x42 on route 3. The ids differ because a reference
            // is released in the name of the plugin that holds it.
            return zotest::InstallProbe(t.dir.path(), name, {{"id", id}, {"mask3", "0x42"}, {"supportsWrite", "1"}, {"keep", "1"}});
        };
        const std::string first = receiver("first.so", "9"), second = receiver("second.so", "10");
        t.AddPlugin(first);
        t.AddPlugin(second);

        _EventParmsIn event = MakeEvent(5, c.flags, 0x42);
        event.requestId = 0x11223344;
        // Different neighbouring values make a body copied at a shifted offset show up in the
        // comparison.
        for (int i = 0; i < EVENT_BODY_SIZE; ++i)
            event.body[i] = (uint8_t)(0xA0 + i);
        char* buffer = t.Queue(event, c.payload);
        // The pointer is known only once the event is queued. It is filled in here for the
        // expected records, which are built from this local copy.
        event.payload = buffer;
        // The payload's length without a terminating zero: "video bytes" gives 11, an empty
        // payload gives 0.
        event.payloadSize = (uint32_t)strlen(c.payload);
        // Set up before the drain, so that a buffer freed during the walk is noticed.
        zotest::BufferWatch watch(t.core, buffer);
        t.core.ProcessEvents();

        for (const std::string& so : {first, second}) {
            const auto calls = Deliveries(so);
            ASSERT_EQ(calls.size(), 1u) << "Each receiver should get the event exactly once.";
            const ProbeCall& call = calls[0];
            EXPECT_EQ(call.entry, c.entry);
            if (call.entry == "Write") {
                EXPECT_EQ(call.in, WriteIn(event)) << "The Write input record should carry the event unchanged.";
                // The first receiver set keep in its own output record. Zero bytes here for the
                // second one show that the record was not passed on as the first left it.
                EXPECT_EQ(call.out, WriteOut()) << "The Write output record should be fresh, with keep 0.";
            } else {
                EXPECT_EQ(call.in, IoctlIn(c.code, event)) << "The IOCTL input record should describe the payload.";
                EXPECT_EQ(call.out, IoctlOut(c.code)) << "The IOCTL output record should be fresh, with keep 0.";
            }
            EXPECT_EQ(call.hasPayload, buffer != nullptr);
            EXPECT_EQ(Text(call.payload), c.payload) << "The receiver should see the payload bytes.";
        }
        // An event without payload has no buffer, so there is nothing to release or to watch.
        if (buffer) {
            EXPECT_FALSE(watch.Freed()) << "Two receivers kept the buffer; it must stay.";
            // Dispatch has dropped its own reference by now, which leaves one for id 9 and one for
            // id 10. This call takes the count from two to one, the next one to zero.
            EXPECT_EQ(Release(buffer, 9), EVENT_RESULT_OK);
            EXPECT_FALSE(watch.Freed()) << "The second receiver still holds the buffer.";
            EXPECT_EQ(Release(buffer, 10), EVENT_RESULT_OK);
            EXPECT_TRUE(watch.Freed()) << "The last release should free the buffer.";
        }
    }
}

// Follows two buffers: one that no receiver keeps, and one that a single plugin keeps and later
// releases from another thread.
TEST(Dispatch, BufferIsFreedWhenTheLastHolderLetsGo)
{
    zotest::TestCore t;
    // Both masks share a bit with the events' type, 0x5 & 0x4 = 0x4, so both plugins are receivers
    // unless a mask is changed below.
    const std::string keeper = zotest::InstallProbe(t.dir.path(), "keeper.so", {{"id", "7"}, {"mask1", "0x5"}, {"supportsWrite", "1"}, {"keep", "1"}});
    const std::string reader = zotest::InstallProbe(t.dir.path(), "reader.so", {{"id", "8"}, {"mask1", "0x5"}, {"supportsWrite", "1"}});
    t.AddPlugin(keeper);
    t.AddPlugin(reader);

    // Nobody keeps the first event: dispatch frees it at once.
    char* dropped = t.Queue(MakeEvent(3, EVENT_ROUTE_1, 0x4), "one");
    zotest::BufferWatch droppedWatch(t.core, dropped);
    CCoreTestPeer(t.core).m_plugins[0].loadParms.routeMasks[1] = 0;  // the keeper does not match it
    t.core.ProcessEvents();
    EXPECT_TRUE(droppedWatch.Freed()) << "A buffer nobody kept should be freed by dispatch.";

    // Matches again, so the keeper takes the second event. The change is made between two drains
    // on the thread that runs them, so no walk sees it halfway.
    CCoreTestPeer(t.core).m_plugins[0].loadParms.routeMasks[1] = 0x5;
    char* kept = t.Queue(MakeEvent(3, EVENT_ROUTE_1, 0x4), "two");
    zotest::BufferWatch keptWatch(t.core, kept);
    t.core.ProcessEvents();
    EXPECT_FALSE(keptWatch.Freed()) << "A kept buffer should outlive the drain.";

    int results[4] = {};
    // An address on the stack, which the core cannot have handed out as a payload buffer.
    char unknown[8];
    std::thread other([&] {
        results[0] = Release(kept, 8);        // holds no reference on it
        results[1] = Release(nullptr, 7);     // nothing to release
        results[2] = Release(unknown, 7);     // never a core buffer
    });
    // Joined before anything is checked, so the releases have happened and their results can be
    // read without a race.
    other.join();
    EXPECT_FALSE(keptWatch.Freed()) << "Releases by others, of null or of unknown buffers must not free it.";
    // Only id 7 kept the buffer, so this is the one release that counts.
    std::thread owner([&] { results[3] = Release(kept, 7); });
    owner.join();
    EXPECT_TRUE(keptWatch.Freed()) << "The keeper's release from its own thread should free the buffer.";
    for (int r : results)
        EXPECT_EQ(r, EVENT_RESULT_OK) << "Every release request answers 0.";
    // The keeper's first Write is the second event, since its mask was cleared while the first was
    // delivered.
    EXPECT_EQ(Text(zotest::ProbeCalls(keeper, "Write").at(0).payload), "two");
}

// The order of adding matters: the releaser must come first in the walk, so that the probe reads
// the buffer after the keeper has already given it back.
TEST(Dispatch, ReleaseDuringTheWalkLeavesTheBufferToLaterReceivers)
{
    zotest::TestCore t;
    // The releaser keeps the buffer and releases it from another thread before its
    // Write returns; the probe behind it must still read the whole payload.
    const std::string releaser = zotest::InstallProbe(t.dir.path(), "releaser.so", {{"id", "7"}, {"mask1", "0x5"}, {"supportsWrite", "1"}, {"releaseInWrite", "1"}});
    const std::string probe = zotest::InstallProbe(t.dir.path(), "probe.so", {{"id", "8"}, {"mask1", "0x5"}, {"supportsWrite", "1"}});
    t.AddPlugin(releaser);
    t.AddPlugin(probe);
    // A long payload of one known letter, compared in full, so that memory reused after an early
    // free would be likely to show.
    const std::string payload(4096, 'p');
    char* buffer = t.Queue(MakeEvent(3, EVENT_ROUTE_1, 0x4), payload);
    zotest::BufferWatch watch(t.core, buffer);
    // During the walk dispatch holds a reference of its own beside the keeper's. The early release
    // leaves that one, and the buffer goes only when the walk is over.
    t.core.ProcessEvents();

    const auto released = zotest::ProbeCalls(releaser, "Released");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].Out<_EventParmsOut>().result, EVENT_RESULT_OK);
    // Compares thread ids from the log to prove that the case really crossed threads.
    EXPECT_NE(released[0].tid, zotest::ProbeCalls(releaser, "Write").at(0).tid) << "The release should come from another thread.";
    ASSERT_EQ(zotest::ProbeCalls(probe, "Write").size(), 1u);
    EXPECT_EQ(Text(zotest::ProbeCalls(probe, "Write")[0].payload), payload)
        << "The buffer must survive the early release until dispatch is done with it.";
    EXPECT_TRUE(watch.Freed()) << "Dispatch should free the buffer once it drops its own reference.";
}

// A gathering dispatch thread takes what came during its drain in that drain too,
// not at its next nap.
TEST(Dispatch, EventsSentDuringADrainFollowInTheSameDrain)
{
    // Zero turns gathering off; the second round gathers for 1 ms. The expected order is the same
    // in both.
    for (const std::chrono::microseconds gather : {std::chrono::microseconds(0), std::chrono::microseconds(1000)}) {
        SCOPED_TRACE(gather.count() ? "gathering" : "without gathering");
        zotest::TestCore t;
        t.core.SetGather(gather);
        auto receiver = [&](const char* name, const char* id, zotest::ProbeConfig extra) {
            // The mask 0xFF covers the three types used here, 0x10, 0x20 and 0x30, so the three
            // receivers see the same sequence.
            extra.insert(extra.end(), {{"id", id}, {"mask1", "0xFF"}, {"supportsWrite", "1"}});
            return zotest::InstallProbe(t.dir.path(), name, extra);
        };
        const std::string before = receiver("before.so", "1", {});
        // Sends one event of type 0x20 from inside its first Write.
        const std::string sender = receiver("sender.so", "2", {{"send", "Write"}, {"sendType", "0x20"}, {"sendFlags", "0x2"}, {"sendPayload", "8"}});
        const std::string after = receiver("after.so", "3", {});
        // The sender is in the middle, so one plugin is served before the new event exists and one
        // after it.
        t.AddPlugin(before);
        t.AddPlugin(sender);
        t.AddPlugin(after);

        t.Queue(MakeEvent(9, EVENT_ROUTE_1, 0x10), "first");
        // Already queued when the sender's Write for 0x10 sends 0x20. The new event goes to the
        // end, which gives 0x10, 0x30, 0x20.
        t.Queue(MakeEvent(9, EVENT_ROUTE_1, 0x30), "third");
        // Called once only: the event sent meanwhile has to be picked up by this same call.
        t.core.ProcessEvents();

        EXPECT_TRUE(CCoreTestPeer(t.core).m_eventQueue.Empty()) << "One drain should deliver the events sent during it.";
        const auto sent = zotest::ProbeCalls(sender, "Sent");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Out<_EventParmsOut>().result, EVENT_RESULT_OK);
        for (const std::string& so : {before, sender, after}) {
            SCOPED_TRACE(so);
            std::vector<uint32_t> types, sources;
            for (const auto& c : Deliveries(so)) {
                types.push_back(c.In<_WriteParmsIn>().type);
                sources.push_back(c.In<_WriteParmsIn>().sourceId);
            }
            EXPECT_EQ(types, (std::vector<uint32_t>{0x10, 0x30, 0x20}))
                << "An event sent from inside Write should be queued behind those already waiting.";
            // The first two carry the source set by the test. The third carries 2, the sender's
            // own id.
            EXPECT_EQ(sources, (std::vector<uint32_t>{9, 9, 2}));
        }
    }
}

// Takes one part out of a loaded entry per row and checks that the walk passes it by without a
// call, without a leftover reference and without stopping.
TEST(Dispatch, EntriesWithoutLibraryOrEntryPointAreSkipped)
{
    struct Case {
        const char* name;
        uint32_t flags;
        bool dropLibrary, dropWrite, dropIOCTL;
    } cases[] = {
        {"an entry without library gets no Write", EVENT_ROUTE_1, true, false, false},
        {"an entry without library gets no broadcast", EVENT_BROADCAST, true, false, false},
        {"an entry without library gets no control event", EVENT_CONTROL, true, false, false},
        {"a plugin without Write gets no matching event", EVENT_ROUTE_1, false, true, false},
        {"a plugin without IOCTL gets no broadcast, and no Write instead", EVENT_BROADCAST | EVENT_ROUTE_1, false, false, true},
        {"a plugin without IOCTL gets no control event, and no Write instead", EVENT_CONTROL | EVENT_ROUTE_1, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zotest::TestCore t;
        // The skipped entry would keep the buffer if it were called or if a reference
        // had been taken for it; the entry behind it must still be served.
        const std::string skipped = zotest::InstallProbe(t.dir.path(), "skipped.so", {{"id", "4"}, {"mask1", "0x7"}, {"supportsWrite", "1"}, {"keep", "1"}});
        const std::string next = zotest::InstallProbe(t.dir.path(), "next.so", {{"id", "6"}, {"mask1", "0x7"}, {"supportsWrite", "1"}});
        // The changes through this reference are finished before the next plugin is added, so it
        // need not stay valid while the list grows.
        PLUGININFO& entry = t.Plugin(t.AddPlugin(skipped));
        // A library taken out of its entry is the test's to release.
        std::unique_ptr<wxDynamicLibrary> dropped;
        // The entry loses its library pointer but keeps its function pointers, so only a check of
        // the library itself can skip it. The library stays loaded in dropped.
        if (c.dropLibrary)
            dropped.reset(std::exchange(entry.library, nullptr));
        if (c.dropWrite)
            entry.Write = nullptr;
        if (c.dropIOCTL)
            entry.IOCTL = nullptr;
        t.AddPlugin(next);
        char* buffer = t.Queue(MakeEvent(5, c.flags, 0x7), "payload");
        zotest::BufferWatch watch(t.core, buffer);
        t.core.ProcessEvents();
        EXPECT_TRUE(Deliveries(skipped).empty()) << "The skipped entry must not be called.";
        // Shows that the event was deliverable at all; otherwise an empty log of the skipped
        // plugin would prove nothing.
        EXPECT_EQ(Deliveries(next).size(), 1u) << "The walk should go on behind a skipped entry.";
        // The skipped plugin never ran, so it could never release. A reference taken for it would
        // keep the buffer for good.
        EXPECT_TRUE(watch.Freed()) << "No reference may be left behind for a skipped entry.";
        // Must come before the scope ends. Locals are destroyed in reverse order, so dropped would
        // unload its library before t is torn down, while the entry still has pointers into that
        // library.
        t.Shutdown();
    }
}

TEST(Dispatch, ThreadDeliversEventsQueuedBeforeItStarted)
{
    zotest::TestCore t;
    const std::string probe = zotest::InstallProbe(t.dir.path(), "probe.so", {{"id", "1"}, {"mask0", "0x3"}, {"supportsWrite", "1"}});
    t.AddPlugin(probe);
    // No dispatch thread exists yet, so the event can only wait in the queue.
    ASSERT_EQ(Send(MakeEvent(2, EVENT_ROUTE_0, 0x3), "early"), EVENT_RESULT_OK);
    // The event's own wake-up has passed by now. The new thread must look at the queue before it
    // sleeps, or it would wait for a further event.
    t.core.InitEventHandler();
    EXPECT_TRUE(zotest::WaitUntil([&] { return Deliveries(probe).size() == 1; }))
        << "An event queued before the thread started should be delivered at its first wake-up.";
    // Ends the thread before the log is read for the last time.
    t.core.CleanupEventHandler();
    EXPECT_EQ(Text(Deliveries(probe).at(0).payload), "early");
}

// A dispatch thread that gathers naps once it has found events, and what comes
// meanwhile waits for the nap's end; a stop wakes it at once. The nap here is
// longer than the test may run: a stop that waited it out would time the test out.
TEST(Dispatch, AStopWakesAGatheringDispatchThreadAndTheCoresStopDeliversWhatItHeld)
{
    // The two ways to stop differ in what happens to waiting events: the core's stop delivers
    // them, the end of the dispatch thread alone leaves them queued.
    for (const bool coreStop : {true, false}) {
        SCOPED_TRACE(coreStop ? "the core's stop" : "the end of the dispatch thread");
        zotest::TestCore t;
        const std::string probe =
            zotest::InstallProbe(t.dir.path(), "probe.so", {{"id", "1"}, {"mask0", "0x3"}, {"supportsWrite", "1"}});
        t.AddPlugin(probe);
        // Set before the thread starts. With an hour's nap, nothing sent during it can arrive
        // because the nap ran out.
        t.core.SetGather(std::chrono::hours(1));
        ASSERT_TRUE(t.StartDispatch());
        ASSERT_EQ(Send(MakeEvent(2, EVENT_ROUTE_0, 0x3), "first"), EVENT_RESULT_OK);
        ASSERT_TRUE(zotest::WaitUntil([&] { return Deliveries(probe).size() == 1; }))
            << "An event that finds the dispatch thread asleep should wake it.";
        // The kernel's id of the thread that made the call, which is what the check for the
        // sleeping thread needs.
        const pid_t dispatch = static_cast<pid_t>(Deliveries(probe).at(0).lwp);
        // The trigger lives outside the queue, its nap inside.
        ASSERT_TRUE(zotest::WaitUntil([&] {
            return zotest::SleepsOnRange(&CCoreTestPeer(t.core).m_eventQueue, sizeof(CEventQueue), dispatch);
        })) << "Having found an event, the dispatch thread should nap.";
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(Send(MakeEvent(2, EVENT_ROUTE_0, 0x3), "later " + std::to_string(i)), EVENT_RESULT_OK);
        EXPECT_EQ(Deliveries(probe).size(), 1u) << "Events sent during the nap should wait for its end.";
        if (coreStop) {
            t.Shutdown();
            const auto got = Deliveries(probe);
            // The first event plus the ten sent during the nap. The loop compares from got[1] on,
            // because got[0] is "first".
            ASSERT_EQ(got.size(), 11u) << "The stop should deliver every event queued during the nap.";
            for (int i = 0; i < 10; ++i)
                EXPECT_EQ(Text(got[i + 1].payload), "later " + std::to_string(i));
        } else {
            // Returns only if the stop wakes the thread. The ten events were never taken out, so
            // they are still counted.
            t.StopDispatch();
            EXPECT_EQ(t.QueueSize(), 10u) << "The end of dispatch delivers nothing more.";
        }
    }
}

// Four threads send while dispatch delivers and buffers come back from several threads. Counts and
// sequence numbers in the payloads then show a lost, doubled or reordered event.
TEST(Dispatch, ConcurrentSendersKeepersAndReleasersLoseNothing)
{
    zotest::TestCore t;
    // Adds the common settings behind the extra ones. The mask 0x7 fits the type of the events
    // sent below, so the three plugins receive them all.
    auto receiver = [&](const char* name, const char* id, zotest::ProbeConfig extra, const char* library) {
        extra.insert(extra.end(), {{"id", id}, {"mask1", "0x7"}, {"supportsWrite", "1"}});
        return zotest::InstallProbe(t.dir.path(), name, extra, library);
    };
    // One receiver releases its buffers later from a thread of its own, one does
    // not keep them, one releases each before its Write returns.
    const std::string later = receiver("later.so", "11", {{"keep", "1"}, {"releaseThread", "1"}}, "probe");
    const std::string plain = receiver("plain.so", "12", {}, "probe");
    const std::string now = receiver("now.so", "13", {{"releaseInWrite", "1"}}, "probe");
    for (const auto& so : {later, plain, now})
        t.AddPlugin(so);
    t.core.InitEventHandler();

    // 4 * 250 = 1000 events, so 3000 Write calls over the three receivers and 2000 releases by two
    // of them.
    const int kSenders = 4, kEvents = 250;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // s is captured by value, since the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives the join.
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEvents; ++i) {
                // Carries sender and number, such as "2:17", so the order can be checked per
                // sender later.
                const std::string payload = std::to_string(s) + ":" + std::to_string(i);
                EXPECT_EQ(Send(MakeEvent(100 + s, EVENT_ROUTE_1, 0x7), payload), EVENT_RESULT_OK);
            }
        });
    }
    for (auto& th : senders)
        th.join();
    const size_t total = kSenders * kEvents;
    // "At least" rather than "exactly" lets the wait end even if an event came twice; the exact
    // count is checked once dispatch has stopped.
    EXPECT_TRUE(zotest::WaitUntil([&] { return CountCalls(now, "Write") >= total; }))
        << "Every event should reach the last receiver.";
    // Waited for separately, because this plugin releases from its own thread and may lag behind
    // its Write calls.
    EXPECT_TRUE(zotest::WaitUntil([&] { return CountCalls(later, "Released") >= total; }))
        << "The later releaser should give back every buffer.";
    // Stops delivery before the logs are decoded, so the exact counts below cannot change any
    // more.
    t.core.CleanupEventHandler();

    for (const std::string& so : {later, plain, now}) {
        SCOPED_TRACE(so);
        const auto calls = Deliveries(so);
        EXPECT_EQ(calls.size(), total) << "Every event should be delivered exactly once.";
        // The number expected next from each sender, starting at 0. For "2:17" the entry for "2"
        // must be 17 and then becomes 18, so a gap, a repeat or a swap fails. The order between
        // different senders is left open.
        std::map<std::string, int> next;
        for (const auto& c : calls) {
            const std::string text = Text(c.payload);
            const auto colon = text.find(':');
            // An ASSERT, since the text is cut at the colon right below.
            ASSERT_NE(colon, std::string::npos) << "A payload arrived damaged: " << text;
            const std::string sender = text.substr(0, colon);
            EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[sender]++) << "Each sender's events should arrive in order.";
        }
    }
    // The plain receiver is left out, because it keeps no buffer and has none to give back.
    for (const std::string& so : {later, now}) {
        const auto released = zotest::ProbeCalls(so, "Released");
        EXPECT_EQ(released.size(), total) << "Every kept buffer should be given back once.";
        for (const auto& r : released)
            EXPECT_EQ(r.Out<_EventParmsOut>().result, EVENT_RESULT_OK);
    }
}

}  // namespace
