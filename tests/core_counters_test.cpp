// Dispatch's running words of a counters slot: what a flush adds to the atomics
// readers see stays exact when the 32-bit words wrap between two flushes, and the
// calls timed stay one in kSampleEvery across the wrap.
// test-labels: unit
#include <stdint.h>

#include <gtest/gtest.h>

#include "events/core_counters.h"

namespace {

using Slot = CCoreCounters::Slot;

// Delivers writes Write and ioctls IOCTL calls to slot, in that order.
void Deliver(Slot& slot, uint32_t writes, uint32_t ioctls)
{
    for (uint32_t i = 0; i < writes + ioctls; ++i)
        CCoreCounters::Delivery(slot, i >= writes, [] { return 0u; });
}

TEST(CoreCountersSlot, FlushAddsWhatTheWordsGainedAcrossTheirWrap)
{
    struct Case {
        const char* what;
        uint32_t start;  // the running words and their flushed copies before the calls
        uint32_t writes, ioctls, sent;
    };
    const Case cases[] = {
        {"from zero", 0, 700, 300, 1000},
        {"the words wrap", 0xFFFFFF00u, 700, 300, 1000},
        {"a word ends at its top", 0xFFFFFFFFu - 1000, 600, 400, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Slot slot;
        // An earlier life of the slot: the atomics hold a total past 2^32.
        const uint64_t before = (uint64_t{5} << 32) + 7;
        slot.sent = before;
        slot.writeCalls = before;
        slot.ioctlCalls = before;
        slot.sentNow = slot.sentFlushed = c.start;
        slot.callsNow = slot.callsFlushed = c.start;
        slot.ioctlCallsNow = slot.ioctlCallsFlushed = c.start;

        Deliver(slot, c.writes, c.ioctls);
        slot.sentNow += c.sent;
        slot.Flush();
        EXPECT_EQ(slot.writeCalls.load(), before + c.writes);
        EXPECT_EQ(slot.ioctlCalls.load(), before + c.ioctls);
        EXPECT_EQ(slot.sent.load(), before + c.sent);

        // A second flush with nothing new adds nothing.
        slot.Flush();
        EXPECT_EQ(slot.writeCalls.load(), before + c.writes);
        EXPECT_EQ(slot.ioctlCalls.load(), before + c.ioctls);
        EXPECT_EQ(slot.sent.load(), before + c.sent);
    }
}

TEST(CoreCountersSlot, OneCallInKSampleEveryIsTimedAcrossTheWrap)
{
    const uint32_t every = CCoreCounters::kSampleEvery;
    Slot slot;
    // The wrap falls inside the run: the call that brings the word to 0 is a turn.
    slot.callsNow = slot.callsFlushed = 0u - 3 * every - 5;
    Deliver(slot, 10 * every, 0);
    EXPECT_EQ(slot.sampledCalls.load(), 10u);
    slot.Flush();
    EXPECT_EQ(slot.writeCalls.load(), 10u * every);
}

}  // namespace
