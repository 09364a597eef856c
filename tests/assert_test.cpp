// ZO_ASSERT: a broken invariant ends the run loudly where the checks are on, and
// costs nothing where they are off.
#include <gtest/gtest.h>

#include "base/assert.h"

namespace {

#if ZO_ASSERTIONS
TEST(Assert, ABrokenInvariantAbortsNamingItsPlace)
{
    const int held = 1;
    EXPECT_DEATH(ZO_ASSERT(held == 0), "assert_test\\.cpp:[0-9]+: assertion failed: held == 0\n");
}
#else
TEST(Assert, OffTheConditionIsNotEvaluated)
{
    int evaluated = 0;
    ZO_ASSERT(++evaluated == 0);
    EXPECT_EQ(evaluated, 0);
}
#endif

TEST(Assert, SanitizerBuildsCheck)
{
#if !(defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
    GTEST_SKIP() << "Not a sanitizer build.";
#elif !ZO_ASSERTIONS
    ADD_FAILURE() << "The sanitizer runs are where a broken invariant must fail: turn ZO_ASSERTIONS on.";
#endif
}

}  // namespace
