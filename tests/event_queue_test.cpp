// The event queue on its own: order, the bytes it gives back, the records it hands
// out in place, the stop of a drain, the stop's seal, the discard of what was never
// dispatched and the check that no drain is under way then, the copies for tests
// without memory, and the trigger's kept post.
// test-labels: unit, threaded
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/alloc_fault.h"
#include "events/event_queue.h"
#include "support/core_fixture.h"
#include "support/test_support.h"

namespace {

// A record as admission queues it: its bytes reserved, a heap payload of size bytes.
_EventParmsIn Admit(CEventQueue& queue, uint32_t sourceId, uint32_t size)
{
    const _EventParmsIn event = zotest::MakeEvent(sourceId, 0, 0, size ? malloc(size) : nullptr, size);
    EXPECT_TRUE(queue.Budget().Reserve(CQueueBudget::EventBytes(size)));
    queue.Push(event, event.payload, event.payloadSize);
    return event;
}

// The dispatch thread gives bytes back once it has used up the events that held
// them: the event it was handed still counts, the ones before it come back while
// the queue stays busy, and nothing is held once the queue has run empty.
TEST(EventQueue, TakesInOrderAndGivesBackTheBytesOfWhatItHasUsedUp)
{
    const uint32_t sizes[] = {0, 188, 4096, 65536, 300000};
    for (uint32_t size : sizes) {
        SCOPED_TRACE("payloads of " + std::to_string(size) + " bytes");
        CEventQueue queue;
        const size_t bytes = CQueueBudget::EventBytes(size);
        // Keeps a few events queued behind the one taken, across several chunks.
        const uint32_t kEvents = 700, kAhead = 5;
        uint32_t sent = 0;
        for (uint32_t taken = 1; taken <= kEvents; ++taken) {
            while (sent < kEvents && sent < taken + kAhead)
                Admit(queue, ++sent, size);
            const _EventParmsIn* event = queue.TakeFront();
            ASSERT_NE(event, nullptr);
            ASSERT_EQ(event->sourceId, taken) << "Events should leave in the order they came.";
            ASSERT_EQ(event->payloadSize, size);
            const size_t queued = (sent - taken) * bytes;
            ASSERT_GE(queue.Budget().Held(), queued + bytes) << "The event under dispatch still holds its copy.";
            ASSERT_LT(queue.Budget().Held(), queued + bytes + CEventQueue::kGiveBackBytes)
                << "The bytes of used-up events should come back while the queue is busy.";
            free(event->payload);
        }
        EXPECT_EQ(queue.TakeFront(), nullptr) << "An empty queue has nothing to take.";
        EXPECT_TRUE(queue.Empty());
        EXPECT_EQ(queue.Budget().Held(), 0u) << "An idle queue should hold no bytes.";
    }
}

// What TakeFront hands out lives in the chunk: senders that go on past a chunk's end
// must not write over it before the dispatch thread asks for the next one. The
// dispatch thread moves through a chunk without the lock; an observer meanwhile
// still sees what is left as one run in order.
TEST(EventQueue, ATakenRecordStaysIntactWhileSendersGoOn)
{
    CEventQueue queue;
    const uint32_t kEvents = 5000;
    std::atomic<uint32_t> sent{0};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread observer([&] {
        while (!done.load()) {
            const std::vector<_EventParmsIn> left = queue.Snapshot();
            for (size_t i = 1; i < left.size(); ++i)
                if (left[i].sourceId != left[0].sourceId + i)
                    ++torn;
        }
    });
    std::thread sender([&] {
        for (uint32_t i = 1; i <= kEvents; ++i) {
            _EventParmsIn event = zotest::MakeEvent(i, 0, i * 7u);
            memset(event.body, static_cast<int>(i & 0xFF), sizeof event.body);
            ASSERT_TRUE(queue.Budget().Reserve(CQueueBudget::EventBytes(0)));
            ASSERT_TRUE(queue.Push(event, nullptr, 0));
            sent.store(i, std::memory_order_release);
        }
    });
    const auto intact = [](const _EventParmsIn& event, uint32_t seq) {
        if (event.sourceId != seq || event.type != seq * 7u || event.payload || event.payloadSize)
            return false;
        for (uint8_t b : event.body)
            if (b != (seq & 0xFF))
                return false;
        return true;
    };
    // A failed assertion leaves the loop early: the threads still end and are joined.
    struct Join {
        std::atomic<bool>& done;
        std::thread &sender, &observer;
        void operator()()
        {
            done = true;
            for (std::thread* t : {&sender, &observer})
                if (t->joinable())
                    t->join();
        }
        ~Join() { (*this)(); }
    } join{done, sender, observer};
    uint32_t taken = 0;
    while (taken < kEvents) {
        const _EventParmsIn* event = queue.TakeFront();
        if (!event) {
            ASSERT_TRUE(zotest::WaitUntil([&] { return sent.load() > taken; }));
            continue;
        }
        ++taken;
        ASSERT_TRUE(intact(*event, taken)) << "Events should leave in the order they came, as sent.";
        // Now and then lets the sender fill more than a chunk before looking again.
        if (taken % 97 == 0) {
            const uint32_t until = std::min(kEvents, sent.load() + 300);
            ASSERT_TRUE(zotest::WaitUntil([&] { return sent.load() >= until; }));
            ASSERT_TRUE(intact(*event, taken)) << "A taken record was written over before the next take.";
        }
    }
    join();
    EXPECT_EQ(torn.load(), 0) << "A snapshot taken during the drain should list what is left, in order.";
    EXPECT_EQ(queue.TakeFront(), nullptr);
    EXPECT_EQ(queue.Budget().Held(), 0u);
}

TEST(EventQueue, AStopOfDispatchEndsTheDrainAndDiscardFreesTheRest)
{
    CEventQueue queue;
    Admit(queue, 1, 64);
    Admit(queue, 2, 0);
    Admit(queue, 3, 4096);
    const _EventParmsIn* event = queue.TakeFront();
    ASSERT_NE(event, nullptr);
    free(event->payload);

    queue.StopDispatch();
    EXPECT_EQ(queue.TakeFront(), nullptr) << "A stop should end the drain though events are left.";
    EXPECT_EQ(queue.Size(), 2u) << "A stop should leave the queued events in place.";
    EXPECT_EQ(queue.Budget().Held(), CQueueBudget::EventBytes(0) + CQueueBudget::EventBytes(4096))
        << "An ended drain should give back what it used up and keep what is left.";
    queue.AllowDispatch();
    event = queue.TakeFront();
    ASSERT_NE(event, nullptr) << "A new start of dispatch should drain again.";
    EXPECT_EQ(event->sourceId, 2u);

    // The stop's Discard comes once the dispatch thread has ended its drain.
    queue.StopDispatch();
    EXPECT_EQ(queue.TakeFront(), nullptr);
    // Under AddressSanitizer a payload Discard did not free is reported as a leak.
    queue.Discard();
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Budget().Held(), 0u) << "Discarded events must give back the bytes they held.";
}

