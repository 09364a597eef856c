// Opening the plugins and the status report: Open in table order with its records,
// "plugins.xml" compared as whole text, and its broadcast in compact form.
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "core/version.h"
#include "support/core_fixture.h"
#include "support/loader_core.h"
#include "support/private_mounts.h"
#include "support/probe.h"
#include "support/test_support.h"

namespace fs = boost::filesystem;

namespace {

using zotest::InstallProbe;
using zotest::LoaderCore;

// The report as the core must write it, from the plugins' lines and the failed names.
std::string ExpectedReport(const std::vector<std::string>& pluginLines, const std::vector<std::string>& failed)
{
    // The failed names are walked twice, once for Plugin lines inside the Core module and once for
    // Module entries of their own, so a single broken library must show up in both places.
    std::ostringstream s;
    // IDs are printed as signed 32-bit numbers, which is why the core's 0x80000000 reads
    // -2147483648.
    s << "<?xml ?>\n"
      << "<zoDVR Delta=\"0\">\n"
      << "    <Modules>\n"
      << "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"" << zo::GetVersion() << "\">\n"
      << "            <Plugin ID=\"-2147483648\" Filename=\"zodvrserver\" Opened=\"1\" OpenCode=\"0\" />\n";
    for (const std::string& line : pluginLines)
        s << "            " << line << "\n";
    // Failed libraries are numbered from 1 in list order and carry no LoadTime or OpenTime, unlike
    // the lines PluginLine builds.
    for (size_t n = 1; n <= failed.size(); ++n)
        s << "            <Plugin ID=\"" << n << "\" Filename=\"" << failed[n - 1] << "\" Opened=\"1\" OpenCode=\"79\" />\n";
    s << "        </Module>\n";
    // The same numbering again, so Module 2 and Plugin 2 both mean the second failed name.
    for (size_t n = 1; n <= failed.size(); ++n)
        s << "        <Module ID=\"" << n << "\" Name=\"" << failed[n - 1] << "\" Version=\"not loaded\" />\n";
    s << "    </Modules>\n"
      << "</zoDVR>\n";
    return s.str();
}

// The same document printed compactly: no indentation, no line breaks.
std::string Compact(const std::string& report)
{
    std::istringstream lines(report);
    std::string line, text;
    // getline drops the line break and substr the indentation, while spaces between attributes
    // stay. The report must hold no blank line: find_first_not_of would give npos there and substr
    // would throw.
    while (std::getline(lines, line))
        text += line.substr(line.find_first_not_of(' '));
    return text;
}

// Takes the codes and times from the plugin's table entry, because a measured open time can't be
// written down beforehand. Call it only after InitPlugins has filled them in. The id comes as
// text, already in its signed decimal form.
std::string PluginLine(const PLUGININFO& p, const std::string& id)
{
    return "<Plugin ID=\"" + id + "\" Filename=\"" + p.fileName + "\" Opened=\"1\" OpenCode=\"" +
           std::to_string(p.openCode) + "\" LoadTime=\"" + std::to_string((int32_t)(uint32_t)p.loadTime) +
           "\" OpenTime=\"" + std::to_string((int32_t)(uint32_t)p.openTime) + "\" />";
}

// Keeps only the XML events, so the tests can demand exactly one broadcast whatever else was
// queued.
std::vector<zotest::QueuedEvent> XmlEvents(dvrcore& core)
{
    std::vector<zotest::QueuedEvent> xml;
    for (const auto& e : zotest::TakeQueuedEvents(core))
        if (e.type == EVENT_TYPE_XML)
            xml.push_back(e);
    return xml;
}

TEST(StatusReport, ListsTheCoreEveryPluginWithItsOutcomeAndEveryFailedLibraryTwice)
{
    LoaderCore host;
    // The top bit of this id is set, so the report must show it as negative: 0x90000001 is
    // 2415919105, less 4294967296 gives -1879048191.
    const std::string a = InstallProbe(host.plugins, "a.so", {{"id", "0x90000001"}, {"openResult", "3"}});
    InstallProbe(host.plugins, "b.so", {{"id", "5"}});
    // One damaged file in each of the two plugin directories, to show that failures from both end
    // up in one list.
    zotest::WriteFile(host.plugins + "/brokenA.so", "damaged");
    zotest::WriteFile(host.protectedPlugins + "/brokenB.so", "damaged");
    ASSERT_TRUE(host.core.LoadPlugins());
    ASSERT_EQ(host.TableNames(), (std::vector<std::string>{"a.so", "b.so"}));
    // The order matters as well as the names, since the report numbers the failures by their
    // position here.
    ASSERT_EQ(CCoreTestPeer(host.core).m_failedPlugins, (std::vector<std::string>{"brokenA.so", "brokenB.so"}));
    // Times are reported by their low 32 bits, as signed numbers.
    CCoreTestPeer(host.core).m_plugins[0].loadTime = (int64_t(1) << 32) + 7;
    // All 32 low bits set reads as -1, and the entry above keeps only its 7. Both are set between
    // loading and InitPlugins, which writes the report from them.
    CCoreTestPeer(host.core).m_plugins[1].loadTime = 0xFFFFFFFFll;

    // The result is 1 although a.so's Open returns 3: a plugin's code is recorded, not passed on
    // as a failure of the whole step.
    EXPECT_EQ(host.core.InitPlugins(), 1);

    const PLUGININFO& pa = CCoreTestPeer(host.core).m_plugins[0];
    const PLUGININFO& pb = CCoreTestPeer(host.core).m_plugins[1];
    EXPECT_EQ(pa.openCode, 3) << "Open's result is kept.";
    EXPECT_EQ(pb.openCode, 0);
    EXPECT_GE(pa.openTime, 0);
    // Load times are the fixed values set above, but open times were measured during the call and
    // have to be read back from the table.
    const std::string expected = ExpectedReport(
        {"<Plugin ID=\"-1879048191\" Filename=\"a.so\" Opened=\"1\" OpenCode=\"3\" LoadTime=\"7\" OpenTime=\"" +
             std::to_string((int32_t)pa.openTime) + "\" />",
         "<Plugin ID=\"5\" Filename=\"b.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"-1\" OpenTime=\"" +
             std::to_string((int32_t)pb.openTime) + "\" />"},
        {"brokenA.so", "brokenB.so"});
    EXPECT_EQ(zotest::ReadFile(host.dir / "plugins.xml"), expected);

    const auto opens = zotest::ProbeCalls(a, "Open");
    ASSERT_EQ(opens.size(), 1u);
    const uint32_t in[5] = {20, 1, 0, 0, 0}, out[4] = {16, 1, 0, 0};
    // The sizes are asserted first so that memcmp can't read past the end of a shorter record.
    ASSERT_EQ(opens[0].in.size(), sizeof in);
    ASSERT_EQ(opens[0].out.size(), sizeof out);
    EXPECT_EQ(memcmp(opens[0].in.data(), in, sizeof in), 0) << "Open gets size 20, version 1 and zeros.";
    EXPECT_EQ(memcmp(opens[0].out.data(), out, sizeof out), 0) << "Open's output is size 16, version 1 and zeros.";

    const auto xml = XmlEvents(host.core);
    ASSERT_EQ(xml.size(), 1u) << "The report is broadcast once.";
    EXPECT_EQ(xml[0].sourceId, CORE_ID);
    EXPECT_EQ(xml[0].flags, EVENT_BROADCAST);
    EXPECT_EQ(xml[0].payload, Compact(expected)) << "The broadcast carries the compact print of the report.";
}

TEST(StatusReport, WithoutPluginsListsOnlyTheExecutable)
{
    LoaderCore host(false);
    host.core.LoadPlugins();
    EXPECT_EQ(host.core.InitPlugins(), 1);
    // With both lists empty the loops add nothing, leaving the Core module with its single Plugin
    // line.
    const std::string expected = ExpectedReport({}, {});
    EXPECT_EQ(zotest::ReadFile(host.dir / "plugins.xml"), expected);
    const auto xml = XmlEvents(host.core);
    ASSERT_EQ(xml.size(), 1u);
    EXPECT_EQ(xml[0].payload, Compact(expected));
}

TEST(StatusReport, ReplacesAnEarlierReportAndLeavesNoTemporaryFile)
{
    LoaderCore host;
    InstallProbe(host.plugins, "a.so", {{"id", "9"}});
    // Much longer than the new report, so writing over the old text without cutting it off would
    // leave a tail of x's and fail the comparison.
    zotest::WriteFile(host.dir / "plugins.xml", std::string(10000, 'x'));
    host.core.LoadPlugins();
    host.core.InitPlugins();
    EXPECT_EQ(zotest::ReadFile(host.dir / "plugins.xml"),
              ExpectedReport({PluginLine(CCoreTestPeer(host.core).m_plugins[0], "9")}, {}));
    // Other files in the directory are let through; only a name that contains plugins.xml, such as
    // one with a suffix added, counts as a leftover. Subdirectories are not searched.
    for (fs::directory_iterator it(host.dir.path()), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        EXPECT_TRUE(name == "plugins.xml" || name.find("plugins.xml") == std::string::npos)
            << name << " is left over from writing the report.";
    }
}

// The operator's error messages.
std::vector<std::string> Errors(const zotest::LogCapture& log)
{
    std::vector<std::string> texts;
    for (const auto& m : log.Messages())
        if (m.level == wxLOG_Error)
            texts.push_back(m.text);
    return texts;
}

TEST(StatusReport, AReportThatCannotBeWrittenIsStillBroadcast)
{
    LoaderCore host(false);
    zotest::MakeDir(host.dir / "plugins.xml");  // a directory cannot be replaced by the file
    // LoadPlugins is not called, so the table is empty, and the failed write must not change the
    // result of 1.
    EXPECT_EQ(host.core.InitPlugins(), 1);
    const auto xml = XmlEvents(host.core);
    ASSERT_EQ(xml.size(), 1u) << "The plugins get the report even when the file cannot be written.";
    EXPECT_EQ(xml[0].payload, Compact(ExpectedReport({}, {})));
    // The last step, the rename, failed; removing the temporary file after it must
    // not hide why.
    const auto errors = Errors(host.log);
    // Exactly one message: a failed write is reported once, not again for each step that follows
    // from it.
    ASSERT_EQ(errors.size(), 1u) << "The operator should hear that plugins.xml could not be written.";
    EXPECT_NE(errors[0].find("Could not write plugins.xml"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(strerror(EISDIR)), std::string::npos) << "The system's reason should be named: " << errors[0];
}

TEST(StatusReport, AReportInAReadOnlyDirectoryIsLoggedWithTheSystemsReasonAndStillBroadcast)
{
    // Permission bits don't stop root from writing, whereas a read-only mount refuses it too.
    if (!zotest::PrivateMountsAvailable())
        GTEST_SKIP() << "A directory that refuses root's writes needs a private mount namespace (root and unshare -m).";
    LoaderCore host(false);
    zotest::ReadOnlyDir readOnly(host.dir.path());
    ASSERT_EQ(readOnly.Error(), "");
    // Entered after the directory became read-only, since a working directory entered before a
    // mount is laid over it stays on the one beneath. Being declared last, it is also left first.
    zotest::ScopedWorkingDir inside(host.dir.path());

    EXPECT_EQ(host.core.InitPlugins(), 1);
    const auto xml = XmlEvents(host.core);
    ASSERT_EQ(xml.size(), 1u) << "The plugins get the report even when the file cannot be written.";
    EXPECT_EQ(xml[0].payload, Compact(ExpectedReport({}, {})));
    const auto errors = Errors(host.log);
    ASSERT_EQ(errors.size(), 1u) << "The operator should hear that plugins.xml could not be written.";
    EXPECT_NE(errors[0].find("Could not write plugins.xml"), std::string::npos) << errors[0];
    // EROFS shows that the mount refused the write; a mere lack of permission would give another
    // reason.
    EXPECT_NE(errors[0].find(strerror(EROFS)), std::string::npos) << "The system's reason should be named: " << errors[0];
    EXPECT_FALSE(zotest::FileExists(host.dir / "plugins.xml"));
}

TEST(StatusReport, APluginWithoutOpenIsListedAsOpenedWithCodeZero)
{
    LoaderCore host;
    // Copied without the settings InstallProbe would write, so the ID expected below is not one
    // chosen by this test.
    zotest::CopyFile(zotest::PluginPath("loadonly"), host.plugins + "/loadonly.so");
    ASSERT_TRUE(host.core.LoadPlugins());
    host.core.InitPlugins();
    const PLUGININFO& p = CCoreTestPeer(host.core).m_plugins[0];
    EXPECT_EQ(p.openTime, 0) << "No Open was called.";
    EXPECT_EQ(zotest::ReadFile(host.dir / "plugins.xml"), ExpectedReport({PluginLine(p, "19535")}, {}));
}

}  // namespace
