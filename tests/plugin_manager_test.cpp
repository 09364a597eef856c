// The plugin manager in the real service: the binary run in the foreground with
// probe plugins in both directories beside it, started and stopped at once.
// test-labels: e2e, threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "support/probe.h"
#include "support/test_support.h"
#include "zodvr/plugin.h"

namespace {

using zotest::InstallProbe;

// The names of the entry points a probe logged, in log order. The checks on the first, last and
// next to last call rest on that order.
std::vector<std::string> Entries(const std::string& soPath)
{
    std::vector<std::string> entries;
    for (const auto& call : zotest::ReadProbeLog(soPath))
        entries.push_back(call.entry);
    return entries;
}

// The file names of the report's "Plugin" elements, in document order.
std::vector<std::string> ReportedFiles(const std::string& path)
{
    std::vector<std::string> files;
    TiXmlDocument doc;
    // A report that can't be loaded gives an empty list, so the caller's comparison fails with
    // both lists printed.
    if (!doc.LoadFile(path.c_str()))
        return files;
    // Only the first Module below Modules is read. The chain expects the root and both elements to
    // be there.
    const TiXmlElement* core = doc.RootElement()->FirstChildElement("Modules")->FirstChildElement("Module");
    for (const TiXmlElement* p = core->FirstChildElement("Plugin"); p; p = p->NextSiblingElement("Plugin"))
        files.push_back(p->Attribute("Filename"));
    return files;
}

// Drops the leading spaces of each line and joins the lines without a break, so that the indented
// file can be compared with the compact text the plugins receive: "<a>" followed by "  <b/>"
// becomes "<a><b/>".
std::string Compact(const std::string& report)
{
    std::istringstream lines(report);
    std::string line, text;
    // Each line must hold something besides spaces: for a blank one find_first_not_of gives npos,
    // and substr throws.
    while (std::getline(lines, line))
        text += line.substr(line.find_first_not_of(' '));
    return text;
}

TEST(PluginManager, TheServiceLoadsOpensReportsClosesAndUnloadsItsPlugins)
{
    zotest::TempDir tmp;
    const std::string bin = tmp / "bin";
    zotest::MakeDir(bin + "/plugins");
    zotest::MakeDir(bin + "/protected-plugins");
    zotest::MakeDir(tmp / "home");
    zotest::MakeDir(tmp / "elsewhere");
    zotest::CopyFile(zotest::ServerPath(), bin + "/zodvrserver");

    // The install order differs from the expected load order on purpose, and the ids don't follow
    // it either. The position in this list matters once: plugins[4], the probe that wants a
    // worker, is looked up again at the end.
    const std::vector<std::string> plugins = {
        InstallProbe(bin + "/plugins", "qDVRpiB.so", {{"id", "2"}}),
        InstallProbe(bin + "/plugins", "libz9.so", {{"id", "3"}, {"openResult", "3"}}),
        InstallProbe(bin + "/protected-plugins", "qDVRpiC.so", {{"id", "4"}, {"mask5", "0xFFFFFFFF"}}),
        InstallProbe(bin + "/protected-plugins", "liba.so", {{"id", "0x60000"}}),
        InstallProbe(bin + "/protected-plugins", "libw.so", {{"id", "6"}, {"wantsWorker", "1"}}),
    };
    // Not a shared library at all. It stays out of the list above because it can have no probe
    // log, but the report must still name it.
    zotest::WriteFile(bin + "/plugins/broken.so", "damaged");

    // Started from elsewhere: the service works in its own directory.
    zotest::Process server({bin + "/zodvrserver", "-d"}, {"HOME=" + (tmp / "home")}, tmp / "elsewhere");
    // The closed input is what ends the foreground run, so it has to come before the wait.
    server.CloseStdin();
    ASSERT_EQ(server.Wait(), 0) << "The service should start and stop at once with its input closed:\n"
                                << server.Output();

    const std::string report = bin + "/plugins.xml";
    ASSERT_TRUE(zotest::FileExists(report)) << "plugins.xml is written beside the executable.";
    EXPECT_FALSE(zotest::FileExists(tmp / "elsewhere/plugins.xml"));
    // The path decides among the others, not the file name: libz9.so precedes libw.so because
    // "plugins" sorts before "protected-plugins". The executable itself heads the list, and the
    // file that can't be loaded ends it.
    EXPECT_EQ(ReportedFiles(report), (std::vector<std::string>{"zodvrserver", "liba.so", "qDVRpiB.so", "qDVRpiC.so",
                                                               "libz9.so", "libw.so", "broken.so"}))
        << "Named plugins first, then the others by path, with id 0x60000 ahead of all.";

    // The probe whose Open answers 3 is held to the same rules as the rest: it too is closed,
    // unloaded and sent the report.
    for (const std::string& so : plugins) {
        SCOPED_TRACE(so);
        const auto entries = Entries(so);
        // Load, Open, Close and Unload make four. Stopping here on fewer also keeps the index
        // size() - 2 below in range.
        ASSERT_GE(entries.size(), 4u);
        EXPECT_EQ(entries.front(), "Load");
        EXPECT_EQ(entries.back(), "Unload") << "Every plugin is unloaded at stop, last of all its calls.";
        EXPECT_EQ(entries[entries.size() - 2], "Close") << "Every plugin is closed before it is unloaded.";
        for (const char* once : {"Load", "Open", "Close", "Unload"})
            EXPECT_EQ(std::count(entries.begin(), entries.end(), once), 1) << once << " is called once.";
        // A plugin may see other broadcasts as well, so one whose payload equals the whole report
        // is enough.
        bool gotReport = false;
        for (const auto& call : zotest::ProbeCalls(so, "IOCTL"))
            if (call.In<_IOCTLParmsIn>().code == IOCTL_EVENT_BROADCAST &&
                std::string(call.payload.begin(), call.payload.end()) == Compact(zotest::ReadFile(report)))
                gotReport = true;
        EXPECT_TRUE(gotReport) << "Every plugin receives the report, printed compactly, as a broadcast.";
    }
    // Adds one for each IOCTL call that carries the worker code; calls with other codes add
    // nothing.
    size_t workerCalls = 0;
    for (const auto& call : zotest::ProbeCalls(plugins[4], "IOCTL"))
        workerCalls += call.In<_IOCTLParmsIn>().code == IOCTL_WORKER_THREAD;
    EXPECT_EQ(workerCalls, 1u) << "The plugin that asked for a worker got one.";
}

}  // namespace
