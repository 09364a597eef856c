// The bound on the bytes queued events hold, and the operator's lines for an
// overload episode.
// test-labels: unit, threaded
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/queue_budget.h"
#include "support/loader_core.h"

namespace {

TEST(QueueBudget, ReservesUpToTheBoundAndRefusesBeyondIt)
{
    // For a release, accepted is not looked at.
    struct Step {
        bool reserve;  // false: release
        size_t bytes;
        bool accepted;
    };
    // The address space case depends on the width of size_t. With 64 bits the largest payload fits
    // and the SIZE_MAX after it is refused, though a plain sum would wrap; with 32 bits EventBytes
    // already gives SIZE_MAX, one above the bound, so both are refused.
    struct Case {
        const char* name;
        size_t bound;
        std::vector<Step> steps;
        uint64_t refusals;
    } cases[] = {
        {"the bound itself may be reached", 1000, {{true, 600, true}, {true, 400, true}, {true, 1, false}}, 1},
        {"released bytes may be taken again",
         1000,
         {{true, 600, true}, {true, 401, false}, {false, 200, true}, {true, 601, false}, {true, 600, true}},
         2},
        {"an event larger than the bound never fits", 1000, {{true, 1001, false}, {true, 1000, true}}, 1},
        {"a payload beyond the address space is refused, not wrapped",
         SIZE_MAX - 1,
         {{true, CQueueBudget::EventBytes(UINT32_MAX), sizeof(size_t) > 4}, {true, SIZE_MAX, false}},
         sizeof(size_t) > 4 ? 1u : 2u},
        {"a bound of 0 refuses anything that holds a byte", 0, {{true, 1, false}, {true, 0, true}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CQueueBudget budget;
        budget.SetBound(c.bound);
        // A model of what the budget should hold. In the second case it goes 600, still 600 after
        // the refused 401 (1001 in total), 400 after the release, still 400 after the refused 601,
        // then 1000.
        size_t held = 0;
        for (const Step& s : c.steps) {
            if (s.reserve) {
                EXPECT_EQ(budget.Reserve(s.bytes), s.accepted) << "Reserving " << s.bytes << " with " << held << " held";
                if (s.accepted)
                    held += s.bytes;
            } else {
                budget.Release(s.bytes);
                held -= s.bytes;
            }
            // Checked after refusals too: a refused reservation must leave the count as it was.
            EXPECT_EQ(budget.Held(), held);
        }
        EXPECT_EQ(budget.Refusals(), c.refusals);
    }
}

TEST(QueueBudget, EventBytesCountTheRecordAndThePayload)
{
    EXPECT_EQ(CQueueBudget::EventBytes(0), sizeof(_EventParmsIn));
    EXPECT_EQ(CQueueBudget::EventBytes(188), sizeof(_EventParmsIn) + 188);
    if (sizeof(size_t) == 4) {
        EXPECT_EQ(CQueueBudget::EventBytes(UINT32_MAX), SIZE_MAX) << "The 32-bit count must saturate.";
    }
    // The bound is a quarter of the argument. Both arguments have the top bit of 32 set, so
    // arithmetic in a signed 32-bit type would show here.
    EXPECT_EQ(CQueueBudget::BoundFor(0x80000000u), 0x20000000u);
    EXPECT_EQ(CQueueBudget::BoundFor(0xC0000000u), 0x30000000u);
}

TEST(QueueBudget, ConcurrentSendersNeverPassTheBound)
{
    const size_t bound = 64 * 1024;
    CQueueBudget budget;
    budget.SetBound(bound);
    std::atomic<size_t> worst{0};
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                // Sizes run from 184 to 9183 bytes. Eight threads holding the largest at once
                // would need 73464 bytes, more than the bound of 65536, so refusals can happen but
                // are not certain.
                const size_t bytes = 184 + static_cast<size_t>((i * 7919 + t * 104729) % 9000);
                if (!budget.Reserve(bytes)) {
                    ++refused;
                    continue;
                }
                // Sampled while this thread still holds its bytes, so the peak includes them and
                // whatever other threads hold at that moment.
                size_t seen = budget.Held();
                size_t w = worst.load();
                // A failed exchange loads the current maximum into w, so the loop ends once this
                // sample is stored or another thread has stored one at least as large.
                while (seen > w && !worst.compare_exchange_weak(w, seen)) {
                }
                budget.Release(bytes);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_LE(worst.load(), bound) << "The bytes held must never pass the bound.";
    EXPECT_EQ(budget.Held(), 0u) << "Every reservation was given back.";
    EXPECT_EQ(budget.Refusals(), refused.load()) << "Every refusal must be counted once.";
}

// The texts the episode logs, in order, with their levels.
std::vector<std::string> Lines(const zotest::LogCapture& log)
{
    std::vector<std::string> lines;
    for (const auto& m : log.Messages())
        lines.push_back((m.level == wxLOG_Warning ? "W " : "M ") + m.text);
    return lines;
}

TEST(QueueBudget, AnOverloadEpisodeIsLoggedOnceWhenItStartsAndOnceWhenItEnds)
{
    zotest::LogCapture log;
    CQueueBudget budget;
    budget.SetBound(1000);
    ASSERT_TRUE(budget.Reserve(900));

    budget.Watch(100);
    EXPECT_TRUE(Lines(log).empty()) << "No refusal, no episode.";

    for (int i = 0; i < 3; ++i)
        budget.Reserve(200);
    budget.Watch(100);
    const std::string full = "W The event queue is full (900 bytes queued, at most 1000): refusing events until it drains.";
    EXPECT_EQ(Lines(log), std::vector<std::string>{full});

    // Refusals go on for a while, then stop: one line for all of them.
    budget.Reserve(200);
    budget.Watch(130);
    budget.Watch(189);
    EXPECT_EQ(Lines(log).size(), 1u) << "An episode ends only after a full minute without a refusal.";
    budget.Watch(191);
    const std::string ended = "M The event queue accepts events again; 4 events were refused.";
    EXPECT_EQ(Lines(log), (std::vector<std::string>{full, ended}));

    // A new episode, still open when the service stops: the stop says so, and counts
    // what it refused itself apart.
    budget.Reserve(200);
    budget.Watch(200);
    budget.Reserve(200);
    budget.Close();
    EXPECT_FALSE(budget.Reserve(1)) << "A closed budget refuses whatever it holds.";
    EXPECT_FALSE(budget.Reserve(1));
    budget.Release(900);
    EXPECT_FALSE(budget.Reserve(1)) << "A closed budget stays closed though the queue drained.";
    budget.FinishAtStop();
    budget.FinishAtStop();
    const std::string untilStop = "M The event queue was full until the stop; 2 events were refused.";
    const std::string stop = "M The stop refused 3 events sent after it began.";
    EXPECT_EQ(Lines(log), (std::vector<std::string>{full, ended, full, untilStop, stop}))
        << "Each line comes once, and the queue is never said to accept again while stopping.";

    // The next start opens it again; a stop without refusals says nothing.
    budget.SetBound(1000);
    EXPECT_TRUE(budget.Reserve(1000));
    budget.Close();
    budget.FinishAtStop();
    EXPECT_EQ(Lines(log).size(), 5u);
}

TEST(QueueBudget, AClockSetBackPostponesTheEndOfAnEpisode)
{
    zotest::LogCapture log;
    CQueueBudget budget;
    budget.SetBound(0);
    budget.Reserve(1);
    budget.Watch(1000);
    // The time is now before the last refusal noticed, at 1000. This must neither end the episode,
    // as a wrapped unsigned difference would, nor restart the minute from 500, which would let
    // 1059 end it.
    budget.Watch(500);
    budget.Watch(1059);
    EXPECT_EQ(Lines(log).size(), 1u);
    // Exactly 60 seconds after 1000 is enough to end the episode.
    budget.Watch(1060);
    EXPECT_EQ(Lines(log).size(), 2u);
}

}  // namespace
