// test-labels: unit, threaded
// The scheduler thread: readers at its start, the memory limit, the start alarm,
// clock jumps and the memory check once per new second, driven by a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "core/scheduler_thread.h"
#include "support/core_fixture.h"
#include "support/probe.h"
#include "support/test_support.h"

namespace {

const uint64_t GiB = 0x40000000ull;

// A clock that moves only when the test says so. Each reading the scheduler asks
// for waits until the test has supplied one; once released, the clock stands
// still at its last value and never blocks, so that the thread can be stopped.
class FakeSystem : public CSystemProbe {
public:
    time_t Now() override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_blocked = m_times.empty() && !m_released;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return !m_times.empty() || m_released; });
        m_blocked = false;
        if (!m_times.empty()) {
            m_last = m_times.front();
            m_times.pop_front();
        }
        return m_last;
    }

    bool AllocatedBytes(uint64_t& bytes) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_readings;
        bytes = m_allocated;
        return m_readable;
    }

    bool TotalRam(uint64_t& totalram, uint32_t& memUnit) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        totalram = m_totalram;
        memUnit = m_memUnit;
        return m_haveSysinfo;
    }

    bool Machine(std::string& machine) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_machineQueries;
        machine = m_machine;
        return m_haveUname;
    }

    void SetSystem(bool haveSysinfo, uint64_t totalram, uint32_t memUnit, bool haveUname, const std::string& machine)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_haveSysinfo = haveSysinfo;
        m_totalram = totalram;
        m_memUnit = memUnit;
        m_haveUname = haveUname;
        m_machine = machine;
    }

    // Waits until the scheduler asks for the time with nothing supplied: it has
    // finished every pass it could make.
    bool WaitIdle()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::seconds(20), [this] { return m_blocked && m_times.empty(); });
    }

    // Lets the scheduler make one pass at time `now` with the given allocator
    // reading, and waits until that pass is over; the number of readings it took.
    int Pass(time_t now, uint64_t allocated, bool readable = true)
    {
        int before;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_allocated = allocated;
            m_readable = readable;
            m_times.push_back(now);
            before = m_readings;
            m_cond.notify_all();
        }
        if (!WaitIdle())
            return -1;
        std::lock_guard<std::mutex> lock(m_lock);
        return m_readings - before;
    }

    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_cond.notify_all();
    }

    int MachineQueries()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_machineQueries;
    }

private:
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_cond;
    std::deque<time_t> m_times;
    time_t m_last = 0;
    bool m_blocked = false;
    bool m_released = false;
    uint64_t m_allocated = 0;
    bool m_readable = true;
    int m_readings = 0;
    bool m_haveSysinfo = true;
    uint64_t m_totalram = 8 * GiB;
    uint32_t m_memUnit = 1;
    bool m_haveUname = true;
    std::string m_machine = "x86_64";
    int m_machineQueries = 0;
};

// What the core sent, in order: "config:", "alarm:" and "log:" with the text.
std::vector<std::string> Sent(dvrcore& core)
{
    std::vector<std::string> sent;
    for (const auto& e : zotest::TakeQueuedEvents(core)) {
        const char* kind = "other:";
        if (e.sourceId == CORE_ID && e.flags == EVENT_BROADCAST && e.type == EVENT_TYPE_XML)
            kind = "config:";
        else if (e.sourceId == CORE_ID && e.flags == EVENT_ROUTE_2 && e.type == EVENT_TYPE_XML)
            kind = "alarm:";
        else if (e.sourceId == CORE_ID && e.flags == EVENT_ROUTE_6 && e.type == EVENT_TYPE_LOG)
            kind = "log:";
        sent.push_back(kind + e.payload);
    }
    return sent;
}

std::string Config(int throttling)
{
    return "config:<?xml ?><zoDVR Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
           "\" /></zoDVR>";
}

std::string Alarm(int throttling, long time)
{
    return "alarm:<?xml ?><zoDVR><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
           "\" Time=\"" + std::to_string(time) + "\" /></zoDVR>";
}

