// test-labels: unit, threaded
// Owner-tagged reference counts of payload buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "events/reference_counter.h"
#include "zodvr/plugin.h"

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

    std::vector<char*> orphans = refs.DropOwner(5);
    std::sort(orphans.begin(), orphans.end());
    std::vector<char*> expected{b[0], b[2]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(orphans, expected) << "Exactly the buffers no one else holds are handed over, each once.";
    EXPECT_TRUE(refs.DropOwner(5).empty()) << "A second drop finds nothing.";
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

}  // namespace
