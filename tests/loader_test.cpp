// Loading plugins from the two directories beside the executable: the load order,
// the records passed to Load, every refusal with its message, damaged files and
// files others could change kept from the dynamic loader, the worker, the plugin of
// id 0x60000, and the table staying consistent for read requests.
// test-labels: unit, threaded
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/elf_image.h"
#include "support/hooked_plugin.h"
#include "support/loader_core.h"
#include "support/probe.h"
#include "support/test_support.h"

namespace fs = boost::filesystem;

namespace {

using zotest::InstallProbe;
using zotest::IsMapped;
using zotest::LoaderCore;

// The texts of the captured messages, every one of which must be a warning.
std::vector<std::string> Warnings(const zotest::LogCapture& log)
{
    std::vector<std::string> texts;
    for (const auto& m : log.Messages()) {
        // A message of another level fails the test but is still collected, so the caller's
        // comparison shows it in its place.
        EXPECT_EQ(m.level, wxLOG_Warning) << m.text;
        texts.push_back(m.text);
    }
    return texts;
}

std::vector<std::string> Entries(const std::string& soPath)
{
    // Only the names of the calls are kept, in the order the probe logged them. This is enough to
    // check which steps a plugin went through.
    std::vector<std::string> entries;
    for (const auto& call : zotest::ReadProbeLog(soPath))
        entries.push_back(call.entry);
    return entries;
}

// The names in a directory's own listing order that contain "qDVRpi" and end in ".so".
std::vector<std::string> NamedInListingOrder(const std::string& dir)
{
    std::vector<std::string> names;
    // The iterator's order is not sorted and differs between file systems, so the tests must read
    // it from the directory and cannot write it down.
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        // The name is matched anywhere and by case: "myqDVRpi.so" counts, "qdvrpi.so" does not.
        // The extension of "qDVRpiA.so.2" is ".2", which rules it out, and a directory fails the
        // last condition although its name fits.
        if (name.find("qDVRpi") != std::string::npos && it->path().extension() == ".so" &&
            fs::is_regular_file(it->status()))
            names.push_back(name);
    }
    return names;
}

TEST(Loader, NamedLibrariesLoadFirstInListingOrderThenTheOthersSortedByFullPath)
{
    LoaderCore host;
    uint32_t id = 1;
    for (const char* name : {"qDVRpiB.so", "qDVRpiA.so", "libz9.so", "myqDVRpi.so", "qdvrpi.so"})
        InstallProbe(host.plugins, name, {{"id", std::to_string(id++)}});
    for (const char* name : {"qDVRpiC.so", "liba.so"})
        InstallProbe(host.protectedPlugins, name, {{"id", std::to_string(id++)}});
    // A link is followed to the plugin it names; its own name decides.
    zotest::MakeDir(host.dir / "elsewhere");
    InstallProbe(host.dir / "elsewhere", "target.bin", {{"id", "100"}});
    fs::create_symlink(host.dir / "elsewhere/target.bin", host.plugins + "/link.so");
    zotest::CopyFile(host.dir / "elsewhere/target.bin.conf", host.plugins + "/link.so.conf");
    // Not candidates, each a loadable plugin all the same.
    std::vector<std::string> ignored;
    for (const char* name : {"qDVRpiA.so.2", "qDVRpiA.SO", "sub/x.so", "sub/qDVRpiE.so"}) {
        zotest::MakeDir(fs::path(host.plugins + "/" + name).parent_path().string());
        ignored.push_back(InstallProbe(host.plugins, name, {{"id", std::to_string(id++)}}));
    }
    zotest::MakeDir(host.plugins + "/qDVRpiD.so");
    zotest::MakeDir(host.plugins + "/x.so");

    EXPECT_TRUE(host.core.LoadPlugins()) << "LoadPlugins reports a non-empty table.";

    std::vector<std::string> expected = NamedInListingOrder(host.plugins);
    const std::vector<std::string> namedProtected = NamedInListingOrder(host.protectedPlugins);
    expected.insert(expected.end(), namedProtected.begin(), namedProtected.end());
    ASSERT_EQ(expected.size(), 4u) << "The fixture itself is wrong.";
    for (const char* name : {"libz9.so", "link.so", "qdvrpi.so", "liba.so"})
        expected.push_back(name);
    EXPECT_EQ(host.TableNames(), expected)
        << "The named list comes first in listing order, then the others sorted by full path.";
    for (const std::string& path : ignored)
        EXPECT_FALSE(zotest::FileExists(path + ".log")) << path << " is not a candidate and must not be loaded.";
    EXPECT_TRUE(CCoreTestPeer(host.core).m_failedPlugins.empty());
    EXPECT_TRUE(host.log.Messages().empty()) << "A successful load logs nothing.";
}