std::string Jump(int seconds) { return "log:system time changed by " + std::to_string(seconds) + " seconds"; }

const char* const kLow = "log:available system memory is low, throttling video";

// An idle core with the fake system installed and a scheduler that the test
// starts; it is always stopped again, through the core's own stop operation.
class SchedulerTest : public ::testing::Test {
protected:
    void Start()
    {
        CCoreTestPeer(c.core).m_pSystem = &system;
        c.core.InitScheduler();
        ASSERT_TRUE(system.WaitIdle()) << "The scheduler should come to its first clock reading.";
    }

    void Stop()
    {
        if (!CCoreTestPeer(c.core).m_pScheduler)
            return;
        system.Release();
        auto stopped = std::async(std::launch::async, [this] { c.core.CleanupScheduler(); });
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "A stop request should end the scheduler after the pass in progress.";
        stopped.get();
        EXPECT_EQ(CCoreTestPeer(c.core).m_pScheduler, nullptr);
    }

    void TearDown() override { Stop(); }

    struct Pass {
        time_t now;
        uint64_t allocated;
        bool readable;
        int readings;
        bool throttling;
        std::vector<std::string> sent;
    };

    void RunPasses(const std::vector<Pass>& passes)
    {
        for (const Pass& p : passes) {
            SCOPED_TRACE("pass at " + std::to_string(p.now) + " reading " + std::to_string(p.allocated));
            EXPECT_EQ(system.Pass(p.now, p.allocated, p.readable), p.readings)
                << "The allocator should be asked once per new second while throttling is enabled.";
            EXPECT_EQ(CCoreTestPeer(c.core).m_bThrottling.load(), p.throttling);
            EXPECT_EQ(Sent(c.core), p.sent);
        }
    }

    zotest::TestCore c;
    FakeSystem system;
};

TEST_F(SchedulerTest, WhileEnabledAlarmsAtStartChecksMemoryOncePerNewSecondAndReportsClockJumps)
{
    // 3 GiB and a byte on x86_64: a limit of 3 GiB.
    system.SetSystem(true, 3 * GiB + 1, 1, true, "x86_64");
    Start();
    EXPECT_EQ(Sent(c.core), std::vector<std::string>{Config(1)}) << "No core.xml means enabled.";
    EXPECT_TRUE(zotest::FileExists(c.dir / "core.xml"));
    RunPasses({
        // The first pass alarms and checks, and never takes the epoch for a jump.
        {1000, 3 * GiB, true, 1, false, {Alarm(0, 1000)}},
        {1001, 3 * GiB + 1, true, 1, true, {kLow, Alarm(1, 1001)}},  // one byte over the limit
        {1001, 0, true, 0, true, {}},                                  // the same second: no check
        {1002, 0, false, 1, true, {}},                                 // a failed reading decides nothing
        {1004, 3 * GiB, true, 1, false, {Jump(2)}},                    // at the limit is not low
        {999, 4 * GiB, true, 1, true, {Jump(-5)}},                     // compared in full 64 bits
        {1000, 0, true, 1, false, {}},                                 // 1 second either way is normal
        {999, 0, true, 1, false, {}},
    });
}

TEST_F(SchedulerTest, WhileDisabledNeitherAlarmsNorReadsTheAllocatorButStillReportsClockJumps)
{
    zotest::WriteFile(c.dir / "core.xml", "<zoDVR><Memory Throttling=\"0\"/></zoDVR>");
    Start();
    EXPECT_EQ(Sent(c.core), std::vector<std::string>{Config(0)});
    const uint64_t huge = 100 * GiB;
    RunPasses({
        {1000, huge, true, 0, false, {}},
        {1003, huge, true, 0, false, {Jump(3)}},
        {1004, huge, true, 0, false, {}},
        {998, huge, true, 0, false, {Jump(-6)}},
    });
}

