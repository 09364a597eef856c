// test-labels: e2e
// The example plugins as the normal build makes them, in the real service: each one
// shows its effect there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "example_events.h"
#include "support/example_plugins.h"
#include "support/probe.h"

namespace {

TEST(ExamplesEndToEnd, EveryExampleShowsItsEffectInTheService)
{
    zotest::TempDir dir;
    std::vector<std::string> files;
    for (const std::string& name : zotest::ExampleFileNames())
        files.push_back(std::string(ZO_EXAMPLES_DIR) + "/" + name);
    zotest::ExpectExampleEffects(zotest::RunExamples(dir, files));
}

// The reader in the real service while another plugin keeps its first answer for
// good and so holds its second one back: the stop lets the reader's Read go on and
// end at its Close, whichever of the two is closed first, and delivers nothing more.
TEST(ExamplesEndToEnd, TheReaderEndsAtStopWhileAPluginKeepsItsAnswerForGood)
{
    // "holder.so" sorts after "example_reader.so", so at equal mask 5 it is closed last.
    struct Case {
        const char* what;
        const char* holderMask5;
    } cases[] = {{"the reader closed first", "0"}, {"the holder closed first", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zotest::TempDir dir;
        const std::string exe = dir / "zodvrserver";
        zotest::CopyFile(zotest::ServerPath(), exe);
        chmod(exe.c_str(), 0755);
        const std::string plugins = dir / "plugins";
        zotest::MakeDir(plugins);
        const std::string reader = plugins + "/example_reader.so";
        zotest::CopyFile(std::string(ZO_EXAMPLES_DIR) + "/example_reader.so", reader);
        // Asks the reader for its chunks at Open, as the keeper does, and keeps every
        // answer delivered without ever releasing it.
        const std::string holder = zotest::InstallProbe(
            plugins, "holder.so",
            {{"id", "0x10"}, {"supportsWrite", "1"}, {"keep", "1"}, {"mask5", c.holderMask5},
             {"mask" + std::to_string(FETCH_ROUTE), std::to_string(EventMaskForType(CHUNK_TYPE))},
             {"send", "Open"}, {"sendSource", "0"}, {"sendFlags", std::to_string(EventRouteBit(FETCH_ROUTE))},
             {"sendType", std::to_string(FETCH_TYPE)}, {"sendRequestId", std::to_string(FETCH_REQUEST_ID)}});

        zotest::Process server({exe, "-d"}, {"HOME=" + dir.path()}, dir.path());
        EXPECT_TRUE(zotest::WaitUntil([&] { return zotest::ProbeCalls(holder, "Write").size() == 1; }))
            << "The holder should get the reader's first chunk; the service wrote:\n" << server.Output();
        server.CloseStdin();
        const int status = server.Wait(std::chrono::seconds(30));
        const std::string output = server.Output();
        EXPECT_EQ(status, 0) << "The service should stop cleanly; it wrote:\n" << output;
        EXPECT_NE(output.find("[reader] request 1: "), std::string::npos)
            << "The reader's Read should end with its answers accepted; the service wrote:\n" << output;
        EXPECT_EQ(output.find("did not end its calls"), std::string::npos) << output;
        EXPECT_EQ(output.find("Stopping: "), std::string::npos) << "Nothing should hold the stop up:\n" << output;
        EXPECT_EQ(zotest::ProbeCalls(holder, "Write").size(), 1u)
            << "Answers sent once dispatch has ended are never delivered.";
    }
}

}  // namespace
