// test-labels: unit
// The bridge's memory of imported control events: each import's echo is let go
// once, a refused import leaves none behind, and the bound forgets the oldest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "echo_filter.h"

namespace {

using zobridge::CEchoFilter;

// Each case replays its script on a fresh filter, so no expectation carries over from one case to
// the next. Only 't' steps check a result; the false in 'e' and 'f' steps is filler.
TEST(EchoFilter, TakesEachImportsEchoOnceAndNothingElse)
{
    struct Step {
        char op;  // 'e' Expect, 'f' Forget, 't' Take
        std::string payload;
        bool taken;  // for 't'
    };
    // The near misses each rule out a shortcut: "stpo" has the length and letters of "stop" in
    // another order, and "sto" is its prefix. Neither may use up the expectation, so "stop" is
    // still taken afterwards.
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"a local event", {{'t', "start", false}}},
        {"an import's echo, once", {{'e', "start", false}, {'t', "start", true}, {'t', "start", false}}},
        {"two imports of one payload", {{'e', "go", false}, {'e', "go", false}, {'t', "go", true}, {'t', "go", true},
                                        {'t', "go", false}}},
        {"another payload", {{'e', "stop", false}, {'t', "stpo", false}, {'t', "sto", false}, {'t', "stop", true}}},
        {"a refused import", {{'e', "x", false}, {'f', "x", false}, {'t', "x", false}}},
        {"no payload", {{'e', "", false}, {'t', "", true}, {'t', "", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CEchoFilter filter;
        for (const Step& s : c.steps) {
            const uint32_t size = static_cast<uint32_t>(s.payload.size());
            // An empty payload goes in as null with size 0, so it has to match by its size alone.
            const void* data = s.payload.empty() ? nullptr : s.payload.data();
            if (s.op == 'e')
                filter.Expect(data, size);
            else if (s.op == 'f')
                filter.Forget(data, size);
            else
                EXPECT_EQ(filter.Take(data, size), s.taken) << "Take(\"" << s.payload << "\")";
        }
    }
}

TEST(EchoFilter, ForgetsTheOldestBeyondItsBound)
{
    CEchoFilter filter;
    // The loop includes kBound itself, so it makes kBound + 1 distinct four-byte payloads, one
    // more than fits, and only 0 has to go.
    for (uint32_t n = 0; n <= CEchoFilter::kBound; ++n)
        filter.Expect(&n, sizeof n);
    const uint32_t oldest = 0, newest = CEchoFilter::kBound;
    EXPECT_FALSE(filter.Take(&oldest, sizeof oldest)) << "The oldest should have made room for the newest.";
    EXPECT_TRUE(filter.Take(&newest, sizeof newest));
}

}  // namespace