// The stop's drain: the dispatch thread seals the queue once it has run it empty,
// so an event pushed before the seal is delivered and one pushed after it refused.
// A Discard or TakeAll while the dispatch thread still uses the record it was handed
// would free it under the call: the queue stops the run instead, in every build.
TEST(EventQueue, DiscardingWhileADrainIsUnderWayAborts)
{
    const struct {
        const char* name;
        std::function<void(CEventQueue&)> clear;
    } clears[] = {{"discard", [](CEventQueue& q) { q.Discard(); }}, {"take all", [](CEventQueue& q) { q.TakeAll(); }}};
    for (const auto& c : clears) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                CEventQueue queue;
                Admit(queue, 1, 0);
                Admit(queue, 2, 0);
                queue.TakeFront();
                c.clear(queue);
            },
            "assertion failed: !m_bDraining");
    }
}

TEST(EventQueue, TheDrainSealsTheQueueOnceItRanEmptyAndRefusesWhatComesAfter)
{
    CEventQueue queue;
    queue.CreateTrigger();
    std::atomic<bool> stop{false};
    std::atomic<size_t> taken{0};
    // The dispatch thread's loop, as the service runs it.
    std::thread dispatch([&] {
        while (!stop) {
            queue.Wait();
            while (const _EventParmsIn* event = queue.TakeFront()) {
                free(event->payload);
                ++taken;
            }
            queue.SealIfDrained();
        }
    });
    for (int i = 0; i < 1000; ++i) {
        Admit(queue, 1, 64);
        queue.Post();
    }
    EXPECT_TRUE(queue.DrainAndSeal(-1));
    EXPECT_EQ(taken.load(), 1000u) << "Everything pushed before the seal is taken.";
    const _EventParmsIn late = zotest::MakeEvent(1, 0, 0, nullptr, 0);
    EXPECT_FALSE(queue.Push(late, nullptr, 0)) << "A sealed queue refuses.";
    EXPECT_TRUE(queue.DrainAndSeal(0)) << "Once sealed, the answer stays.";
    stop = true;
    queue.Post();
    dispatch.join();

    // Without a dispatch thread that takes, the drain gives up at its deadline, and
    // at once when dispatch was told to stop.
    queue.Unseal();
    ASSERT_TRUE(queue.Budget().Reserve(CQueueBudget::EventBytes(0)));
    EXPECT_TRUE(queue.Push(late, nullptr, 0)) << "A new start opens the queue again.";
    EXPECT_FALSE(queue.DrainAndSeal(50));
    queue.StopDispatch();
    EXPECT_FALSE(queue.DrainAndSeal(-1));
    queue.Seal();
    EXPECT_FALSE(queue.Push(late, nullptr, 0));
    size_t discarded = 0;
    queue.Discard([&](const _EventParmsIn& event) { discarded += event.sourceId; });
    EXPECT_EQ(discarded, 1u) << "The discard shows each record it frees.";
    EXPECT_EQ(queue.Budget().Held(), 0u);
    queue.DeleteTrigger();
}

