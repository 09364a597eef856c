// Closing and unloading: the closing order by mask 5, the thread markers cleared
// before the calls, the records passed, and the libraries released.
#include <string.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "plugins/shutdown.h"
#include "support/core_fixture.h"
#include "support/hooked_plugin.h"
#include "support/loader_core.h"
#include "support/probe.h"
#include "support/reader_handoff.h"
#include "support/test_support.h"

namespace {

using zotest::IsMapped;
using zotest::LoaderCore;

// The hooked plugins' calls go to one record kept outside the host, so each case clears it before
// loading and again at its end. A call left over from an earlier case would otherwise appear in
// the next comparison.
TEST(Shutdown, ClosesAndUnloadsInDescendingUnsignedOrderOfMaskFiveKeepingTableOrderOtherwise)
{
    // Traced for the first case: 0xFFFFFFFF is the largest unsigned value, so p01.so closes first,
    // then p00.so with 0x10, then p02.so with 0. A signed comparison would read 0xFFFFFFFF as -1
    // and put p01.so last. The twenty-plugin case is there because common std::sort
    // implementations handle up to about sixteen elements by insertion, which hides a sort that is
    // not stable.
    struct Case {
        const char* what;
        std::vector<uint32_t> masks;  // of "p00.so", "p01.so", ... in table order
        std::vector<int> order;       // expected closing order, as indexes
    } cases[] = {
        {"P, Q, R", {0x10, 0xFFFFFFFF, 0}, {1, 0, 2}},
        {"compared unsigned", {0x7FFFFFFF, 0x80000000}, {1, 0}},
        {"equal masks keep table order", {0, 5, 0, 5, 0}, {1, 3, 0, 2, 4}},
        {"more than sixteen equal masks keep table order",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         {19, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoaderCore host;
        zotest::ClearHookedCalls();
        std::vector<std::string> names;
        for (size_t i = 0; i < c.masks.size(); ++i) {
            // The zero padding makes name order equal index order: p09.so comes before p10.so,
            // whereas an unpadded p10.so would sort before p2.so.
            names.push_back((i < 10 ? "p0" : "p") + std::to_string(i) + ".so");
            zotest::InstallHooked(host.plugins, names.back(),
                                  {{"id", std::to_string(i + 1)}, {"mask5", std::to_string(c.masks[i])}});
        }
        ASSERT_TRUE(host.core.LoadPlugins());
        // The expected order is given as indexes into names, so it means something only if the
        // table starts out in exactly this order.
        ASSERT_EQ(host.TableNames(), names);
        std::vector<std::string> expected;
        for (int i : c.order)
            expected.push_back(names[i]);

        EXPECT_EQ(host.core.CleanupPlugins(), 1);
        EXPECT_EQ(host.TableNames(), expected) << "The table itself is put into closing order.";
        EXPECT_EQ(zotest::HookedCalls("Close"), expected);
        EXPECT_TRUE(zotest::HookedCalls("Unload").empty()) << "Closing does not unload.";
        EXPECT_EQ(host.core.UnloadPlugins(), 1);
        EXPECT_EQ(zotest::HookedCalls("Unload"), expected) << "Unloading follows the closing order.";
        EXPECT_TRUE(CCoreTestPeer(host.core).m_plugins.Empty());
        zotest::ClearHookedCalls();
    }
}

TEST(Shutdown, ClosingOrderPredicateIsStrictAndUnsigned)
{
    PLUGININFO a, b;
    // As signed numbers 0x80000000 would be negative and the smaller of the two, so this pair
    // tells the two comparisons apart.
    a.loadParms.routeMasks[5] = 0x80000000u;
    b.loadParms.routeMasks[5] = 0x7FFFFFFFu;
    EXPECT_TRUE(compare_watchdogServices(a, b));
    EXPECT_FALSE(compare_watchdogServices(b, a));
    // Standard sorting needs a strict ordering, in which no element comes before itself; a
    // "greater or equal" would break that.
    EXPECT_FALSE(compare_watchdogServices(a, a)) << "Equal masks are not ordered.";
    // Mask 5 is now equal on both sides while b has the highest possible mask 4, so a tie broken
    // by that mask would show up here.
    b.loadParms.routeMasks[5] = 0x80000000u;
    b.loadParms.routeMasks[4] = 0xFFFFFFFFu;
    EXPECT_FALSE(compare_watchdogServices(b, a)) << "Only mask 5 decides.";
}

TEST(Shutdown, ThreadMarkersAreClearedBeforeCloseAndUnload)
{
    LoaderCore host;
    zotest::ClearHookedCalls();
    for (const char* name : {"a.so", "b.so"})
        zotest::InstallHooked(host.plugins, name, {{"id", name[0] == 'a' ? "1" : "2"}});
    ASSERT_TRUE(host.core.LoadPlugins());
    // Markers are never followed, so any value stands for a thread.
    PluginThread* const thread = reinterpret_cast<PluginThread*>(&host);
    // Loading starts no threads for these plugins that the test could watch, so the markers are
    // set by hand to a non-null value.
    for (PLUGININFO& p : CCoreTestPeer(host.core).m_plugins)
        p.workerThread = p.readerThread = p.writerThread = thread;

    std::vector<std::string> problems;
    // The observer looks at the live table during each plugin call, since afterwards the entries
    // are gone. It only collects messages, which are checked once at the end. It refers to locals
    // of this test, so closing and unloading have to run while those exist.
    zotest::SetHookedObserver([&](const std::string& fileName, const std::string& entry) {
        // A plugin must still be found in the table during its own Close and Unload; a null result
        // counts as a problem in both.
        const PLUGININFO* p = host.Find(fileName);
        if (entry == "Close") {
            if (!p || p->readerThread || p->writerThread)
                problems.push_back(fileName + ": reader or writer still recorded at Close");
            if (p && p->workerThread != thread)
                problems.push_back(fileName + ": the worker is forgotten only at unloading");
        } else if (entry == "Unload" && (!p || p->workerThread)) {
            problems.push_back(fileName + ": worker still recorded at Unload");
        }
    });
    host.core.CleanupPlugins();
    host.core.UnloadPlugins();
    // Without this count an observer that was never called would leave problems empty and the test
    // would pass having checked nothing.
    EXPECT_EQ(zotest::HookedCalls("Unload").size(), 2u);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    zotest::ClearHookedCalls();
}

TEST(Shutdown, EveryPluginGetsCloseAndUnloadRecordsAndItsLibraryIsReleased)
{
    LoaderCore host;
    const std::string failedOpen = zotest::InstallProbe(host.plugins, "a.so", {{"id", "1"}, {"openResult", "3"}});
    const std::string fine = zotest::InstallProbe(host.plugins, "b.so", {{"id", "2"}});
    ASSERT_TRUE(host.core.LoadPlugins());
    host.core.InitPlugins();
    host.core.CleanupPlugins();
    host.core.UnloadPlugins();
    for (const std::string& so : {failedOpen, fine}) {
        SCOPED_TRACE(so);
        const auto calls = zotest::ReadProbeLog(so);
        std::vector<std::string> entries;
        for (const auto& call : calls)
            entries.push_back(call.entry);
        // The status broadcast waits in the queue: nothing dispatches it here.
        ASSERT_EQ(entries, (std::vector<std::string>{"Load", "Open", "Close", "Unload"}))
            << "A plugin whose Open failed is closed and unloaded like any other.";
        // The first word of each record is its size in bytes: 12 for three 32-bit words, 8 for
        // two. The sizes are asserted before memcmp so that it never reads beyond what the probe
        // logged.
        const uint32_t close[3] = {12, 1, 0}, unloadIn[2] = {8, 1}, unloadOut[3] = {12, 1, 0};
        ASSERT_EQ(calls[2].in.size(), sizeof close);
        ASSERT_EQ(calls[2].out.size(), sizeof close);
        EXPECT_EQ(memcmp(calls[2].in.data(), close, sizeof close), 0);
        EXPECT_EQ(memcmp(calls[2].out.data(), close, sizeof close), 0);
        ASSERT_EQ(calls[3].in.size(), sizeof unloadIn) << "The Unload input record is 8 bytes.";
        ASSERT_EQ(calls[3].out.size(), sizeof unloadOut);
        EXPECT_EQ(memcmp(calls[3].in.data(), unloadIn, sizeof unloadIn), 0);
        EXPECT_EQ(memcmp(calls[3].out.data(), unloadOut, sizeof unloadOut), 0);
        EXPECT_FALSE(IsMapped(so)) << "The library is released after Unload.";
    }
    EXPECT_TRUE(CCoreTestPeer(host.core).m_plugins.Empty());
}

// The reader and the test take turns through step: 0 means the first handoff is under way, 1 that
// it was accepted, -1 that it was refused, and 2 lets the reader start its second. The value -100
// in second means that the second handoff has not returned.
TEST(Shutdown, BuffersAPluginStillKeepsAreFreedAtItsUnloadAndTheirReaderWoken)
{
    LoaderCore host;
    const std::string keeper =
        zotest::InstallProbe(host.plugins, "keeper.so", {{"id", "1"}, {"mask1", "0xFF"}, {"supportsWrite", "1"}, {"keep", "1"}});
    const std::string other =
        zotest::InstallProbe(host.plugins, "other.so", {{"id", "2"}, {"mask1", "0xFF"}, {"supportsWrite", "1"}, {"keep", "1"}});
    ASSERT_TRUE(host.core.LoadPlugins());
    // Empties the queue of whatever loading put there, so that the size of 1 checked below counts
    // the reader's event alone.
    zotest::TakeQueuedEvents(host.core);

    // A reader of this test hands over one buffer, which both plugins keep; its next
    // handoff waits until that buffer is freed.
    const uint32_t kRequest = 7;
    char data[64] = "kept";
    std::atomic<int> step{0};
    std::atomic<int32_t> second{-100};
    std::thread reader([&] {
        host.core.ReadThread(kRequest, static_cast<unsigned long>(pthread_self()), true);
        _EventParmsIn e = zotest::MakeEvent(3, EVENT_ROUTE_1, 0, data, sizeof data, kRequest);
        _EventParmsOut out = {sizeof out, 1, -100};
        host.core.PluginEvent(&e, &out);
        step = out.result == EVENT_RESULT_OK ? 1 : -1;
        // The second handoff must not begin until the test has dispatched the first event, because
        // only then have the plugins received the buffer and kept it.
        while (step == 1)
            sched_yield();
        host.core.PluginEvent(&e, &out);
        second = out.result;
        host.core.ReadThread(kRequest, static_cast<unsigned long>(pthread_self()), false);
    });
    ASSERT_TRUE(zotest::WaitUntil([&] { return step != 0; }));
    ASSERT_EQ(step.load(), 1);
    ASSERT_EQ(CCoreTestPeer(host.core).m_eventQueue.Size(), 1u);
    // The core's own buffer address is taken from the queue before ProcessEvents removes the
    // event. Later it serves only as a key for looking up references and is not read through, as
    // unloading frees the memory.
    char* const buffer = static_cast<char*>(CCoreTestPeer(host.core).m_eventQueue.Snapshot().front().payload);
    host.core.ProcessEvents();
    step = 2;
    // Waiting for either outcome ends the wait promptly if the handoff returns early; the check
    // after it then tells which of the two happened.
    EXPECT_TRUE(zotest::WaitUntil([&] { return zotest::ReaderWaitsInHandOff(CCoreTestPeer(host.core).m_readers) || second != -100; }))
        << "The reader should reach its second handoff.";
    EXPECT_EQ(second.load(), -100) << "The second handoff should wait while the plugins keep the buffer.";

    host.core.CleanupPlugins();
    host.core.UnloadPlugins();
    const bool woken = zotest::WaitUntil([&] { return second != -100; });
    EXPECT_TRUE(woken) << "Unloading the last keeper must wake the reader waiting on its buffer.";
    // A reader that is still blocked cannot be joined, and it uses locals of this test, so the
    // process ends here instead of hanging in join.
    if (!woken)
        std::terminate();
    reader.join();
    EXPECT_EQ(second.load(), EVENT_RESULT_OK);
    // Decrement is asked once for each plugin id, 1 and 2; false means that this plugin holds no
    // reference to the buffer any more.
    EXPECT_FALSE(CCoreTestPeer(host.core).m_bufferRefs.Decrement(buffer, 1)) << "No reference of an unloaded plugin may be left.";
    EXPECT_FALSE(CCoreTestPeer(host.core).m_bufferRefs.Decrement(buffer, 2));
    // Under AddressSanitizer a kept buffer that unloading did not free is a leak.
    zotest::TakeQueuedEvents(host.core);
}

TEST(Shutdown, AnEmptyTableAndASecondPassDoNothing)
{
    LoaderCore host;
    EXPECT_EQ(host.core.CleanupPlugins(), 1);
    EXPECT_EQ(host.core.UnloadPlugins(), 1);
    const std::string so = zotest::InstallProbe(host.plugins, "a.so", {{"id", "1"}});
    ASSERT_TRUE(host.core.LoadPlugins());
    host.core.CleanupPlugins();
    host.core.UnloadPlugins();
    // The first UnloadPlugins emptied the table, so this call takes the same path as the one on
    // the empty table above and also returns 1.
    EXPECT_EQ(host.core.UnloadPlugins(), 1);
    EXPECT_EQ(zotest::ProbeCalls(so, "Unload").size(), 1u) << "A second pass finds nothing to unload.";
}

TEST(Shutdown, FailedLibrariesAreStillNamedAfterUnloading)
{
    LoaderCore host;
    // Plain text is no loadable library, so the load fails and only the name remains, in a list
    // separate from the plugin table that unloading empties.
    zotest::WriteFile(host.plugins + "/broken.so", "damaged");
    host.core.LoadPlugins();
    host.core.CleanupPlugins();
    host.core.UnloadPlugins();
    EXPECT_EQ(CCoreTestPeer(host.core).m_failedPlugins, std::vector<std::string>{"broken.so"});
}

}  // namespace
