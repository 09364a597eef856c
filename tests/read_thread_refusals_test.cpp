// Read threads the system would not start: one line at the first of an episode,
// one with the number of the others at its end or at the stop.
// test-labels: unit
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loader_core.h"
#include "threads/read_thread_refusals.h"

namespace {

std::vector<std::string> Texts(zotest::LogCapture& log)
{
    std::vector<std::string> texts;
    for (const auto& m : log.Messages())
        texts.push_back(m.text);
    return texts;
}

TEST(ReadThreadRefusals, AnEpisodeIsLoggedAtItsFirstRefusalAndEndsWithTheCountOfTheOthers)
{
    zotest::LogCapture log;
    CReadThreadRefusals refusals;
    const std::string first = "Could not start a read thread for request 7 of the plugin with id 3.";
    refusals.Watch(100);
    EXPECT_TRUE(Texts(log).empty());

    for (unsigned i = 0; i < 4498; ++i)
        refusals.Refused(7 + i, 3);
    EXPECT_EQ(Texts(log), std::vector<std::string>{first}) << "The first refusal is logged, the rest counted.";
    refusals.Watch(101);
    refusals.Refused(9, 3);
    refusals.Watch(130);
    refusals.Watch(189);
    EXPECT_EQ(Texts(log).size(), 1u) << "An episode ends only after a full minute without a refusal.";
    refusals.Watch(191);
    const std::string ended = "Read threads start again; 4498 more could not be started.";
    EXPECT_EQ(Texts(log), (std::vector<std::string>{first, ended}));

    // A new episode logs its first again; the stop closes one still open.
    refusals.Refused(11, 4);
    refusals.Refused(12, 4);
    refusals.Finish();
    refusals.Finish();
    EXPECT_EQ(Texts(log), (std::vector<std::string>{
                              first, ended, "Could not start a read thread for request 11 of the plugin with id 4.",
                              "Read threads could not be started until the stop; 1 more were refused."}));
}

}  // namespace