TEST(Loader, NoPluginDirectoryLeavesTheTableEmptyAndLogsNothing)
{
    struct Case {
        const char* what;
        bool makeDirectories;
        bool filesInstead;
    } cases[] = {
        {"neither directory exists", false, false},
        {"both directories are empty", true, false},
        {"both names are regular files", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoaderCore host(c.makeDirectories);
        if (c.filesInstead) {
            zotest::WriteFile(host.plugins, "x");
            zotest::WriteFile(host.protectedPlugins, "x");
        }
        EXPECT_FALSE(host.core.LoadPlugins()) << "An empty table makes LoadPlugins report false.";
        EXPECT_TRUE(CCoreTestPeer(host.core).m_plugins.Empty());
        EXPECT_TRUE(CCoreTestPeer(host.core).m_failedPlugins.empty());
        EXPECT_TRUE(host.log.Messages().empty()) << "Nothing is logged when there is nothing to load.";
        EXPECT_TRUE(zotest::TakeQueuedEvents(host.core).empty()) << "Nothing is sent to plugins either.";
    }
}

// The probe answers Load with the values from its settings, so one call shows both directions: the
// record that the core passes in and the one that it keeps.
TEST(Loader, LoadGetsTheCoreAndCallbackAndTheAcceptedRecordIsKeptWhole)
{
    LoaderCore host;
    const std::string so = InstallProbe(host.plugins, "a.so",
                                        {{"id", "0x1234"},
                                         {"mask0", "0x11"},
                                         {"mask5", "0x55"},
                                         {"mask8", "0x88"},
                                         {"supportsRead", "1"},
                                         {"supportsWrite", "1"},
                                         {"reserved1", "0x7F"}});
    ASSERT_TRUE(host.core.LoadPlugins());
    const auto loads = zotest::ProbeCalls(so, "Load");
    ASSERT_EQ(loads.size(), 1u);
    const _LoadParmsIn in = loads[0].In<_LoadParmsIn>();
    EXPECT_EQ(in.size, sizeof(_LoadParmsIn));
    EXPECT_EQ(in.version, 3u) << "The Load input record carries version 3.";
    // The plugin runs in the test's own process, so the pointers it logged can be compared
    // directly.
    EXPECT_EQ(in.core, static_cast<void*>(&host.core));
    EXPECT_EQ(in.callback, &FlatPluginEvent);
    _LoadParmsOut blank;
    // memcmp below looks at every byte, padding included, so the record is cleared as a whole
    // before the two fields are set.
    memset(&blank, 0, sizeof blank);
    blank.size = sizeof blank;
    blank.version = 1;
    // The size is compared first, because the memcmp that follows reads that many bytes from the
    // logged record.
    ASSERT_EQ(loads[0].out.size(), sizeof blank);
    EXPECT_EQ(memcmp(loads[0].out.data(), &blank, sizeof blank), 0)
        << "The Load output record is zero but for its size and version.";

    const PLUGININFO* p = host.Find("a.so");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->loadParms.id, 0x1234u);
    EXPECT_EQ(p->loadParms.routeMasks[0], 0x11u);
    EXPECT_EQ(p->loadParms.routeMasks[5], 0x55u);
    EXPECT_EQ(p->loadParms.routeMasks[8], 0x88u);
    EXPECT_EQ(p->loadParms.reserved1, 0x7F);
    EXPECT_EQ(p->loadParms.supportsRead, 1);
    EXPECT_EQ(p->loadParms.supportsWrite, 1);
    EXPECT_TRUE(p->library && p->Load && p->Unload && p->Open && p->Close && p->Read && p->Write && p->Seek &&
                p->IOCTL)
        << "Every entry point the library exports is looked up.";
    // Nothing has been opened yet; InitPlugins does that later.
    EXPECT_EQ(p->openCode, 0);
    EXPECT_EQ(p->openTime, 0);
    // A quick load may well take no measurable time, so zero is allowed.
    EXPECT_GE(p->loadTime, 0);
    EXPECT_EQ(p->workerThread, nullptr) << "No worker was asked for.";
}

