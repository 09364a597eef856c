// The core's construction, its start and stop order and its two threads.
// test-labels: unit, threaded
#include <stdlib.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include "core/core_test_peer.h"
#include "core/dvrcore.h"
#include "core/scheduler_thread.h"
#include "events/event_handler_thread.h"
#include "support/test_support.h"

using namespace zotest;

namespace {

class DvrCoreTest : public ::testing::Test {
protected:
    // The core reads and writes its files in the working directory.
    DvrCoreTest() : m_cwd(getcwd(nullptr, 0))
    {
        if (chdir(m_dir.path().c_str()) != 0)
            ADD_FAILURE() << "The test could not enter its directory.";
    }
    ~DvrCoreTest() override
    {
        if (chdir(m_cwd) != 0)
            ADD_FAILURE() << "The test could not return to its working directory.";
        free(m_cwd);
    }

    wxFileName Exe() const { return wxFileName(m_dir / "zodvrserver"); }

    TempDir m_dir;
    char* m_cwd;
};

TEST_F(DvrCoreTest, StartWithoutPluginsRunsBothThreadsAndStopEndsThem)
{
    const std::set<pid_t> before = BaselineThreadIds();
    {
        dvrcore core(Exe());
        EXPECT_EQ(g_pDVRCore, &core) << "The constructor must publish the core to the plugins' callback.";
        EXPECT_TRUE(NewThreadIds(before).empty()) << "Construction must start no thread.";
        CCoreTestPeer(core).m_failedPlugins.push_back("broken.so");

        ASSERT_TRUE(core.Start()) << "Start must report success when no plugin is present.";
        ASSERT_TRUE(CCoreTestPeer(core).m_eventQueue.HasTrigger());
        ASSERT_NE(CCoreTestPeer(core).m_pEventHandler, nullptr);
        ASSERT_NE(CCoreTestPeer(core).m_pScheduler, nullptr);
        // Each thread publishes its id as it starts; Stop has not joined them yet.
        ASSERT_TRUE(WaitUntil([&] { return CCoreTestPeer(core).m_pEventHandler->get_id() != 0 && CCoreTestPeer(core).m_pScheduler->get_id() != 0; }))
            << "The event handler and the scheduler must both run.";
        const pid_t handler = ThreadIdOf(CCoreTestPeer(core).m_pEventHandler->get_id());
        const pid_t scheduler = ThreadIdOf(CCoreTestPeer(core).m_pScheduler->get_id());
        const std::set<pid_t> started = NewThreadIds(before);
        EXPECT_TRUE(started.count(handler) && started.count(scheduler) && handler != scheduler)
            << "The event handler and the scheduler must run on two threads of their own.";
        EXPECT_FALSE(CCoreTestPeer(core).m_pEventHandler->get_finished()) << "The idle event handler must wait, not end.";
        EXPECT_FALSE(CCoreTestPeer(core).m_pScheduler->get_finished()) << "The idle scheduler must keep running.";

        core.Stop();
        // Stop has joined both threads; the system lists a joined thread a moment longer.
        EXPECT_TRUE(WaitUntil([&] { return !ThreadListed(handler) && !ThreadListed(scheduler); }))
            << "Stop must end both core threads before it returns.";
        EXPECT_EQ(CCoreTestPeer(core).m_pEventHandler, nullptr);
        EXPECT_EQ(CCoreTestPeer(core).m_pScheduler, nullptr);
        EXPECT_FALSE(CCoreTestPeer(core).m_eventQueue.HasTrigger()) << "Stop must delete the event trigger.";
        EXPECT_TRUE(CCoreTestPeer(core).m_plugins.Empty());
        EXPECT_EQ(CCoreTestPeer(core).m_failedPlugins, std::vector<std::string>{"broken.so"})
            << "Stop must keep the names of the plugins that failed to load.";
    }
    EXPECT_EQ(g_pDVRCore, nullptr) << "A destroyed core must not stay published to the plugins' callback.";
}

TEST_F(DvrCoreTest, StopOnACoreNeverStartedReturnsAtOnce)
{
    dvrcore core(Exe());
    core.Stop();
    EXPECT_EQ(CCoreTestPeer(core).m_pEventHandler, nullptr);
    EXPECT_EQ(CCoreTestPeer(core).m_pScheduler, nullptr);
    EXPECT_FALSE(CCoreTestPeer(core).m_eventQueue.HasTrigger());
    EXPECT_TRUE(CCoreTestPeer(core).m_eventQueue.Empty());
}

TEST_F(DvrCoreTest, EventsQueuedAfterTheHandlerEndedAreFreedByStop)
{
    dvrcore core(Exe());
    ASSERT_TRUE(core.Start());
    ASSERT_TRUE(core.CleanupScheduler());
    ASSERT_TRUE(core.CleanupEventHandler());
    ASSERT_EQ(CCoreTestPeer(core).m_pEventHandler, nullptr);

    // As a plugin posts while it is being closed: each record owns the heap copy
    // of its payload, and one carries none.
    for (uint32_t size : {64u, 4096u, 0u}) {
        _EventParmsIn ev{};
        ev.size = sizeof ev;
        ev.version = 1;
        ev.payloadSize = size;
        ev.payload = size ? malloc(size) : nullptr;
        CCoreTestPeer(core).m_eventQueue.Budget().Reserve(CQueueBudget::EventBytes(size));
        CCoreTestPeer(core).m_eventQueue.Push(ev, ev.payload, ev.payloadSize);
    }

    core.Stop();
    // Under AddressSanitizer a payload Stop did not free is reported as a leak.
    EXPECT_TRUE(CCoreTestPeer(core).m_eventQueue.Empty()) << "Stop must discard every event that was never dispatched.";
    EXPECT_EQ(CCoreTestPeer(core).m_eventQueue.Budget().Held(), 0u) << "Discarded events must give back the bytes they held.";
    EXPECT_FALSE(CCoreTestPeer(core).m_eventQueue.HasTrigger());
}

}  // namespace