// The queue's size as another thread reads it under the lock; a lock left held
// ends the test binary rather than stalling the run.
size_t SizeFromAnotherThread(CEventQueue& queue)
{
    std::atomic<bool> read{false};
    size_t size = 0;
    std::thread reader([&] {
        size = queue.Size();
        read = true;
    });
    if (!zotest::WaitUntil([&] { return read.load(); }, zotest::kHangDeadline))
        zotest::EndHungBinary("The queue's lock was left held.");
    reader.join();
    return size;
}

TEST(EventQueue, WithoutMemoryCopiesLeaveTheQueueAsItWasAndDiscardFreesEverything)
{
    CEventQueue queue;
    Admit(queue, 1, 64);
    Admit(queue, 2, 0);
    const size_t held = queue.Budget().Held();
    const struct {
        const char* name;
        std::function<void()> copy;
    } copies[] = {{"snapshot", [&] { queue.Snapshot(); }}, {"take all", [&] { queue.TakeAll(); }}};
    for (const auto& c : copies) {
        SCOPED_TRACE(c.name);
        zo::CAllocFault::Arm(1, false);
        EXPECT_THROW(c.copy(), std::bad_alloc) << "A copy without room should fail as an allocation does.";
        zo::CAllocFault::Disarm();
        EXPECT_EQ(SizeFromAnotherThread(queue), 2u) << "A failed copy should leave every event queued.";
        EXPECT_EQ(queue.Budget().Held(), held) << "A failed copy should give back no bytes.";
    }

    // Under AddressSanitizer a payload Discard did not free is reported as a leak.
    zo::CAllocFault::Arm(1, true);
    queue.Discard();
    zo::CAllocFault::Disarm();
    EXPECT_EQ(zo::CAllocFault::Failures(), 0u) << "Discard should need no allocation.";
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Budget().Held(), 0u) << "Discarded events must give back the bytes they held.";
}

