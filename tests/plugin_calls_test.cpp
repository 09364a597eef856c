// test-labels: unit, threaded
// Unloading waits for the core's own plugin threads to leave a closed plugin's code.
#include <gtest/gtest.h>

#include "support/loader_core.h"
#include "support/test_support.h"
#include "threads/plugin_calls.h"

namespace {

// The worker is released by Close but runs the plugin's code for a while longer:
// releasing the library under it would crash the process.
TEST(PluginCalls, UnloadWaitsForAWorkerStillInsideThePlugin)
{
    zotest::LoaderCore host;
    zotest::CopyFile(zotest::PluginPath("lingering"), host.plugins + "/lingering.so");
    ASSERT_TRUE(host.core.LoadPlugins());
    const void* worker = reinterpret_cast<const void*>(CCoreTestPeer(host.core).m_plugins[0].IOCTL);
    ASSERT_TRUE(zotest::WaitUntil([&] { return CCoreTestPeer(host.core).m_pluginCalls.InProgress(&worker, 1); }))
        << "The worker's call should be noted while it runs";
    host.core.CleanupPlugins();
    host.core.UnloadPlugins();
    EXPECT_FALSE(CCoreTestPeer(host.core).m_pluginCalls.InProgress(&worker, 1))
        << "Unloading should return only once the worker left the plugin";
    EXPECT_TRUE(CCoreTestPeer(host.core).m_plugins.Empty());
    for (const auto& m : host.log.Messages())
        EXPECT_EQ(m.text.find("did not end its calls"), std::string::npos) << m.text;
}

// A worker that never returns keeps its library loaded, and the stop goes on.
TEST(PluginCalls, AWorkerThatNeverReturnsKeepsItsLibraryAndStopGoesOn)
{
    zotest::LoaderCore host;
    zotest::CopyFile(zotest::PluginPath("lingering"), host.plugins + "/stuck.so");
    CCoreTestPeer(host.core).m_leaveCodeTimeoutMs = 50;
    ASSERT_TRUE(host.core.LoadPlugins());
    host.core.CleanupPlugins();
    host.core.UnloadPlugins();
    EXPECT_TRUE(CCoreTestPeer(host.core).m_plugins.Empty());
    bool warned = false;
    for (const auto& m : host.log.Messages())
        warned |= m.level == wxLOG_Warning &&
                  m.text == "plugin stuck.so did not end its calls at Close; its library stays loaded";
    EXPECT_TRUE(warned) << "The operator should be told which plugin stays loaded";
}

TEST(PluginCalls, CountsEachCallApart)
{
    CPluginCalls calls;
    int a, b;
    const void* both[] = {&a, &b, nullptr};
    EXPECT_FALSE(calls.InProgress(both, 3));
    calls.Enter(&a);
    calls.Enter(&a);
    calls.Leave(&a);
    EXPECT_TRUE(calls.InProgress(both, 3)) << "One of two calls of the same entry point is still running";
    calls.Leave(&a);
    calls.Leave(&b);  // never entered: nothing happens
    EXPECT_FALSE(calls.InProgress(both, 3));
    EXPECT_TRUE(calls.WaitUntilIdle(both, 3, 0));
}

}  // namespace
