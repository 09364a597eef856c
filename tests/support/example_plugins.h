// The example plugins in the real service: one run of the service with a set of
// them, and the effects each one shows there.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace zotest {

// What one run of the service with the example plugins left behind.
struct ExampleRun {
    int status = -1;     // the service's exit status, -1 when it did not stop in time
    std::string output;  // its standard output and standard error
    std::string report;  // plugins.xml
};

// The five example plugins' file names, without a directory.
const std::vector<std::string>& ExampleFileNames();

// Copies the service into dir and the given plugin files (with a test plugin whose
// dependency is missing, so that the core logs a line) into dir/plugins, starts it in
// the foreground, waits until every example has shown its effect or a deadline has
// passed, and stops it.
ExampleRun RunExamples(const TempDir& dir, const std::vector<std::string>& pluginFiles);

// Expects the effects of every example in a run: all opened, the logger's lines of
// the ticker's ticks and of the core's own events, the keeper's buffers released, the
// reader halted, the streamer restarted at its stream limit, the workers ended at
// Close and the service stopped cleanly.
void ExpectExampleEffects(const ExampleRun& run);

}  // namespace zotest
