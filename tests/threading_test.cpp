// test-labels: threaded
// The semantics of the threading layer that the core relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pt/sync.h"
#include "pt/thread.h"
#include "support/test_support.h"

namespace {

TEST(Trigger, PostBeforeWaitIsKept)
{
    pt::trigger t(true, false);
    t.post();
    t.wait();  // returns at once: the post was kept
    SUCCEED();
}

TEST(Trigger, AutoResetGivesOneWakeForSeveralPosts)
{
    pt::trigger t(true, false);
    t.post();
    t.post();
    t.post();
    t.wait();
    std::atomic<bool> woke{false};
    std::thread waiter([&] { t.wait(); woke = true; });
    // The three posts were consumed by one wait: the waiter stays asleep until
    // the next post, which it must then take.
    EXPECT_FALSE(zotest::WaitUntil([&] { return woke.load(); }, std::chrono::milliseconds(100)))
        << "An auto-reset trigger should give one wake-up for posts made before a wait";
    t.post();
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(Trigger, ManualStaysSignalled)
{
    pt::trigger t(false, true);
    t.wait();
    t.wait();
    t.reset();
    std::atomic<int> woke{0};
    std::thread a([&] { t.wait(); ++woke; }), b([&] { t.wait(); ++woke; });
    t.post();
    a.join();
    b.join();
    EXPECT_EQ(woke, 2);
}

TEST(Semaphore, CountsPosts)
{
    pt::semaphore s(1);
    s.wait();
    s.post();
    s.post();
    s.wait();
    s.wait();
    std::atomic<bool> passed{false};
    std::thread waiter([&] { s.wait(); passed = true; });
    EXPECT_FALSE(zotest::WaitUntil([&] { return passed.load(); }, std::chrono::milliseconds(50)));
    s.post();
    waiter.join();
    EXPECT_TRUE(passed);
}

TEST(TimedSemaphore, TimesOutOrTakesPost)
{
    pt::timedsem s(0);
    EXPECT_FALSE(s.wait(10));
    s.post();
    EXPECT_TRUE(s.wait(10000));
}

struct Probe {
    std::atomic<int> executed{0}, cleanedUp{0}, destroyed{0};
    std::atomic<bool> finishedSeenInCleanup{true};
    pt::pthread_id_t id{};
    std::atomic<bool> sameThread{false};
};

class OwnedThread : public pt::thread {
public:
    explicit OwnedThread(Probe& p, pt::semaphore* hold = nullptr) : pt::thread(false), m_p(p), m_hold(hold) {}
    ~OwnedThread() override { waitfor(); }
    void execute() override
    {
        m_p.sameThread = pt::pthrequal(get_id());
        ++m_p.executed;
        if (m_hold)
            m_hold->wait();
    }
    void cleanup() override
    {
        m_p.finishedSeenInCleanup = get_finished();
        ++m_p.cleanedUp;
    }
    using pt::thread::relax;

private:
    Probe& m_p;
    pt::semaphore* m_hold;
};

TEST(Thread, FinishedOnlyAfterCleanup)
{
    Probe p;
    pt::semaphore hold(0);
    OwnedThread t(p, &hold);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(zotest::WaitUntil([&] { return p.executed.load() == 1; }));
    EXPECT_FALSE(t.get_finished()) << "A thread still inside execute must not report finished";
    hold.post();
    ASSERT_TRUE(zotest::WaitUntil([&] { return t.get_finished(); }));
    EXPECT_EQ(p.cleanedUp, 1);
    EXPECT_FALSE(p.finishedSeenInCleanup) << "The finished state must appear only after cleanup";
    EXPECT_TRUE(p.sameThread);
    EXPECT_FALSE(pt::pthrequal(t.get_id()));
}

class SelfFreeing : public pt::thread {
public:
    explicit SelfFreeing(Probe& p) : pt::thread(true), m_p(p) {}
    ~SelfFreeing() override { ++m_p.destroyed; }
    void execute() override { ++m_p.executed; }
    void cleanup() override
    {
        EXPECT_EQ(m_p.destroyed, 0) << "cleanup must run before the object is deleted";
        ++m_p.cleanedUp;
    }

private:
    Probe& m_p;
};

TEST(Thread, SelfFreeingRunsCleanupThenDeletesItself)
{
    Probe p;
    ASSERT_TRUE((new SelfFreeing(p))->start());
    ASSERT_TRUE(zotest::WaitUntil([&] { return p.destroyed.load() == 1; }));
    EXPECT_EQ(p.executed, 1);
    EXPECT_EQ(p.cleanedUp, 1);
}

class Relaxer : public pt::thread {
public:
    Relaxer() : pt::thread(false) {}
    ~Relaxer() override { waitfor(); }
    void execute() override
    {
        while (!get_signaled())
            relax(60000);
    }
    void cleanup() override {}
};

TEST(Thread, SignalCutsRelaxShort)
{
    Relaxer t;
    ASSERT_TRUE(t.start());
    t.signal();
    EXPECT_TRUE(t.get_signaled());
    ASSERT_TRUE(zotest::WaitUntil([&] { return t.get_finished(); }))
        << "signal() should wake a thread relaxing on its timed semaphore";
}

TEST(Psleep, SleepsAtLeastTheTime)
{
    const auto start = std::chrono::steady_clock::now();
    pt::psleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
