// The import thread's filter: each origin's events are taken once per start of that
// origin, also when one arrives late behind later ones.
#include <gtest/gtest.h>

#include "redelivery_filter.h"

namespace {

using zobridge::CRedeliveryFilter;

TEST(RedeliveryFilter, TakesEachEventOncePerOriginAndStart)
{
    CRedeliveryFilter f;
    for (uint64_t seq = 1; seq <= 5; ++seq) {
        ASSERT_FALSE(f.Seen("tuner", 7, seq));
        f.Take("tuner", 7, seq);
    }
    struct Case {
        const char* what;
        const char* origin;
        uint64_t run, seq;
        bool seen;
    } cases[] = {
        {"a repeat", "tuner", 7, 3, true},
        {"the last one again", "tuner", 7, 5, true},
        {"the next one", "tuner", 7, 6, false},
        {"the same number from another start of the origin", "tuner", 8, 3, false},
        {"the same number from another origin", "panel", 7, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f.Seen(c.origin, c.run, c.seq), c.seen);
    }
}

TEST(RedeliveryFilter, AnEventPassedOverGetsInOnceWhenItArrivesLate)
{
    CRedeliveryFilter f;
    f.Take("tuner", 1, 1);
    f.Take("tuner", 1, 4);
    EXPECT_FALSE(f.Seen("tuner", 1, 2)) << "An event behind a later one should still get in.";
    f.Take("tuner", 1, 2);
    EXPECT_TRUE(f.Seen("tuner", 1, 2));
    EXPECT_FALSE(f.Seen("tuner", 1, 3));
    // A jump past the window forgets the slots: what lies that far back counts as seen.
    const uint64_t far = 4 + CRedeliveryFilter::kWindow + 10;
    f.Take("tuner", 1, far);
    EXPECT_TRUE(f.Seen("tuner", 1, 3));
    EXPECT_FALSE(f.Seen("tuner", 1, far - 1)) << "A slot the jump passed over should be free.";
    EXPECT_TRUE(f.Seen("tuner", 1, far));
}

TEST(RedeliveryFilter, AnEventBehindAMissingOneOfItsOriginIsEarly)
{
    CRedeliveryFilter f;
    EXPECT_FALSE(f.Early("tuner", 1, 50)) << "A start's first event sets where it begins.";
    f.Take("tuner", 1, 50);
    EXPECT_FALSE(f.Early("tuner", 1, 51));
    EXPECT_TRUE(f.Early("tuner", 1, 53)) << "Events 51 and 52 are still missing.";
    EXPECT_FALSE(f.Early("panel", 1, 53)) << "Another origin has its own numbers.";
    f.Take("tuner", 1, 51);
    EXPECT_TRUE(f.Early("tuner", 1, 53));
    f.Take("tuner", 1, 53);  // the gap passed over
    EXPECT_FALSE(f.Early("tuner", 1, 52)) << "The missing one should get in when it comes.";
    f.Take("tuner", 1, 52);
    EXPECT_FALSE(f.Early("tuner", 1, 54)) << "With the gap closed, the next one is on time.";
}

TEST(RedeliveryFilter, KeepsTheNewestStartsOnly)
{
    CRedeliveryFilter f;
    for (uint64_t run = 0; run <= CRedeliveryFilter::kRuns; ++run)
        f.Take("tuner", run, 1);
    EXPECT_FALSE(f.Seen("tuner", 0, 1)) << "The oldest start should have made room.";
    EXPECT_TRUE(f.Seen("tuner", 1, 1));
    EXPECT_TRUE(f.Seen("tuner", CRedeliveryFilter::kRuns, 1));
}

}  // namespace
