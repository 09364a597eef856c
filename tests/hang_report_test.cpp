// The report a test binary leaves when a hang ends it: what hung, the hung test and
// the results of the tests run before it, and nothing of those still to come.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(HangReport, AFirstTestPasses) { SUCCEED(); }

TEST(HangReport, NamesWhatHungTheHungTestAndTheResultsSoFar)
{
    EXPECT_EXIT(zotest::EndHungBinary("The queue's lock was left held."), ::testing::ExitedWithCode(1),
                "^The queue's lock was left held\\.\n"
                "\\[       OK \\] HangReport\\.AFirstTestPasses\n"
                "\\[  FAILED  \\] HangReport\\.NamesWhatHungTheHungTestAndTheResultsSoFar \\(hung\\)\n$");
}

TEST(HangReport, ALaterTestIsNotListed) { SUCCEED(); }

}  // namespace