TEST_F(SchedulerTest, TakesTheMemoryLimitFromTheSystemAtItsStart)
{
    struct Case {
        const char* what;
        bool haveSysinfo;
        uint64_t totalram;
        uint32_t memUnit;
        bool haveUname;
        const char* machine;
        uint64_t limit;
        int machineQueries;
    } cases[] = {
        {"sysinfo fails: uname is not asked", false, 8 * GiB, 1, true, "x86_64", 2 * GiB, 0},
        {"uname fails", true, 8 * GiB, 1, false, "x86_64", 2 * GiB, 1},
        {"8 GiB in pages on x86_64", true, 0x200000, 0x1000, true, "x86_64", 3 * GiB, 1},
        {"1 GiB", true, GiB, 1, true, "i686", GiB, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        zotest::TestCore core;
        FakeSystem fake;
        fake.SetSystem(k.haveSysinfo, k.totalram, k.memUnit, k.haveUname, k.machine);
        CCoreTestPeer(core.core).m_pSystem = &fake;
        core.core.InitScheduler();
        ASSERT_TRUE(fake.WaitIdle());
        EXPECT_EQ(fake.MachineQueries(), k.machineQueries);
        EXPECT_EQ(fake.Pass(1000, k.limit), 1);
        EXPECT_FALSE(CCoreTestPeer(core.core).m_bThrottling.load()) << "A reading equal to the limit is not low.";
        EXPECT_EQ(fake.Pass(1001, k.limit + 1), 1);
        EXPECT_TRUE(CCoreTestPeer(core.core).m_bThrottling.load()) << "One byte over the limit is low.";
        fake.Release();
        core.core.CleanupScheduler();
    }
}

TEST_F(SchedulerTest, StartsTheAsynchronousReadersOfLoadedPluginsThatSupportRead)
{
    const std::string plugins = c.dir / "plugins";
    zotest::MakeDir(plugins);
    const std::string reader1 = zotest::InstallProbe(plugins, "reader1.so", {{"id", "1"}, {"supportsRead", "1"}, {"closeJoins", "1"}});
    const std::string writer = zotest::InstallProbe(plugins, "writer.so", {{"id", "2"}, {"supportsWrite", "1"}});
    const std::string reader2 = zotest::InstallProbe(plugins, "reader2.so", {{"id", "3"}, {"supportsRead", "1"}, {"closeJoins", "1"}});
    c.core.LoadPlugins();
    ASSERT_EQ(CCoreTestPeer(c.core).m_plugins.Size(), 3u) << "The three probe plugins should load.";
    // A record without a library is skipped even when it claims supportsRead.
    PLUGININFO unloaded = CCoreTestPeer(c.core).m_plugins[0];
    unloaded.library = nullptr;
    unloaded.readerThread = nullptr;
    unloaded.loadParms.supportsRead = 1;
    CCoreTestPeer(c.core).m_plugins.Insert(1, unloaded);

    Start();
    Stop();  // the readers are started before the first pass, so all of them now
    for (const PLUGININFO& p : CCoreTestPeer(c.core).m_plugins) {
        SCOPED_TRACE(p.fileName + (p.library ? "" : " without a library"));
        EXPECT_EQ(p.readerThread != nullptr, p.library && p.loadParms.supportsRead)
            << "A reader should be started exactly for loaded plugins that support read.";
    }
    for (const std::string& so : {reader1, reader2}) {
        SCOPED_TRACE(so);
        ASSERT_TRUE(zotest::WaitUntil([&] { return !zotest::ProbeCalls(so, "Read").empty(); }))
            << "The reader should call the plugin's Read.";
        const auto reads = zotest::ProbeCalls(so, "Read");
        ASSERT_EQ(reads.size(), 1u) << "Each reader should be started once.";
        const auto in = reads[0].In<_ReadParmsIn>();
        EXPECT_EQ(in.async, 1) << "The asynchronous reader runs on a thread of its own.";
        EXPECT_EQ(in.requestId, 0u);
    }
    EXPECT_TRUE(zotest::ProbeCalls(writer, "Read").empty()) << "A plugin without supportsRead gets no reader.";

    // Close waits for each Read to return, so unloading never pulls a library from
    // under a running reader; the record without a library is passed over.
    c.core.CleanupPlugins();
    c.core.UnloadPlugins();
}

}  // namespace
