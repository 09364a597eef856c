// test-labels: unit, threaded
// Owner-tagged reference counts of payload buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc_fault.h"
#include "events/reference_counter.h"
#include "zodvr/plugin.h"

// Moves the generation of the slots' words ahead, so that a test meets their end.
class CReferenceCounterTestPeer {
public:
    // Only ever forward: generations used since the last restart must not come again.
    static void LeaveGenerations(CReferenceCounter& refs, uint32_t left)
    {
        ASSERT_LE(refs.m_generation, CReferenceCounter::kLastGeneration - left);
        refs.m_generation = CReferenceCounter::kLastGeneration - left;
    }
};

namespace {

struct Step {
    enum { Inc, Dec } op;
    int buffer;  // index into the test's buffers; -1 for null
    unsigned long owner;
    bool expected;  // Decrement's answer
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The buffers DropOwner hands over, in the order it hands them.
std::vector<char*> Orphans(CReferenceCounter& refs, unsigned long owner)
{
    std::vector<char*> orphans;
    refs.DropOwner(owner, [&orphans](char* buffer) { orphans.push_back(buffer); });
    return orphans;
}

TEST(ReferenceCounter, Contract)
{
    const Case cases[] = {
        {"two references of one owner go with one decrement",
         {{Step::Inc, 0, 5, false}, {Step::Inc, 0, 5, false}, {Step::Dec, 0, 5, true}, {Step::Dec, 0, 5, false}}},
        {"the core's reference outlives the plugin's",
         {{Step::Inc, 0, 5, false}, {Step::Inc, 0, CORE_ID, false}, {Step::Dec, 0, 5, false},
          {Step::Dec, 0, CORE_ID, true}}},
        {"an owner holding nothing drops nothing",
         {{Step::Inc, 0, 5, false}, {Step::Dec, 0, 7, false}, {Step::Dec, 0, 5, true}}},
        {"a buffer never counted is not handed out", {{Step::Dec, 1, 5, false}}},
        {"a released buffer is not handed out twice",
         {{Step::Inc, 0, 5, false}, {Step::Dec, 0, 5, true}, {Step::Dec, 0, 5, false}}},
        {"null is ignored by Increment and answers true", {{Step::Inc, -1, 5, false}, {Step::Dec, -1, 5, true}}},
        {"buffers are counted apart",
         {{Step::Inc, 0, 5, false}, {Step::Inc, 1, 5, false}, {Step::Dec, 0, 5, true}, {Step::Dec, 1, 5, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CReferenceCounter refs;
        char buffers[2][4];
        int i = 0;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(i++);
            char* b = s.buffer < 0 ? nullptr : buffers[s.buffer];
            if (s.op == Step::Inc)
                refs.Increment(b, s.owner);
            else
                EXPECT_EQ(refs.Decrement(b, s.owner), s.expected);
        }
    }
}

TEST(ReferenceCounter, DroppingAnOwnerHandsOverTheBuffersOnlyItHeld)
{
    CReferenceCounter refs;
    char b[4][4];
    refs.Increment(b[0], 5);                           // only 5
    refs.Increment(b[1], 7);                           // 5 behind 7
    refs.Increment(b[1], 5);
    refs.Increment(b[2], 5);                           // 5 twice
    refs.Increment(b[2], 5);
    refs.Increment(b[3], 7);                           // only 7
    refs.Increment(b[0] + 1, 5);                       // a neighbour address, 5 before 7
    refs.Increment(b[0] + 1, 7);

    std::vector<char*> orphans = Orphans(refs, 5);
    std::sort(orphans.begin(), orphans.end());
    std::vector<char*> expected{b[0], b[2]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(orphans, expected) << "Exactly the buffers no one else holds are handed over, each once.";
    EXPECT_TRUE(Orphans(refs, 5).empty()) << "A second drop finds nothing.";
    for (char* held : {b[1], b[3], b[0] + 1})
        EXPECT_TRUE(refs.Decrement(held, 7)) << "The other owner's references must survive the drop.";
    EXPECT_FALSE(refs.Decrement(b[0], 5)) << "A dropped buffer is no longer counted.";
}

// Many threads take and drop references on shared buffers, as the dispatch thread
// and releasing plugins do; every buffer must be handed out exactly once.
TEST(ReferenceCounter, ConcurrentHoldersHandOutEachBufferOnce)
{
    CReferenceCounter refs;
    const int kBuffers = 2000, kOwners = 4;
    std::vector<char> storage(kBuffers);
    std::vector<std::atomic<int>> handedOut(kBuffers);
    for (int b = 0; b < kBuffers; ++b)
        for (int o = 0; o < kOwners; ++o)
            refs.Increment(&storage[b], o + 1);
    std::vector<std::thread> threads;
    for (int o = 0; o < kOwners; ++o)
        threads.emplace_back([&, o] {
            for (int b = 0; b < kBuffers; ++b)
                if (refs.Decrement(&storage[b], o + 1))
                    ++handedOut[b];
        });
    for (auto& t : threads)
        t.join();
    for (int b = 0; b < kBuffers; ++b)
        ASSERT_EQ(handedOut[b], 1) << "buffer " << b << " must be handed out exactly once";
}

// The dispatch thread's calls: one event delivered to receivers in turn, each call
// kept or not, with releases arriving during a call or between calls.
struct CallStep {
    enum { Call, Release, End } op;
    unsigned long owner;  // Call: the receiver; Release: the releasing id
    bool flag;            // Call: its keep word; Release: released during the call before it
                          // (else after it); End: what EndDispatch answers
};

TEST(ReferenceCounter, DispatchHoldsTheBufferAcrossItsCallsAndKeepsWhatWasKept)
{
    const struct {
        const char* name;
        std::vector<CallStep> steps;
        std::vector<unsigned long> holders;  // whose Decrement, in this order, frees it after the end
    } cases[] = {
        {"a delivery not kept leaves nothing", {{CallStep::Call, 5, false}, {CallStep::End, 0, true}}, {}},
        {"a kept delivery outlives the dispatch", {{CallStep::Call, 5, true}, {CallStep::End, 0, false}}, {5}},
        {"a release during the call ends the reference though the call keeps it",
         {{CallStep::Release, 5, true}, {CallStep::Call, 5, true}, {CallStep::End, 0, true}},
         {}},
        {"a release after the call, before the end, leaves the last word to the dispatch",
         {{CallStep::Call, 5, true}, {CallStep::Release, 5, false}, {CallStep::End, 0, true}},
         {}},
        {"a release of another owner during the call drops nothing of the caller",
         {{CallStep::Release, 6, true}, {CallStep::Call, 5, true}, {CallStep::End, 0, false}},
         {5}},
        {"a release of a receiver that kept nothing drops nothing of the next keeper",
         {{CallStep::Call, 5, false}, {CallStep::Release, 5, true}, {CallStep::Call, 6, true}, {CallStep::End, 0, false}},
         {6}},
        {"a release after a call that kept nothing leaves the next keeper its reference",
         {{CallStep::Call, 5, false}, {CallStep::Release, 5, false}, {CallStep::Call, 6, true},
          {CallStep::Call, 7, false}, {CallStep::Release, 7, false}, {CallStep::End, 0, false}},
         {6}},
        {"keepers that all released before the end leave the buffer to the dispatch",
         {{CallStep::Call, 5, true}, {CallStep::Call, 6, true}, {CallStep::Release, 6, false},
          {CallStep::Call, 7, false}, {CallStep::Release, 5, false}, {CallStep::End, 0, true}},
         {}},
        {"the core's own id cannot take the dispatch's hold",
         {{CallStep::Call, 5, true}, {CallStep::Release, CORE_ID, false}, {CallStep::Release, 5, false},
          {CallStep::End, 0, true}},
         {}},
        {"keepers beyond the inline owners spill and are all counted",
         {{CallStep::Call, 1, true}, {CallStep::Call, 2, true}, {CallStep::Call, 3, true}, {CallStep::Call, 4, true},
          {CallStep::Call, 5, false}, {CallStep::Call, 6, true}, {CallStep::Call, 7, true}, {CallStep::End, 0, false}},
         {7, 1, 6, 3, 2, 4}},
        {"more keepers than the dispatch lists at first are all counted, released or not",
         {{CallStep::Call, 1, true}, {CallStep::Call, 2, true}, {CallStep::Call, 3, true}, {CallStep::Call, 4, true},
          {CallStep::Call, 5, true}, {CallStep::Call, 6, true}, {CallStep::Call, 7, true}, {CallStep::Call, 8, true},
          {CallStep::Release, 3, false}, {CallStep::Release, 10, true}, {CallStep::Call, 10, true},
          {CallStep::Call, 11, true}, {CallStep::Call, 12, true}, {CallStep::Release, 9, false},
          {CallStep::Release, 12, false}, {CallStep::End, 0, false}},
         {11, 1, 8, 2, 7, 4, 6, 5}},
    };
    // Each case as it comes, and with the generations running out before each of its calls.
    for (const auto& c : cases) {
        for (int left = -1; left < static_cast<int>(c.steps.size()); ++left) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(left < 0 ? "generations to spare" : "generations left: " + std::to_string(left));
            CReferenceCounter refs;
            if (left >= 0)
                CReferenceCounterTestPeer::LeaveGenerations(refs, static_cast<uint32_t>(left));
            char buffer[4];
            // Releases from inside a call go out as the receiver would send them: on
            // the dispatch thread, between BeginCall and EndCall.
            bool releaseInCall = false;
            unsigned long inCallOwner = 0;
            for (const CallStep& s : c.steps) {
                if (s.op == CallStep::Release && s.flag) {
                    releaseInCall = true;
                    inCallOwner = s.owner;
                } else if (s.op == CallStep::Release) {
                    EXPECT_FALSE(refs.Decrement(buffer, s.owner)) << "The dispatch still holds the buffer.";
                } else if (s.op == CallStep::Call) {
                    ASSERT_TRUE(refs.BeginCall(buffer, s.owner));
                    if (releaseInCall) {
                        EXPECT_FALSE(refs.Decrement(buffer, inCallOwner)) << "The dispatch still holds the buffer.";
                    }
                    releaseInCall = false;
                    refs.EndCall(s.flag);
                } else {
                    EXPECT_EQ(refs.EndDispatch(buffer), s.flag);
                }
            }
            for (size_t i = 0; i < c.holders.size(); ++i)
                EXPECT_EQ(refs.Decrement(buffer, c.holders[i]), i + 1 == c.holders.size()) << "holder " << c.holders[i];
            EXPECT_FALSE(refs.Decrement(buffer, 5)) << "Nothing may be left of the buffer.";
            EXPECT_TRUE(Orphans(refs, 5).empty());
        }
    }
}

TEST(ReferenceCounter, AReferenceThatCannotBePreparedRefusesTheCallAndLeavesTheHold)
{
    CReferenceCounter refs;
    char buffer[4];
    zo::CAllocFault::Arm(1, true);
    const bool began = refs.BeginCall(buffer, 5);
    zo::CAllocFault::Disarm();
    EXPECT_FALSE(began) << "A reference that could not be recorded if kept must skip the call.";
    EXPECT_TRUE(refs.EndDispatch(buffer)) << "The dispatch's hold is the only one left.";
    ASSERT_TRUE(refs.BeginCall(buffer + 1, 5)) << "Once memory is back the next call is prepared.";
    refs.EndCall(true);
    EXPECT_FALSE(refs.EndDispatch(buffer + 1));
    EXPECT_TRUE(refs.Decrement(buffer + 1, 5));
}

// A buffer whose dispatch ended is released apart from the one under dispatch, even
// by the owner that is keeping both.
TEST(ReferenceCounter, AReleaseOfAnOlderBufferLeavesTheBufferUnderDispatch)
{
    CReferenceCounter refs;
    char older[4], newer[4];
    ASSERT_TRUE(refs.BeginCall(older, 5));
    refs.EndCall(true);
    EXPECT_FALSE(refs.EndDispatch(older));
    ASSERT_TRUE(refs.BeginCall(newer, 5));
    refs.EndCall(true);
    EXPECT_TRUE(refs.Decrement(older, 5)) << "Owner 5 was the older buffer's last holder.";
    EXPECT_FALSE(refs.Decrement(older, 5)) << "A released buffer is not handed out twice.";
    EXPECT_FALSE(refs.EndDispatch(newer)) << "The newer buffer's reference must survive the older's release.";
    EXPECT_TRUE(refs.Decrement(newer, 5));
}

// Entries of released buffers wait under their stripe for later kept buffers, or are
// freed when too many wait: over rounds of more kept buffers than wait, with owners
// past the inline ones, each entry must come back holding none of its former owners.
TEST(ReferenceCounter, EntriesOfReleasedBuffersComeBackEmpty)
{
    CReferenceCounter refs;
    const int kBuffers = 3000;
    const unsigned long kKeepers = 6;
    std::vector<char> storage(kBuffers);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each round keeps under other owners than the last, fewer of them on odd buffers.
        const unsigned long first = 1 + round * kKeepers;
        for (int b = 0; b < kBuffers; ++b) {
            for (unsigned long o = first; o < first + kKeepers; ++o) {
                ASSERT_TRUE(refs.BeginCall(&storage[b], o));
                refs.EndCall(b % 2 == 0 || o < first + 2);
            }
            ASSERT_FALSE(refs.EndDispatch(&storage[b]));
        }
        for (int b = 0; b < kBuffers; ++b) {
            const unsigned long last = b % 2 == 0 ? first + kKeepers : first + 2;
            EXPECT_FALSE(refs.Decrement(&storage[b], first - 1)) << "Owners of earlier rounds hold nothing.";
            for (unsigned long o = first; o < last; ++o)
                ASSERT_EQ(refs.Decrement(&storage[b], o), o + 1 == last) << "buffer " << b << " owner " << o;
            EXPECT_FALSE(refs.Decrement(&storage[b], first)) << "A released buffer is not handed out twice.";
        }
    }
    for (unsigned long o = 1; o <= 3 * kKeepers; ++o)
        EXPECT_TRUE(Orphans(refs, o).empty()) << "Nothing is left of owner " << o;
}

// A receiver that keeps every buffer and releases it at once from a thread of its
// own, racing the dispatch of the same buffer to later receivers: each buffer is
// handed out exactly once, by the release or by the end of its dispatch.
TEST(ReferenceCounter, ReleasesFromAnotherThreadRaceTheCallsAndHandEachBufferOutOnce)
{
    CReferenceCounter refs;
    const int kBuffers = 20000;
    std::vector<char> storage(kBuffers);
    std::vector<std::atomic<int>> handedOut(kBuffers);
    std::atomic<int> published{-1};
    std::thread releaser([&] {
        for (int b = 0; b < kBuffers; ++b) {
            while (published.load(std::memory_order_acquire) < b)
                std::this_thread::yield();
            if (refs.Decrement(&storage[b], 5))
                ++handedOut[b];
        }
    });
    for (int b = 0; b < kBuffers; ++b) {
        char* const buffer = &storage[b];
        // Now and then the generations run out, before one or another of the three calls.
        if (b % 5 == 0)
            CReferenceCounterTestPeer::LeaveGenerations(refs, b % 3);
        ASSERT_TRUE(refs.BeginCall(buffer, 5));
        // Half the releases are sent during the call, half after it.
        if (b % 2 == 0)
            published.store(b, std::memory_order_release);
        refs.EndCall(true);
        published.store(b, std::memory_order_release);
        for (unsigned long later : {6ul, 7ul}) {
            ASSERT_TRUE(refs.BeginCall(buffer, later));
            refs.EndCall(false);
        }
        if (refs.EndDispatch(buffer))
            ++handedOut[b];
    }
    releaser.join();
    for (int b = 0; b < kBuffers; ++b)
        ASSERT_EQ(handedOut[b], 1) << "buffer " << b << " must be handed out exactly once";
    EXPECT_TRUE(Orphans(refs, 5).empty()) << "Every kept reference was released.";
}

}  // namespace