TEST(Loader, LibrariesThatDoNotLoadAreNamedOnceAndReportedToPlugins)
{
    struct Case {
        const char* what;
        std::vector<std::string> files;  // test plugin names, or "garbage" for a damaged file
        bool withDependency;
        std::vector<std::string> table, failed;
        std::vector<std::string> warnings;  // to the service log
    } cases[] = {
        {"a dependency that is missing", {"needsdep"}, false, {}, {"needsdep.so"}, {}},
        {"its dependency present", {"needsdep"}, true, {"needsdep.so"}, {}, {}},
        // Found wanting before the dynamic loader sees it, which the operator is told.
        {"a damaged file", {"garbage"}, false, {}, {"garbage.so"},
         {"plugin garbage.so is not a loadable library: not an ELF file"}},
        {"a symbol no library defines", {"unresolved"}, false, {}, {"unresolved.so"}, {}},
        // The symbol is exported by a plugin loaded earlier, which does not make it global.
        {"a symbol only an earlier plugin defines", {"exporter", "unresolved"}, false, {"exporter.so"},
         {"unresolved.so"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoaderCore host;
        for (const std::string& f : c.files) {
            if (f == "garbage")
                zotest::WriteFile(host.plugins + "/garbage.so", "not an ELF file");
            else
                zotest::CopyFile(zotest::PluginPath(f), host.plugins + "/" + f + ".so");
        }
        if (c.withDependency)
            zotest::CopyFile(std::string(ZO_TEST_PLUGIN_DIR) + "/libzodep.so.1", host.plugins + "/libzodep.so.1");

        EXPECT_EQ(host.core.LoadPlugins(), !c.table.empty());
        EXPECT_EQ(host.TableNames(), c.table);
        EXPECT_EQ(CCoreTestPeer(host.core).m_failedPlugins, c.failed) << "Each library that did not load is named once.";
        EXPECT_EQ(Warnings(host.log), c.warnings)
            << "A library the dynamic loader refuses is reported to plugins only, not to the service log.";
        std::vector<std::string> sent;
        for (const auto& e : zotest::TakeQueuedEvents(host.core)) {
            EXPECT_EQ(e.sourceId, CORE_ID);
            EXPECT_EQ(e.flags, EVENT_ROUTE_6);
            EXPECT_EQ(e.type, EVENT_TYPE_LOG);
            sent.push_back(e.payload);
        }
        std::vector<std::string> expected;
        for (const std::string& name : c.failed)
            expected.push_back("Failed to load plugin: " + name + " (missing dependency)");
        EXPECT_EQ(sent, expected);
    }
}

// A probe that receives the core's log lines through Write.
const zotest::ProbeConfig kLogReader = {{"id", "7"}, {"mask6", "0x02000002"}, {"supportsWrite", "1"}};

// The core's log lines the probe copy at so received, in order.
std::vector<std::string> LogLinesReceived(const std::string& so)
{
    std::vector<std::string> lines;
    for (const auto& call : zotest::ProbeCalls(so, "Write")) {
        const auto in = call.In<_WriteParmsIn>();
        // The probe may receive other events as well; only the core's log events on this route
        // count.
        if (in.sourceId == CORE_ID && in.flags == EVENT_ROUTE_6 && in.type == EVENT_TYPE_LOG)
            lines.emplace_back(call.payload.begin(), call.payload.end());
    }
    return lines;
}

using zotest::Contains;

// The two lines of plugins.xml that name a library as not loaded, n counting from 1.
std::vector<std::string> NotLoadedLines(size_t n, const std::string& name)
{
    // For n = 1 and "cut.so" the lines begin with <Plugin ID="1" Filename="cut.so" and <Module
    // ID="1" Name="cut.so". Callers look for each line separately, as other text may stand between
    // them.
    const std::string id = std::to_string(n);
    return {"<Plugin ID=\"" + id + "\" Filename=\"" + name + "\" Opened=\"1\" OpenCode=\"79\" />",
            "<Module ID=\"" + id + "\" Name=\"" + name + "\" Version=\"not loaded\" />"};
}

// The wording names the class that was expected, which is that of the test's own build.
const char* const kWrongClass = sizeof(void*) == 8 ? "not a 64-bit library" : "not a 32-bit library";

TEST(Loader, DamagedLibrariesNeverReachTheDynamicLoaderAndAreReportedAsNotLoaded)
{
    const zotest::ElfImage plugin(zotest::PluginPath("loadonly"));
    const size_t whole = plugin.bytes.size(), header = sizeof(zotest::ElfHeader);
    struct Case {
        const char* file;
        size_t length;                                  // of the changed image
        std::function<void(zotest::ElfImage&)> change;  // made to a copy of the plugin first
        const char* reason;
    } cases[] = {
        {"empty.so", 0, nullptr, "the file is empty"},
        {"cut16.so", 16, nullptr, "the file ends inside the ELF header"},
        {"cutheader.so", header - 1, nullptr, "the file ends inside the ELF header"},
        {"headeronly.so", header, nullptr, "program header table past the end of the file"},
        {"cut3000.so", 3000, nullptr, "segment past the end of the file"},
        {"half.so", whole / 2, nullptr, "segment past the end of the file"},
        {"class.so", whole, [](zotest::ElfImage& e) { e.Header().e_ident[EI_CLASS] = zotest::kOtherElfClass; },
         kWrongClass},
        {"machine.so", whole, [](zotest::ElfImage& e) { e.Header().e_machine = EM_ARM; },
         "built for another machine (ELF machine 40)"},
        {"garbage.so", whole,
         [](zotest::ElfImage& e) {
             uint32_t x = 12345;
             for (char& b : e.bytes)
                 b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
         },
         "not an ELF file"},
        {"segment.so", whole,
         [whole](zotest::ElfImage& e) {
             auto& load = e.ProgramHeader(e.FindProgramHeader(PT_LOAD));
             load.p_filesz = whole - load.p_offset + 1;
         },
         "segment past the end of the file"},
    };
    LoaderCore host;
    const std::string reader = InstallProbe(host.plugins, "good.so", kLogReader);
    // A FIFO is no regular file, so it is no candidate; opening it would block.
    ASSERT_EQ(mkfifo((host.plugins + "/x.so").c_str(), 0644), 0);
    std::vector<std::string> names;
    for (const Case& c : cases) {
        zotest::ElfImage image = plugin;
        if (c.change)
            c.change(image);
        image.Truncated(c.length).Write(host.plugins + "/" + c.file);
        names.push_back(c.file);
    }

    ASSERT_TRUE(host.core.LoadPlugins());
    host.core.InitPlugins();
    host.core.ProcessEvents();

    EXPECT_EQ(host.TableNames(), std::vector<std::string>{"good.so"}) << "A good plugin beside them still loads.";
    std::vector<std::string> failed = names, warnings, sent;
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(CCoreTestPeer(host.core).m_failedPlugins, failed) << "Each damaged file is named once, in load order.";
    for (const std::string& name : failed) {
        const Case& c = cases[std::find(names.begin(), names.end(), name) - names.begin()];
        warnings.push_back("plugin " + name + " is not a loadable library: " + c.reason);
        sent.push_back("Failed to load plugin: " + name + " (missing dependency)");
    }
    EXPECT_EQ(Warnings(host.log), warnings) << "The operator is told once per file what is wrong with it.";
    EXPECT_EQ(LogLinesReceived(reader), sent) << "Plugins hear of a damaged file as of any library that did not load.";
    const std::string report = zotest::ReadFile(host.dir / "plugins.xml");
    for (size_t n = 1; n <= failed.size(); ++n)
        for (const std::string& line : NotLoadedLines(n, failed[n - 1]))
            EXPECT_TRUE(Contains(report, line)) << line << " is missing from the report:\n" << report;
}

// This runs the real executable in a process of its own, which covers the way from start to exit
// that the tests with a core inside the test process leave out.
TEST(Loader, TheServiceStartsAndStopsWithATruncatedLibraryAndReportsItNotLoaded)
{
    zotest::TempDir dir;
    const std::string exe = dir / "zodvrserver";
    // The plugin directory is looked up beside the executable, so the service is copied to where
    // the test's plugins are.
    zotest::CopyFile(zotest::ServerPath(), exe);
    // The execute permission is set explicitly, so that the start does not depend on how the copy
    // treats modes.
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    zotest::MakeDir(dir / "plugins");
    zotest::ElfImage(zotest::PluginPath("loadonly")).Truncated(3000).Write(dir / "plugins/cut.so");

    zotest::Process server({exe, "--debug"}, {"HOME=" + dir.path()}, dir.path());
    // Nothing else tells the service to stop, so its input has to end before Wait is called.
    server.CloseStdin();
    EXPECT_EQ(server.Wait(), 0) << "The service must start and stop; it wrote:\n" << server.Output();
    EXPECT_TRUE(Contains(server.Output(), "plugin cut.so is not a loadable library: segment past the end of the file"))
        << server.Output();
    // Read after the process has ended, when the report can no longer change.
    const std::string report = zotest::ReadFile(dir / "plugins.xml");
    for (const std::string& line : NotLoadedLines(1, "cut.so"))
        EXPECT_TRUE(Contains(report, line)) << line << " is missing from the report:\n" << report;
}

// The lines of a service's output that speak of a plugin, without the framework's
// time stamp in front.
std::vector<std::string> PluginLines(const std::string& output)
{
    std::vector<std::string> lines;
    for (std::string line : zotest::Lines(output)) {
        // In "12:34:56: text" the first colon followed by a blank is at index 8, and ten
        // characters are removed. In "Warning: text" it is at index 7, so that prefix stays.
        // Testing for index 8 first also makes sure that the line is long enough for the two other
        // positions.
        const size_t stamp = line.find(": ");
        if (stamp == 8 && line[2] == ':' && line[5] == ':')
            line.erase(0, stamp + 2);
        // The blank is part of the search, so that a mere mention of "plugins" does not count.
        if (line.find("plugin ") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// plugins.xml without the times, which differ from run to run.
std::string ReportWithoutTimes(const std::string& report)
{
    std::string text = report;
    for (const char* attribute : {" LoadTime=\"", " OpenTime=\""}) {
        // The search goes on one character after the last find, so the loop ends although the
        // attribute itself stays in the text.
        for (size_t at = text.find(attribute); at != std::string::npos; at = text.find(attribute, at + 1)) {
            // Only the value between the quotes is removed: LoadTime="12" becomes LoadTime="". The
            // attribute remains, so a report that lost it would still be noticed.
            const size_t value = at + strlen(attribute);
            text.erase(value, text.find('"', value) - value);
        }
    }
    return text;
}

TEST(Loader, VerboseTellsTheOperatorWhyEachLibraryDidNotLoadAndChangesNothingElse)
{
    zotest::TempDir dir;
    const std::string exe = dir / "zodvrserver";
    zotest::CopyFile(zotest::ServerPath(), exe);
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    zotest::MakeDir(dir / "plugins");
    const std::string reader = InstallProbe(dir / "plugins", "good.so", kLogReader);
    zotest::WriteFile(dir / "plugins/garbage.so", "not an ELF file");
    zotest::ElfImage wrongClass(zotest::PluginPath("loadonly"));
    wrongClass.Header().e_ident[EI_CLASS] = zotest::kOtherElfClass;
    wrongClass.Write(dir / "plugins/class.so");
    zotest::CopyFile(zotest::PluginPath("needsdep"), dir / "plugins/needsdep.so");
    zotest::CopyFile(zotest::PluginPath("noload"), dir / "plugins/noload.so");

    // Told whatever the switch: the checks' verdicts.
    const std::vector<std::string> always = {
        std::string("Warning: plugin class.so is not a loadable library: ") + kWrongClass,
        "Warning: plugin garbage.so is not a loadable library: not an ELF file"};
    std::vector<std::string> verbose = always;
    // A warning as the damaged files are: the plugin is left out either way.
    verbose.push_back("Warning: plugin needsdep.so did not load: libzodep.so.1: cannot open shared object file: No "
                      "such file or directory");
    verbose.push_back("plugin noload.so skipped: it exports no Load");
    const std::vector<std::string> sent = {"Failed to load plugin: class.so (missing dependency)",
                                           "Failed to load plugin: garbage.so (missing dependency)",
                                           "Failed to load plugin: needsdep.so (missing dependency)"};
    struct Case {
        std::vector<std::string> args;
        const std::vector<std::string>& lines;
    } cases[] = {{{"--debug"}, always}, {{"--debug", "--verbose"}, verbose}, {{"--verbose", "-d"}, verbose}};
    std::string firstReport;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        zotest::WriteFile(reader + ".log", "");
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        zotest::Process server(argv, {"HOME=" + dir.path()}, dir.path());
        server.CloseStdin();
        ASSERT_EQ(server.Wait(), 0) << "The service must start and stop; it wrote:\n" << server.Output();
        EXPECT_EQ(PluginLines(server.Output()), c.lines) << server.Output();
        EXPECT_EQ(LogLinesReceived(reader), sent) << "The log event to plugins stays as it is.";
        const std::string report = ReportWithoutTimes(zotest::ReadFile(dir / "plugins.xml"));
        if (firstReport.empty())
            firstReport = report;
        EXPECT_EQ(report, firstReport) << "plugins.xml stays as it is.";
        const char* const failed[] = {"class.so", "garbage.so", "needsdep.so"};
        for (size_t n = 1; n <= 3; ++n)
            for (const std::string& line : NotLoadedLines(n, failed[n - 1]))
                EXPECT_TRUE(Contains(report, line)) << line << " is missing from the report:\n" << report;
    }
}

// The canonical path, as the core names a link's target.
std::string RealPath(const std::string& path) { return fs::canonical(path).string(); }

// A user other than root, who owns nothing in the tests' trees.
const uid_t kOtherUser = 12345;

TEST(Loader, AsRootLibrariesOthersCouldChangeAreRefusedWithoutReachingTheDynamicLoader)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "The core checks owners and modes only when it runs as root.";
    struct Case {
        const char* what;
        // Installs "bad.so" (its probe copy at "target", possibly elsewhere) and
        // answers the file or directory the refusal names.
        std::function<std::string(LoaderCore& host, const std::string& target)> arrange;
        const char* target;  // under the test's directory
        const char* problem;
    } cases[] = {
        {"a library writable by others",
         [](LoaderCore&, const std::string& so) { chmod(so.c_str(), 0666); return so; }, "plugins/bad.so",
         "is writable by others (mode 0666)"},
        {"a library writable by its group",
         [](LoaderCore&, const std::string& so) { chmod(so.c_str(), 0775); return so; }, "plugins/bad.so",
         "is writable by group (mode 0775)"},
        {"a library owned by another user",
         [](LoaderCore&, const std::string& so) { EXPECT_EQ(chown(so.c_str(), kOtherUser, 0), 0); return so; },
         "plugins/bad.so", "is owned by uid 12345"},
        {"a plugin directory writable by others",
         [](LoaderCore& host, const std::string&) {
             chmod(host.protectedPlugins.c_str(), 0777);
             return host.protectedPlugins;
         },
         "protected-plugins/bad.so", "is writable by others (mode 0777)"},
        {"a link to a library writable by others",
         [](LoaderCore& host, const std::string& so) {
             chmod(so.c_str(), 0666);
             fs::create_symlink(so, host.plugins + "/bad.so");
             return RealPath(so);
         },
         "elsewhere/target.so", "is writable by others (mode 0666)"},
        {"a link to a library in a directory writable by others",
         [](LoaderCore& host, const std::string& so) {
             chmod((host.dir / "elsewhere").c_str(), 0777);
             fs::create_symlink(so, host.plugins + "/bad.so");
             return RealPath(host.dir / "elsewhere");
         },
         "elsewhere/target.so", "is writable by others (mode 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoaderCore host;
        zotest::MakeDir(host.dir / "elsewhere");
        for (const std::string& dir : {host.plugins, host.protectedPlugins, host.dir / "elsewhere"})
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        // Modes an installation gives its files: root's alone to change.
        const std::string executable = InstallProbe(host.plugins, "good.so", {{"id", "1"}});
        const std::string plain = InstallProbe(host.plugins, "plain.so", {{"id", "2"}});
        ASSERT_EQ(chmod(executable.c_str(), 0755), 0);
        ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
        const std::string target = host.dir / c.target;
        InstallProbe(fs::path(target).parent_path().string(), fs::path(target).filename().string(), {{"id", "3"}});
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        const std::string subject = c.arrange(host, target);

        host.core.LoadPlugins();
        EXPECT_EQ(host.TableNames(), (std::vector<std::string>{"good.so", "plain.so"}))
            << "Root's own libraries beside it still load.";
        EXPECT_EQ(CCoreTestPeer(host.core).m_failedPlugins, std::vector<std::string>{"bad.so"});
        EXPECT_EQ(Warnings(host.log), std::vector<std::string>{"plugin bad.so not loaded: " + subject + " " + c.problem});
        EXPECT_FALSE(zotest::FileExists(target + ".log")) << "The refused library must not even be loaded.";
        EXPECT_FALSE(IsMapped(target));
        host.core.InitPlugins();
        for (const auto& e : zotest::TakeQueuedEvents(host.core))
            EXPECT_NE(e.type, EVENT_TYPE_LOG) << "A refused library is no missing dependency: " << e.payload;
        const std::string report = zotest::ReadFile(host.dir / "plugins.xml");
        for (const std::string& line : NotLoadedLines(1, "bad.so"))
            EXPECT_TRUE(Contains(report, line)) << line << " is missing from the report:\n" << report;
    }
}

// Runs as another user until it goes; the real and saved ids stay root's, which
// lets root's come back.
class ScopedEffectiveUser {
public:
    // Only the effective id changes. If that fails, the object remembers it, and the destructor
    // then has nothing to restore.
    explicit ScopedEffectiveUser(uid_t uid) : m_switched(seteuid(uid) == 0) {}
    ~ScopedEffectiveUser()
    {
        // Going on as the wrong user would distort every later test in this process, so a failed
        // return ends it at once.
        if (m_switched && seteuid(0) != 0)
            abort();
    }
    bool switched() const { return m_switched; }

private:
    bool m_switched;
};

TEST(Loader, AnotherUserLoadsLibrariesWhateverTheirOwnersAndModes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "Taking another user's id needs root.";
    LoaderCore host;
    ASSERT_EQ(chmod(host.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(host.plugins.c_str(), 0777), 0);
    const std::string so = InstallProbe(host.plugins, "shared.so", {{"id", "1"}});
    ASSERT_EQ(chmod(so.c_str(), 0666), 0);
    ASSERT_EQ(chown(so.c_str(), kOtherUser, kOtherUser), 0);
    zotest::ElfImage(zotest::PluginPath("loadonly")).Truncated(3000).Write(host.plugins + "/cut.so");
    {
        ScopedEffectiveUser user(kOtherUser);
        ASSERT_TRUE(user.switched());
        host.core.LoadPlugins();
    }
    EXPECT_EQ(host.TableNames(), std::vector<std::string>{"shared.so"});
    EXPECT_EQ(CCoreTestPeer(host.core).m_failedPlugins, std::vector<std::string>{"cut.so"}) << "Damaged files are refused all the same.";
    EXPECT_EQ(Warnings(host.log),
              std::vector<std::string>{"plugin cut.so is not a loadable library: segment past the end of the file"});
}

TEST(Loader, RefusedPluginsAreReleasedWithoutUnloadAndWithTheirMessage)
{
    struct Case {
        const char* what;
        const char* firstId;         // of "a.so", loaded first
        zotest::ProbeConfig refused;  // of "b.so"
        wxLogLevel level;
        std::string message;
    } cases[] = {
        {"Load returns non-zero", "17", {{"id", "2"}, {"loadResult", "2"}}, wxLOG_Error,
         "plugin b.so load returned 2 error 0"},
        {"Load leaves error set", "17", {{"id", "2"}, {"loadError", "5"}}, wxLOG_Error,
         "plugin b.so load returned 0 error 5"},
        {"Load fails both ways", "17", {{"id", "2"}, {"loadResult", "-1"}, {"loadError", "7"}}, wxLOG_Error,
         "plugin b.so load returned -1 error 7"},
        {"the id of an earlier plugin", "17", {{"id", "17"}}, wxLOG_Warning, "plugin b.so ID 0x00000011 already loaded"},
        {"an id in upper-case hexadecimal", "0xABCDEF12", {{"id", "0xABCDEF12"}}, wxLOG_Warning,
         "plugin b.so ID 0xABCDEF12 already loaded"},
        // Held by the core: it tags the dispatch thread's reference on every buffer.
        {"the core's own id", "17", {{"id", "0x80000000"}}, wxLOG_Warning, "plugin b.so ID 0x80000000 already loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoaderCore host;
        const std::string a = InstallProbe(host.plugins, "a.so", {{"id", c.firstId}});
        const std::string b = InstallProbe(host.plugins, "b.so", c.refused);
        // A refusal takes no id: a later plugin may still have the refused one's id.
        const std::string z = InstallProbe(host.plugins, "z.so", {{"id", "2"}});

        host.core.LoadPlugins();
        EXPECT_EQ(host.TableNames(), (std::vector<std::string>{"a.so", "z.so"}))
            << "The plugin accepted first keeps its id; a refused one takes none.";
        EXPECT_TRUE(CCoreTestPeer(host.core).m_failedPlugins.empty()) << "A refused plugin is not a failed library.";
        const auto messages = host.log.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].level, c.level);
        EXPECT_EQ(messages[0].text, c.message);
        EXPECT_FALSE(IsMapped(b)) << "A refused plugin's library is released at once.";

        host.core.CleanupPlugins();
        host.core.UnloadPlugins();
        EXPECT_EQ(Entries(b), std::vector<std::string>{"Load"}) << "A refused plugin gets no other call.";
        EXPECT_EQ(Entries(a), (std::vector<std::string>{"Load", "Close", "Unload"}));
        EXPECT_EQ(Entries(z), (std::vector<std::string>{"Load", "Close", "Unload"}));
    }
}

TEST(Loader, ALibraryWithoutLoadIsReleasedAndNamedNowhere)
{
    LoaderCore host;
    const std::string so = host.plugins + "/noload.so";
    zotest::CopyFile(zotest::PluginPath("noload"), so);
    EXPECT_FALSE(host.core.LoadPlugins());
    EXPECT_TRUE(CCoreTestPeer(host.core).m_plugins.Empty());
    EXPECT_TRUE(CCoreTestPeer(host.core).m_failedPlugins.empty()) << "A library without Load did load: it is not a failure.";
    EXPECT_TRUE(host.log.Messages().empty());
    EXPECT_TRUE(zotest::TakeQueuedEvents(host.core).empty());
    EXPECT_FALSE(IsMapped(so)) << "A library without Load is released.";
}

TEST(Loader, APluginExportingOnlyLoadLivesThroughEveryStepWithoutTheMissingCalls)
{
    LoaderCore host;
    zotest::CopyFile(zotest::PluginPath("loadonly"), host.plugins + "/loadonly.so");
    ASSERT_TRUE(host.core.LoadPlugins());
    const PLUGININFO* p = host.Find("loadonly.so");
    ASSERT_NE(p, nullptr) << "A library exporting only Load is accepted.";
    EXPECT_TRUE(p->Load && !p->Unload && !p->Open && !p->Close && !p->Read && !p->Write && !p->Seek && !p->IOCTL);
    EXPECT_EQ(p->workerThread, nullptr) << "Without IOCTL there is nothing for a worker to run.";
    EXPECT_EQ(host.core.InitPlugins(), 1);
    EXPECT_EQ(host.core.CleanupPlugins(), 1);
    EXPECT_EQ(host.core.UnloadPlugins(), 1);
    EXPECT_TRUE(CCoreTestPeer(host.core).m_plugins.Empty());
    EXPECT_FALSE(IsMapped(host.plugins + "/loadonly.so"));
}

// The plugin with this id is given the worst place, last by name and in the protected directory.
// It is loaded last, and only its id can bring it to the front.
TEST(Loader, ThePluginOfId60000GoesFirstInTheTableAndIsOpenedFirst)
{
    LoaderCore host;
    // The record of calls is shared by all hooked plugins of the process, so it is cleared before
    // the test and again at its end.
    zotest::ClearHookedCalls();
    zotest::InstallHooked(host.plugins, "a.so", {{"id", "1"}});
    zotest::InstallHooked(host.plugins, "b.so", {{"id", "2"}});
    zotest::InstallHooked(host.protectedPlugins, "zz.so", {{"id", "0x60000"}});
    ASSERT_TRUE(host.core.LoadPlugins());
    EXPECT_EQ(zotest::HookedCalls("Load"), (std::vector<std::string>{"a.so", "b.so", "zz.so"}));
    EXPECT_EQ(host.TableNames(), (std::vector<std::string>{"zz.so", "a.so", "b.so"}))
        << "Id 0x60000 is inserted before every plugin accepted earlier.";
    // Opening follows the table, not the order of loading, which is why "zz.so" is now first.
    host.core.InitPlugins();
    EXPECT_EQ(zotest::HookedCalls("Open"), (std::vector<std::string>{"zz.so", "a.so", "b.so"}));
    zotest::ClearHookedCalls();
}

TEST(Loader, TheWorkerOfAPluginIsRunningBeforeAnyPluginIsOpened)
{
    LoaderCore host;
    zotest::ClearHookedCalls();
    std::atomic<bool> workerRan{false}, sawWorkerAtOpen{true};
    // Each Open waits for the worker's IOCTL; the main thread is inside Open, so the
    // worker can only arrive if loading started it already.
    zotest::SetHookedObserver([&](const std::string&, const std::string& entry) {
        if (entry == "Worker")
            workerRan = true;
        else if (entry == "Open" && !zotest::WaitUntil([&] { return workerRan.load(); }, std::chrono::seconds(30)))
            sawWorkerAtOpen = false;
    });
    zotest::InstallHooked(host.plugins, "a.so", {{"id", "1"}});
    zotest::InstallHooked(host.plugins, "z.so", {{"id", "2"}, {"wantsWorker", "1"}});
    ASSERT_TRUE(host.core.LoadPlugins());
    EXPECT_EQ(host.Find("a.so")->workerThread, nullptr);
    EXPECT_NE(host.Find("z.so")->workerThread, nullptr) << "The worker is recorded in the plugin's record.";
    host.core.InitPlugins();
    EXPECT_TRUE(sawWorkerAtOpen) << "The worker's IOCTL must be under way before the first Open returns.";
    host.core.CleanupPlugins();
    host.core.UnloadPlugins();
    zotest::ClearHookedCalls();
}

TEST(Loader, ReadRequestsSentWhileTheTableChangesSeeAConsistentTable)
{
    LoaderCore host;
    // Loaded first and unloaded last, its worker walks the table with read requests
    // while the loader adds every other plugin and until unloading has removed them.
    zotest::InstallHooked(host.plugins, "qDVRpiWalker.so", {{"id", "1"}, {"wantsWorker", "1"}, {"readRequests", "1"}});
    for (int i = 0; i < 40; ++i)
        InstallProbe(host.plugins, "p" + std::to_string(100 + i) + ".so",
                     {{"id", std::to_string(100 + i)}, {"mask5", "1"}});
    ASSERT_TRUE(host.core.LoadPlugins());
    EXPECT_EQ(CCoreTestPeer(host.core).m_plugins.Size(), 41u);
    host.core.CleanupPlugins();
    ASSERT_EQ(host.TableNames().back(), "qDVRpiWalker.so");
    host.core.UnloadPlugins();
    EXPECT_TRUE(CCoreTestPeer(host.core).m_plugins.Empty());
}

}  // namespace
