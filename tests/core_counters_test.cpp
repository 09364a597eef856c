// Dispatch's running words of a counters slot: what a flush adds to the atomics
// readers see stays exact when the 32-bit words wrap between two flushes.
// test-labels: unit
#include <stdint.h>

#include <gtest/gtest.h>

#include "events/core_counters.h"

namespace {

using Slot = CCoreCounters::Slot;

TEST(CoreCountersSlot, FlushAddsWhatTheWordsGainedAcrossTheirWrap)
{
    struct Case {
        const char* what;
        uint32_t start;  // the running words and their flushed copies before the calls
        uint32_t writes, ioctls, passed, sent;
    };
    const Case cases[] = {
        {"from zero", 0, 700, 300, 24, 1000},
        {"the words wrap", 0xFFFFFF00u, 700, 300, 24, 1000},
        {"a word ends at its top", 0xFFFFFFFFu - 1000, 600, 400, 1, 1000},
        {"every offer passed by", 0xFFFFFFF0u, 0, 0, 1000, 1000},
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
        slot.offeredNow = slot.offeredFlushed = c.start;
        slot.passedNow = slot.passedFlushed = c.start;
        slot.ioctlCallsNow = slot.ioctlCallsFlushed = c.start;

        // What dispatch does: offers counted at the flush, passes and IOCTL calls as they come.
        slot.offeredNow += c.writes + c.ioctls + c.passed;
        slot.passedNow += c.passed;
        slot.ioctlCallsNow += c.ioctls;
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

}  // namespace
