// The invariant checks: ZO_CHECK ends the run loudly in every build, ZO_ASSERT
// where the expensive checks are on, and costs nothing where they are off.
#include <gtest/gtest.h>

#include "base/assert.h"
#include "pt/mutex.h"

namespace {

#if !ZO_CHECKS_OFF
TEST(Assert, ABrokenCheapInvariantAbortsNamingItsPlaceInEveryBuild)
{
    const int held = 1;
    EXPECT_DEATH(ZO_CHECK(held == 0), "assert_test\\.cpp:[0-9]+: assertion failed: held == 0\n");
    EXPECT_DEATH(ZO_CHECK_ZERO(held), "assert_test\\.cpp:[0-9]+: assertion failed: held == 0\n");
}

TEST(Assert, ALockCallThatFailsAborts)
{
    // The system refuses to destroy a mutex that is held: its holder would go on to
    // unlock freed memory.
    EXPECT_DEATH(
        {
            auto* lock = new pt::mutex;
            lock->lock();
            delete lock;
        },
        "mutex\\.h:[0-9]+: assertion failed: pthread_mutex_destroy\\(&m_mutex\\) == 0\n");
}
#endif

#if ZO_ASSERTIONS
TEST(Assert, ABrokenExpensiveInvariantAbortsNamingItsPlace)
{
    const int held = 1;
    EXPECT_DEATH(ZO_ASSERT(held == 0), "assert_test\\.cpp:[0-9]+: assertion failed: held == 0\n");
}
#else
TEST(Assert, OffTheExpensiveConditionIsNotEvaluated)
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
