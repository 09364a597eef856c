// test-labels: threaded
// The semantics of the threading layer that the core relies on.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pt/nap.h"
#include "pt/sync.h"
#include "pt/thread.h"
#include "support/test_support.h"

namespace {

// How long a wait that should return may block before the test counts it as hung:
// long enough for a busy machine to schedule the thread.
const std::chrono::seconds kHung(30);

// Runs wait on a thread of its own, so that a wait that blocks where it should not
// fails the test within seconds instead of hanging it: once the test is done, release
// is called until wait has returned and the thread can be joined.
class Waiter {
public:
    Waiter(std::function<void()> wait, std::function<void()> release)
        : m_release(std::move(release)), m_thread([this, wait] {
              m_tid = static_cast<pid_t>(syscall(SYS_gettid));
              wait();
              m_returned = true;
          })
    {
    }
    ~Waiter()
    {
        while (!m_returned) {
            m_release();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_thread.join();
    }

    bool ReturnsSoon() { return zotest::WaitUntil([&] { return m_returned.load(); }, kHung); }
    pid_t Tid() const { return m_tid; }
    bool Returned() const { return m_returned; }
    // True once the thread sleeps on object inside wait; false when wait returned
    // instead, or nothing happened for seconds.
    template <class T> bool SleepsOn(const T& object)
    {
        zotest::WaitUntil([&] { return Sleeping(object) || m_returned; }, kHung);
        return !m_returned && Sleeping(object);
    }

private:
    template <class T> bool Sleeping(const T& object) { return m_tid != 0 && zotest::SleepsOn(object, m_tid); }

    const std::function<void()> m_release;
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_returned{false};
    std::thread m_thread;  // last: starts once the members above exist
};

TEST(Trigger, PostBeforeWaitIsKept)
{
    pt::trigger t(true, false);
    t.post();
    Waiter waiter([&] { t.wait(); }, [&] { t.post(); });
    EXPECT_TRUE(waiter.ReturnsSoon()) << "A post made before the wait should be kept: the wait should return at once.";
}

TEST(Trigger, AutoResetGivesOneWakeForSeveralPosts)
{
    pt::trigger t(true, false);
    t.post();
    t.post();
    t.post();
    EXPECT_TRUE(Waiter([&] { t.wait(); }, [&] { t.post(); }).ReturnsSoon()) << "The posts should be kept.";
    // The three posts were consumed by one wait: the waiter stays asleep until
    // the next post, which it must then take.
    Waiter waiter([&] { t.wait(); }, [&] { t.post(); });
    EXPECT_TRUE(waiter.SleepsOn(t)) << "An auto-reset trigger should give one wake-up for posts made before a wait";
    t.post();
    EXPECT_TRUE(waiter.ReturnsSoon()) << "The next post should wake the waiter.";
}

TEST(Trigger, ManualStaysSignalled)
{
    pt::trigger t(false, true);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Waiter([&] { t.wait(); }, [&] { t.post(); }).ReturnsSoon())
            << "A manual trigger should stay signalled through wait " << i + 1;
    t.reset();
    // Both wait before the post, which must wake them both.
    Waiter a([&] { t.wait(); }, [&] { t.post(); }), b([&] { t.wait(); }, [&] { t.post(); });
    ASSERT_TRUE(a.SleepsOn(t) && b.SleepsOn(t)) << "A reset manual trigger should keep its waiters asleep.";
    t.post();
    EXPECT_TRUE(a.ReturnsSoon() && b.ReturnsSoon()) << "One post should wake every waiter of a manual trigger.";
}

// A post that meets a waiter on its way to sleep must still wake it: the waiter
// takes work as the dispatch thread does (look, then wait), the poster adds work and
// posts each time, and the waiter must see all of it. The spinning wait is run the
// same way, with pauses now and then so that it goes from spinning to sleeping and
// back; once the posts stop it must end asleep, not spinning on.
TEST(Trigger, NoPostIsLostToAWaiterGoingToSleep)
{
    const struct {
        const char* what;
        std::chrono::nanoseconds spin;
    } cases[] = {{"wait", std::chrono::nanoseconds(-1)}, {"spinning wait", std::chrono::microseconds(5)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pt::trigger t(true, false);
        const int kPosts = 200000;
        std::atomic<int> work{0}, seen{0};
        std::atomic<bool> done{false};
        Waiter waiter(
            [&] {
                while (!done) {
                    if (c.spin.count() < 0)
                        t.wait();
                    else
                        t.wait(c.spin);
                    seen = work.load();
                }
            },
            [&] {
                done = true;
                t.post();
            });
        for (int i = 0; i < kPosts; ++i) {
            work.fetch_add(1);
            t.post();
            if (i % 20000 == 0) {
                ASSERT_TRUE(zotest::WaitUntil([&] { return seen == i + 1; }, kHung)) << "post " << i + 1 << " was lost";
            }
        }
        EXPECT_TRUE(zotest::WaitUntil([&] { return seen == kPosts; }, kHung))
            << "The waiter slept through a post: it saw " << seen << " of " << kPosts;
        EXPECT_TRUE(waiter.SleepsOn(t)) << "With no more posts the waiter should sleep on the trigger.";
    }
}

// A nap longer than any test: only a wake ends it in time. A wake made before the
// nap ends it at its start; one made during it ends it at once; a sleep after that
// is a nap again, and a short one ends by itself.
TEST(Nap, AWakeEndsTheNapUnderWayOrTheNext)
{
    const auto kLong = std::chrono::hours(1);
    pt::nap n;
    n.wake();
    {
        Waiter early([&] { n.sleep_for(kLong); }, [&] { n.wake(); });
        EXPECT_TRUE(early.ReturnsSoon()) << "A wake before the nap should end it at its start.";
    }
    Waiter late([&] { n.sleep_for(kLong); }, [&] { n.wake(); });
    ASSERT_TRUE(late.SleepsOn(n)) << "With its wake consumed, the next nap should sleep.";
    n.wake();
    EXPECT_TRUE(late.ReturnsSoon()) << "A wake should end the nap under way.";
    Waiter timed([&] { n.sleep_for(std::chrono::milliseconds(1)); }, [&] { n.wake(); });
    EXPECT_TRUE(timed.ReturnsSoon()) << "Without a wake the nap should end after its length.";
}

TEST(Semaphore, CountsPosts)
{
    pt::semaphore s(1);
    auto wait = [&] { s.wait(); };
    auto post = [&] { s.post(); };
    EXPECT_TRUE(Waiter(wait, post).ReturnsSoon()) << "The initial count should let one wait pass.";
    s.post();
    s.post();
    EXPECT_TRUE(Waiter(wait, post).ReturnsSoon() && Waiter(wait, post).ReturnsSoon()) << "Two posts should let two waits pass.";
    Waiter waiter(wait, post);
    EXPECT_TRUE(waiter.SleepsOn(s)) << "A wait should block once every post was taken.";
    s.post();
    EXPECT_TRUE(waiter.ReturnsSoon()) << "The next post should let the waiter pass.";
}

// The tests' own look at a sleeping thread: one blocked on the semaphore's lock has
// not reached its wait, whatever word of the semaphore it waits on.
TEST(Semaphore, AThreadWaitingForItsLockDoesNotSleepOnIt)
{
    struct Exposed : pt::semaphore {
        std::mutex& Lock() { return m_lock; }
    } s;
    std::unique_lock<std::mutex> hold(s.Lock());
    Waiter waiter([&] { s.wait(); }, [&] { s.post(); });
    const auto blockedOnLock = [&] {
        const pid_t tid = waiter.Tid();
        long nr = -1;
        unsigned long long word = 0;
        return tid != 0 &&
               sscanf(zotest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), "%ld %llx",
                      &nr, &word) == 2 &&
#ifdef SYS_futex_time64
               (nr == SYS_futex || nr == SYS_futex_time64) &&
#else
               nr == SYS_futex &&
#endif
               word == reinterpret_cast<uintptr_t>(&s.Lock());
    };
    ASSERT_TRUE(zotest::WaitUntil(blockedOnLock)) << "The waiter should block on the semaphore's lock.";
    EXPECT_FALSE(zotest::SleepsOn(s, waiter.Tid())) << "A thread blocked on the lock has not reached the wait.";
    hold.unlock();
    EXPECT_TRUE(waiter.SleepsOn(s)) << "With the lock it should sleep in the semaphore's wait.";
    s.post();
    EXPECT_TRUE(waiter.ReturnsSoon());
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
    const pt::timedsem& RelaxSemaphore() const { return m_relaxsem; }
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
    // Signalled before it relaxes, the thread would never sleep at all.
    ASSERT_TRUE(zotest::WaitUntil([&] { return zotest::SleepsOn(t.RelaxSemaphore()); }, kHung))
        << "The thread should sleep in relax.";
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