TEST(EventQueue, TheTriggerKeepsAPostMadeBeforeTheWait)
{
    CEventQueue queue;
    EXPECT_FALSE(queue.HasTrigger());
    queue.CreateTrigger();
    ASSERT_TRUE(queue.HasTrigger());
    queue.Post();
    std::atomic<int> wakes{0};
    std::thread waiter([&] {
        queue.Wait();
        ++wakes;
        queue.Wait();
        ++wakes;
    });
    EXPECT_TRUE(zotest::WaitUntil([&] { return wakes == 1; })) << "A post made before the wait should be kept.";
    queue.Post();
    EXPECT_TRUE(zotest::WaitUntil([&] { return wakes == 2; }));
    waiter.join();
    queue.DeleteTrigger();
    EXPECT_FALSE(queue.HasTrigger());
}

// Sends and takes interleaved across many batches and chunk boundaries: whatever is
// left is seen in order by Size and Snapshot, and taken in order.
TEST(EventQueue, KeepsTheOrderAcrossBatchesWhileSendsAndTakesInterleave)
{
    CEventQueue queue;
    uint32_t sent = 0, taken = 0;
    // Pushes and takes in rounds of differing lengths, some across a chunk's end; the
    // last ones take as a dispatch thread keeping up with its sender does, a few at
    // a time, so that refills wait before they look.
    const struct {
        uint32_t push, take;
    } rounds[] = {{1, 0}, {300, 1}, {0, 150}, {700, 300}, {5, 555}, {1000, 0}, {0, 999}, {1, 2},
                  {2, 2}, {1, 1}, {3, 3}, {1, 1}, {20, 20}, {1, 1}};
    for (const auto& r : rounds) {
        SCOPED_TRACE("after " + std::to_string(sent) + " sent, " + std::to_string(taken) + " taken");
        for (uint32_t i = 0; i < r.push; ++i)
            Admit(queue, ++sent, 0);
        for (uint32_t i = 0; i < r.take; ++i) {
            const _EventParmsIn* event = queue.TakeFront();
            ASSERT_NE(event, nullptr);
            ASSERT_EQ(event->sourceId, ++taken) << "Events should leave in the order they came.";
        }
        ASSERT_EQ(queue.Size(), sent - taken);
        const std::vector<_EventParmsIn> left = queue.Snapshot();
        ASSERT_EQ(left.size(), sent - taken);
        for (size_t i = 0; i < left.size(); ++i)
            ASSERT_EQ(left[i].sourceId, taken + 1 + i) << "The snapshot should list what is left, oldest first.";
    }
    EXPECT_EQ(queue.TakeFront(), nullptr);
    EXPECT_EQ(queue.Budget().Held(), 0u);
}

// The queue grows a chunk at a time: a chunk that cannot be allocated refuses the
// event with nothing queued, and the events before it stay in order.
TEST(EventQueue, AGrowthThatFailsRefusesTheEventAndKeepsTheRest)
{
    CEventQueue queue;
    uint32_t accepted = 0;
    zo::CAllocFault::Arm(2, true);  // the first chunk comes, the second does not
    bool refused = false;
    for (uint32_t i = 1; i <= 1000 && !refused; ++i) {
        if (queue.Push(zotest::MakeEvent(i, 0, 0, nullptr, 0), nullptr, 0))
            ++accepted;
        else
            refused = true;
    }
    zo::CAllocFault::Disarm();
    ASSERT_TRUE(refused) << "A queue that cannot grow should refuse.";
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(queue.Size(), accepted) << "A refused event should leave nothing queued.";
    EXPECT_TRUE(queue.Push(zotest::MakeEvent(accepted + 1, 0, 0, nullptr, 0), nullptr, 0))
        << "Once memory is back it grows.";
    for (uint32_t i = 1; i <= accepted + 1; ++i) {
        const _EventParmsIn* event = queue.TakeFront();
        ASSERT_NE(event, nullptr);
        ASSERT_EQ(event->sourceId, i);
    }
}

}  // namespace
