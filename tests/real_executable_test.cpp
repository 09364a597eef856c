// The service started from a tree laid out as installed: the program and its
// plugin directories in one directory, a link to the program in another, its files
// links to other directories. Each test has its own HOME and its own tree.
// test-labels: unit, e2e
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_support.h"

using namespace zotest;

namespace {

const char kPressKey[] = "\npress any key to stop the core\n\n";

class InstalledTreeTest : public ::testing::Test {
protected:
    InstalledTreeTest() : m_home(m_dir / "home"), m_opt(m_dir / "opt"), m_sbin(m_dir / "sbin")
    {
        MakeDir(m_home);
        MakeDir(m_opt + "/plugins");
        MakeDir(m_opt + "/protected-plugins");
        MakeDir(m_sbin);
        CopyFile(ServerPath(), m_opt + "/zodvrserver");
        chmod((m_opt + "/zodvrserver").c_str(), 0755);
        m_probe = InstallProbe(m_opt + "/plugins", "probe.so");
    }

    // Runs the service in the foreground by program, until it waits for a key, and
    // stops it; checks that it served from m_opt with its plugin.
    void RunOnce(const std::string& program, const std::vector<std::string>& env = {})
    {
        WriteFile(m_probe + ".log", "");
        std::vector<std::string> all = env;
        all.push_back("HOME=" + m_home);
        Process p({program, "-d"}, all, m_dir.path());
        ASSERT_TRUE(WaitUntil([&] { return p.Output().find(kPressKey) != std::string::npos; }))
            << "The service must start; output:\n" << p.Output();
        EXPECT_EQ(RealPath("/proc/" + std::to_string(p.pid()) + "/cwd"), RealPath(m_opt))
            << "The service must work in the directory of its program, not of the link.";
        EXPECT_EQ(ProbeCalls(m_probe, "Open").size(), 1u) << "The plugin beside the program must be opened.";
        p.CloseStdin();
        EXPECT_EQ(p.Wait(), 0) << p.Output();
        EXPECT_EQ(ProbeCalls(m_probe, "Unload").size(), 1u);
    }

    TempDir m_dir;
    std::string m_home, m_opt, m_sbin, m_probe;
};

TEST_F(InstalledTreeTest, StartedThroughALinkInAnotherDirectoryItServesFromItsProgramsDirectory)
{
    MakeDir(m_dir / "other");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // {link, what it leads to}
        std::string program;
        std::vector<std::string> env;
    } cases[] = {
        {"an absolute link", {{"sbin/zodvrserver", m_opt + "/zodvrserver"}}, m_sbin + "/zodvrserver", {}},
        {"a relative link found through PATH",
         {{"sbin/zodvrserver", "../opt/zodvrserver"}},
         "zodvrserver",
         {"PATH=" + m_sbin + ":/usr/bin:/bin"}},
        {"a chain of links, started by a relative name",
         {{"sbin/zodvrserver", "../other/zodvrserver"}, {"other/zodvrserver", m_opt + "/zodvrserver"}},
         "sbin/zodvrserver",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& l : c.links) {
            unlink((m_dir / l.first).c_str());
            ASSERT_EQ(symlink(l.second.c_str(), (m_dir / l.first).c_str()), 0);
        }
        RunOnce(c.program, c.env);
        EXPECT_EQ(Listing(m_sbin), std::vector<std::string>{"zodvrserver"}) << "Nothing may be written beside the link.";
        EXPECT_TRUE(FileExists(m_opt + "/plugins.xml"));
        EXPECT_NE(ReadFile(m_opt + "/plugins.xml").find("probe.so"), std::string::npos)
            << "The report must list the plugin beside the program.";
    }
}

TEST_F(InstalledTreeTest, ItsFilesStayLinksToTheirDirectories)
{
    MakeDir(m_dir / "etc");
    MakeDir(m_dir / "var");
    const std::string coreLink = "../etc/core.xml", reportLink = m_dir / "var/plugins.xml";
    ASSERT_EQ(symlink(coreLink.c_str(), (m_opt + "/core.xml").c_str()), 0);
    ASSERT_EQ(symlink(reportLink.c_str(), (m_opt + "/plugins.xml").c_str()), 0);
    ASSERT_EQ(symlink((m_opt + "/zodvrserver").c_str(), (m_sbin + "/zodvrserver").c_str()), 0);
    const auto opt = Listing(m_opt);
    // The first start finds both links dangling; the second replaces what it wrote.
    for (const char* start : {"first start", "second start"}) {
        SCOPED_TRACE(start);
        RunOnce(m_sbin + "/zodvrserver");
        EXPECT_EQ(LinkText(m_opt + "/core.xml"), coreLink) << "core.xml must stay the same link.";
        EXPECT_EQ(LinkText(m_opt + "/plugins.xml"), reportLink) << "plugins.xml must stay the same link.";
        EXPECT_EQ(Listing(m_opt), opt) << "Nothing may be added beside the program.";
        EXPECT_EQ(Listing(m_dir / "etc"), std::vector<std::string>{"core.xml"});
        EXPECT_EQ(Listing(m_dir / "var"), std::vector<std::string>{"plugins.xml"});
        EXPECT_NE(ReadFile(m_dir / "etc/core.xml").find("Throttling=\"1\""), std::string::npos)
            << "The setting must be written through the link.";
        EXPECT_NE(ReadFile(m_dir / "var/plugins.xml").find("probe.so"), std::string::npos)
            << "The report must be written through the link.";
    }
}

}  // namespace
