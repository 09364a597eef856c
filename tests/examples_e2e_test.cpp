// test-labels: e2e
// The example plugins as the normal build makes them, in the real service: each one
// shows its effect there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/example_plugins.h"

namespace {

TEST(ExamplesEndToEnd, EveryExampleShowsItsEffectInTheService)
{
    zotest::TempDir dir;
    std::vector<std::string> files;
    for (const std::string& name : zotest::ExampleFileNames())
        files.push_back(std::string(ZO_EXAMPLES_DIR) + "/" + name);
    zotest::ExpectExampleEffects(zotest::RunExamples(dir, files));
}

}  // namespace
