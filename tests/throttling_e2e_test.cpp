// test-labels: unit, e2e
// Memory throttling in the real service: a plugin takes more memory than the limit
// from the process allocator, and the core refuses tracked streams and tells the
// plugins until the memory is given back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>

#include "core/dvrcore.h"
#include "core/memory_limit.h"
#include "support/probe.h"
#include "support/test_support.h"

namespace {

// Sanitizer builds keep their own allocator, and the i386 build cannot take 3 GiB.
#if defined(__x86_64__) && defined(ZO_WITH_TCMALLOC)
const bool kAllocatorCountsBeyondTheLimit = true;
#else
const bool kAllocatorCountsBeyondTheLimit = false;
#endif

// Sends commands to a copy of the memhog plugin inside the running service.
class MemHog {
public:
    explicit MemHog(const std::string& soPath) : m_path(soPath) {}

    // The plugin's answer to one command, or "" when it gave none in time.
    std::string Run(const std::string& command)
    {
        const std::string seq = std::to_string(++m_seq);
        zotest::WriteFile(m_path + ".cmd.tmp", seq + " " + command + "\n");
        if (rename((m_path + ".cmd.tmp").c_str(), (m_path + ".cmd").c_str()) != 0)
            return "";
        std::string reply;
        zotest::WaitUntil([&] {
            const std::string out = "\n" + zotest::ReadFile(m_path + ".out");
            const size_t at = out.find("\n" + seq + " ");
            const size_t end = at == std::string::npos ? at : out.find('\n', at + 1);
            if (end == std::string::npos)
                return false;
            const size_t from = at + seq.size() + 2;
            reply = out.substr(from, end - from);
            return true;
        });
        return reply;
    }

private:
    std::string m_path;
    unsigned long m_seq = 0;
};

// Deliveries through Write to a probe copy with the given flags and type, as text.
std::vector<std::string> Written(const std::string& so, uint32_t flags, uint32_t type)
{
    std::vector<std::string> texts;
    for (const auto& call : zotest::ProbeCalls(so, "Write")) {
        const auto in = call.In<_WriteParmsIn>();
        if (in.sourceId == CORE_ID && in.flags == flags && in.type == type)
            texts.emplace_back(call.payload.begin(), call.payload.end());
    }
    return texts;
}

size_t CountAlarms(const std::string& so, int throttling)
{
    const std::regex alarm("<\\?xml \\?><zoDVR><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
                           "\" Time=\"[0-9]+\" /></zoDVR>");
    size_t n = 0;
    for (const std::string& text : Written(so, EVENT_ROUTE_2, EVENT_TYPE_XML))
        n += std::regex_match(text, alarm);
    return n;
}

size_t CountLogs(const std::string& so, const std::string& text)
{
    size_t n = 0;
    for (const std::string& t : Written(so, EVENT_ROUTE_6, EVENT_TYPE_LOG))
        n += t == text;
    return n;
}

// The limit the service works out on this machine.
uint64_t ServiceMemoryLimit()
{
    CSystemProbe system;
    return zo::core::ProcessMemoryLimit(system);
}

TEST(ThrottlingEndToEnd, MemoryOverTheLimitRefusesTrackedStreamsAndAlarmsUntilItIsGivenBack)
{
    if (!kAllocatorCountsBeyondTheLimit)
        GTEST_SKIP() << "Only the x86_64 build has the address space for the limit and tcmalloc to count it.";
    const char* const low = "available system memory is low, throttling video";
    zotest::TempDir dir;
    const std::string exe = dir / "zodvrserver";
    zotest::CopyFile(zotest::ServerPath(), exe);
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    const std::string plugins = dir / "plugins";
    zotest::MakeDir(plugins);
    const std::string hogSo = plugins + "/memhog.so";
    zotest::CopyFile(zotest::PluginPath("memhog"), hogSo);
    // Receives the memory alarm (route 2) and log lines (route 6) through Write.
    const std::string watcher = zotest::InstallProbe(
        plugins, "watcher.so", {{"id", "0x57415443"}, {"mask2", "0x02000010"}, {"mask6", "0x02000002"}, {"supportsWrite", "1"}});

    zotest::Process server({exe, "--debug"}, {"HOME=" + dir.path()}, dir.path());
    ASSERT_TRUE(zotest::WaitUntil([&] { return server.Output().find("press any key to stop the core") != std::string::npos; }))
        << "The service should start in the foreground; it wrote:\n" << server.Output();
    ASSERT_TRUE(zotest::WaitUntil([&] { return CountAlarms(watcher, 0) == 1; }))
        << "The scheduler should send its start alarm, showing that throttling is enabled.";

    MemHog hog(hogSo);
    EXPECT_EQ(hog.Run("send"), "0") << "A tracked stream should be accepted while memory is plentiful.";
    // Never touched, so only the allocator's count grows, not the machine's use.
    ASSERT_EQ(hog.Run("alloc " + std::to_string(ServiceMemoryLimit() + (64u << 20))), "ok")
        << "The allocator should hand out more than the limit.";
    EXPECT_TRUE(zotest::WaitUntil([&] { return hog.Run("send") == "5"; }))
        << "Once a reading sees more than the limit, tracked streams should be refused with 5.";
    EXPECT_TRUE(zotest::WaitUntil([&] { return CountLogs(watcher, low) == 1 && CountAlarms(watcher, 1) == 1; }))
        << "The low-memory log line and an alarm showing throttling should reach the plugin that routes them.";

    ASSERT_EQ(hog.Run("free"), "ok");
    EXPECT_TRUE(zotest::WaitUntil([&] { return hog.Run("send") == "0"; }))
        << "The first reading after the memory was given back should accept tracked streams again.";
    EXPECT_EQ(CountLogs(watcher, low), 1u) << "One episode logs its start once.";
    EXPECT_EQ(CountAlarms(watcher, 1), 1u) << "One episode sends one alarm at its start.";

    server.WriteStdin("\n");
    EXPECT_EQ(server.Wait(), 0) << "The service should stop cleanly; it wrote:\n" << server.Output();
}

}  // namespace
