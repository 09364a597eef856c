// test-labels: unit, e2e
// A damaged core.xml in the real service: the scheduler thread reads it without
// crashing or waiting, the service starts and stops as usual, and the operator is
// told on the console that the file was kept aside and replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace {

const char kCanonicalEnabled[] =
    "<?xml ?>\n<zoDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</zoDVR>\n";

// The start of a text, enough to show in a failure.
std::string Shown(const std::string& text) { return text.size() > 200 ? text.substr(0, 200) + "..." : text; }

std::string Repeat(const std::string& part, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

TEST(ConfigEndToEnd, ADamagedFileNeitherCrashesNorBlocksTheServiceAndIsKeptAside)
{
    struct Case {
        const char* what;
        std::string content;  // empty: a FIFO stands in the file's place
        const char* problem;
    } cases[] = {
        {"50 000 levels deep", Repeat("<zoDVR>", 50000) + Repeat("</zoDVR>", 50000), "larger than 65536 bytes"},
        {"20 000 levels deep within the size bound", Repeat("<a>", 20000), "nested deeper than 64 levels"},
        {"a FIFO", "", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zotest::TempDir dir;
        const std::string exe = dir / "zodvrserver";
        zotest::CopyFile(zotest::ServerPath(), exe);
        ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
        if (c.content.empty())
            ASSERT_EQ(mkfifo((dir / "core.xml").c_str(), 0644), 0);
        else
            zotest::WriteFile(dir / "core.xml", c.content);

        zotest::Process server({exe, "-d"}, {"HOME=" + dir.path()}, dir.path());
        ASSERT_TRUE(zotest::WaitUntil([&] { return server.Output().find("press any key to stop the core") != std::string::npos; }))
            << "The service should start in the foreground; it wrote:\n" << server.Output();
        server.CloseStdin();
        EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 0)
            << "The service should stop cleanly and in time; it wrote:\n" << server.Output();

        const std::string warning = std::string("Warning: core.xml is damaged (") + c.problem +
                                    "); kept as core.xml.bad, throttling enabled";
        EXPECT_NE(server.Output().find(warning), std::string::npos) << "The operator should be told; the service wrote:\n"
                                                                     << server.Output();
        const std::string now = zotest::ReadFile(dir / "core.xml");
        EXPECT_TRUE(now == kCanonicalEnabled) << "core.xml should hold the default again, not " << Shown(now);
        struct stat st;
        if (lstat((dir / "core.xml.bad").c_str(), &st) != 0)
            ADD_FAILURE() << "The damaged file should be kept as core.xml.bad.";
        else if (c.content.empty())
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "The FIFO itself should be kept.";
        else
            EXPECT_TRUE(zotest::ReadFile(dir / "core.xml.bad") == c.content) << "The damaged bytes should be kept.";
    }
}

}  // namespace
