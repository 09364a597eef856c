// test-labels: unit, e2e
// The event monitor plugin in the real service, beside probe plugins that send:
// one line per event it sees, through Write and through IOCTL, to a file or to
// standard error, and its filters by route and type.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/probe.h"
#include "support/test_support.h"
#include "zodvr/plugin.h"

namespace {

using zotest::InstallProbe;

using zotest::Contains;

// The lines of text that start with prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    for (const std::string& line : zotest::Lines(text))
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line);
    return lines;
}

// What the senders below send, and the core's log line of the damaged library.
const char kRouted0[] = "monitor: Write source=0x00000051 flags=ROUTE_3 type=0x00000123 size=8 hex 00 00 00 00 00 00 00 00";
const char kRouted1[] = "monitor: Write source=0x00000051 flags=ROUTE_3 type=0x00000123 size=8 hex 00 00 00 00 01 00 00 00";
const char kRouted8[] =
    "monitor: Write source=0x00000052 flags=ROUTE_8 type=0x00FFFFFF size=0";
const char kControl[] = "monitor: IOCTL 3 source=- flags=CONTROL type=- size=4 hex 00 00 00 00";
const char kLogLine[] =
    "monitor: Write source=0x80000000 flags=ROUTE_6 type=0x01000002 size=54 \"Failed to load plugin: garbage.s\"...";
// The status report broadcast once the plugins are open.
const char kReport[] = "monitor: IOCTL 2 source=- flags=BROADCAST type=- size=";

class MonitorTest : public ::testing::Test {
protected:
    MonitorTest()
    {
        zotest::CopyFile(zotest::ServerPath(), m_dir / "zodvrserver");
        chmod((m_dir / "zodvrserver").c_str(), 0755);
        zotest::MakeDir(m_dir / "plugins");
        zotest::CopyFile(ZO_MONITOR_PATH, m_dir / "plugins/monitor.so");
        zotest::WriteFile(m_dir / "plugins/garbage.so", "not an ELF file");
        m_routed = InstallProbe(m_dir / "plugins", "routed.so",
                     {{"id", "0x51"}, {"send", "Open"}, {"sendCount", "2"}, {"sendFlags", "0x0008"},
                      {"sendType", "0x123"}, {"sendPayload", "8"}});
        InstallProbe(m_dir / "plugins", "other.so",
                     {{"id", "0x52"}, {"send", "Open"}, {"sendFlags", "0x0400"}, {"sendType", "0x00FFFFFF"}});
        InstallProbe(m_dir / "plugins", "control.so",
                     {{"id", "0x53"}, {"send", "Open"}, {"sendFlags", "0x0800"}, {"sendType", "0x7"},
                      {"sendPayload", "4"}});
    }

    // Runs the service until every event of its start reached the monitor, then
    // stops it; answers what the monitor wrote to shown, or else everything the
    // service wrote. The status report is broadcast behind the senders' events, and
    // routed.so comes behind the monitor in the table, so once routed.so got the
    // report the monitor had every one of them; its Close writes out the rest.
    std::string Serve(const std::vector<std::string>& env, const std::string& shown = "")
    {
        std::vector<std::string> all = env;
        all.push_back("HOME=" + m_dir.path());
        zotest::WriteFile(m_routed + ".log", "");
        zotest::Process server({m_dir / "zodvrserver", "-d"}, all, m_dir.path());
        EXPECT_TRUE(zotest::WaitUntil([&] {
            for (const auto& call : zotest::ProbeCalls(m_routed, "IOCTL"))
                if (call.In<_IOCTLParmsIn>().code == IOCTL_EVENT_BROADCAST)
                    return true;
            return false;
        })) << "The status report must reach the plugins; the service wrote:\n" << server.Output();
        server.CloseStdin();
        EXPECT_EQ(server.Wait(), 0) << server.Output();
        return shown.empty() ? server.Output() : zotest::ReadFile(shown);
    }

    zotest::TempDir m_dir;
    std::string m_routed;
};

TEST_F(MonitorTest, ShowsEveryEventItCanSeeOneLineEach)
{
    const std::string file = m_dir / "monitor.log";
    const std::string text = Serve({"ZODVR_MONITOR_FILE=" + file}, file);
    const std::vector<std::string> lines = LinesStartingWith(text, "monitor: ");
    for (const char* line : {kRouted0, kRouted1, kRouted8, kControl, kLogLine})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << "Once: " << line << "\nin:\n" << text;
    const std::vector<std::string> reports = LinesStartingWith(text, kReport);
    ASSERT_FALSE(reports.empty()) << text;
    EXPECT_TRUE(Contains(reports[0], " \"<?xml ?><zoDVR Delta=\\\"0\\\"><Module\"...")) << reports[0];
    EXPECT_EQ(LinesStartingWith(text, "").size(), lines.size())
        << "Nothing but event lines goes to the file:\n" << text;
}

TEST_F(MonitorTest, FiltersByRouteAndType)
{
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> lines;  // every line, in order
    } cases[] = {
        // In table order, which is the order the senders open in.
        {{"ZODVR_MONITOR_ROUTES=3,8"}, {kRouted8, kRouted0, kRouted1}},
        {{"ZODVR_MONITOR_ROUTES=control"}, {kControl}},
        {{"ZODVR_MONITOR_TYPES=0x01000002"}, {kLogLine}},
        {{"ZODVR_MONITOR_TYPES=0x123,16777215", "ZODVR_MONITOR_ROUTES=8"}, {kRouted8}},
        {{"ZODVR_MONITOR_ROUTES=9,3"}, {"monitor: ZODVR_MONITOR_ROUTES: no route \"9\"", kRouted0, kRouted1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.front());
        const std::string file = m_dir / "monitor.log";
        zotest::WriteFile(file, "");
        std::vector<std::string> env = c.env;
        env.push_back("ZODVR_MONITOR_FILE=" + file);
        const std::string text = Serve(env, file);
        EXPECT_EQ(LinesStartingWith(text, "monitor: "), c.lines) << text;
    }
}

TEST_F(MonitorTest, WritesToStandardErrorWithoutAFile)
{
    const std::string output = Serve({});
    for (const char* line : {kRouted0, kRouted1, kRouted8, kControl, kLogLine})
        EXPECT_EQ(LinesStartingWith(output, line).size(), 1u) << line << "\nin:\n" << output;
}

}  // namespace
