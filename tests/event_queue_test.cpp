// The event queue on its own: order, the bytes it gives back, the stop of a drain,
// the discard of what was never dispatched, and the trigger's kept post.
// test-labels: unit, threaded
#include <stdlib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "events/event_queue.h"
#include "support/core_fixture.h"
#include "support/test_support.h"

namespace {

// A record as admission queues it: its bytes reserved, a heap payload of size bytes.
_EventParmsIn Admit(CEventQueue& queue, uint32_t sourceId, uint32_t size)
{
    const _EventParmsIn event = zotest::MakeEvent(sourceId, 0, 0, size ? malloc(size) : nullptr, size);
    EXPECT_TRUE(queue.Budget().Reserve(CQueueBudget::EventBytes(size)));
    queue.Push(event);
    return event;
}

TEST(EventQueue, TakesInOrderAndGivesBackWhatEachEventHeld)
{
    CEventQueue queue;
    const uint32_t sizes[] = {0, 188, 65536};
    for (uint32_t i = 0; i < 3; ++i)
        Admit(queue, i + 1, sizes[i]);
    EXPECT_EQ(queue.Size(), 3u);
    size_t held = queue.Budget().Held();
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("event " + std::to_string(i + 1));
        _EventParmsIn event;
        ASSERT_TRUE(queue.TakeFront(event));
        EXPECT_EQ(event.sourceId, i + 1) << "Events should leave in the order they came.";
        held -= CQueueBudget::EventBytes(sizes[i]);
        EXPECT_EQ(queue.Budget().Held(), held) << "Taking an event should give back exactly its bytes.";
        free(event.payload);
    }
    _EventParmsIn event;
    EXPECT_FALSE(queue.TakeFront(event)) << "An empty queue has nothing to take.";
    EXPECT_TRUE(queue.Empty());
}

TEST(EventQueue, AStopOfDispatchEndsTheDrainAndDiscardFreesTheRest)
{
    CEventQueue queue;
    Admit(queue, 1, 64);
    Admit(queue, 2, 0);
    Admit(queue, 3, 4096);
    _EventParmsIn event;
    ASSERT_TRUE(queue.TakeFront(event));
    free(event.payload);

    queue.StopDispatch(true);
    EXPECT_FALSE(queue.TakeFront(event)) << "A stop should end the drain though events are left.";
    EXPECT_EQ(queue.Size(), 2u) << "A stop should leave the queued events in place.";
    queue.StopDispatch(false);
    ASSERT_TRUE(queue.TakeFront(event)) << "A new start of dispatch should drain again.";
    EXPECT_EQ(event.sourceId, 2u);

    // Under AddressSanitizer a payload Discard did not free is reported as a leak.
    queue.Discard();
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

}  // namespace
