// test-labels: unit, e2e
// zodvr-examine as a process, on real plugins and damaged files: what it says of
// one file (checks, dynamic loader, entry points, what Load reports and sends, a
// crash or a hang in Load), of a service directory compared with what the service
// itself writes to plugins.xml for it, its JSON read back by a real parser, and its
// exit status.
#include <elf.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/elf_image.h"
#include "support/json_query.h"
#include "support/plugin_report.h"
#include "support/probe.h"
#include "support/test_support.h"

namespace {

using zotest::Contains;
using zotest::FromJson;
using zotest::InstallProbe;

struct ToolRun {
    int status;
    std::string output;
};

// The sanitizer's options of the test run with those that leave a crash in the
// tool's child to the kernel, so that the tool sees the signal.
std::string LeaveCrashes(const char* variable)
{
    const char* const given = getenv(variable);
    return std::string(variable) + "=" + (given ? std::string(given) + ":" : "") + "handle_segv=0:handle_abort=0";
}

// The tool's run with these arguments, in cwd when given.
ToolRun Examine(const std::vector<std::string>& args, bool quiet = false, const std::string& cwd = "")
{
    std::vector<std::string> argv = {"sh", "-c", quiet ? "exec \"$0\" \"$@\" 2>/dev/null" : "exec \"$0\" \"$@\"",
                                     ZO_EXAMINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    zotest::Process tool(argv, {LeaveCrashes("ASAN_OPTIONS"), LeaveCrashes("TSAN_OPTIONS")}, cwd);
    tool.CloseStdin();
    const int status = tool.Wait();
    return {status, tool.Output()};
}

const char* const kWrongClass = sizeof(void*) == 8 ? "not a 64-bit library" : "not a 32-bit library";

TEST(Examine, SaysOfEachFileWhatTheServiceWouldMakeOfIt)
{
    zotest::TempDir dir;
    zotest::WriteFile(dir / "text.so", std::string(200, 'x'));
    zotest::ElfImage wrongClass(zotest::PluginPath("loadonly"));
    wrongClass.Header().e_ident[EI_CLASS] = zotest::kOtherElfClass;
    wrongClass.Write(dir / "class.so");
    zotest::ElfImage(zotest::PluginPath("loadonly")).Truncated(3000).Write(dir / "cut.so");
    zotest::CopyFile(zotest::PluginPath("needsdep"), dir / "needsdep.so");
    const std::string refusing = InstallProbe(dir.path(), "refusing.so", {{"loadResult", "3"}, {"loadError", "5"}});
    const std::string coreId = InstallProbe(dir.path(), "coreid.so", {{"id", "0x80000000"}});
    struct Case {
        std::string file;
        int status;
        std::vector<std::string> shown;
        const char* outcome;
    } cases[] = {
        {zotest::PluginPath("loadonly"), 0,
         {"checks: passed\n", "dynamic loader: loaded\n", "entry points: Load\n",
          "missing: Unload Open Close Read Write Seek IOCTL\n", "Load: returned 0, error 0\n", "id: 0x00004C4F\n",
          "  mask 0 (route bit 0x0001 ROUTE_0): 0x00000000\n", "  mask 6 (route bit 0x0040 ROUTE_6): 0xFFFFFFFF\n",
          "  mask 8 (route bit 0x0400 ROUTE_8): 0x00000000\n", "wantsWorker: yes\nsupportsRead: yes\nsupportsWrite: yes\n",
          "events sent during Load: 0\n", "verdict: the service would load it\n"},
         "accepted"},
        {zotest::PluginPath("noload"), 1,
         {"entry points: Unload Open\n", "verdict: no-load: it exports no Load\n"}, "no-load"},
        {dir / "needsdep.so", 1,
         {"checks: passed\n",
          "dynamic loader: refused: libzodep.so.1: cannot open shared object file: No such file or directory\n",
          "verdict: not-loaded: libzodep.so.1: cannot open shared object file"},
         "not-loaded"},
        {dir / "text.so", 1,
         {"checks: not an ELF file\n", "dynamic loader: refused: " + dir / "text.so" + ": invalid ELF header\n",
          "verdict: not-loaded: not an ELF file\n"},
         "not-loaded"},
        {dir / "class.so", 1,
         {std::string("checks: ") + kWrongClass + "\n", "dynamic loader: refused: " + dir / "class.so" + ": wrong ELF class",
          std::string("verdict: not-loaded: ") + kWrongClass + "\n"},
         "not-loaded"},
        {dir / "cut.so", 1, {"checks: segment past the end of the file\n"}, "not-loaded"},
        {refusing, 1, {"Load: returned 3, error 5\n", "verdict: load-failed: load returned 3 error 5\n"}, "load-failed"},
        {coreId, 1, {"id: 0x80000000\n", "verdict: duplicate-id: ID 0x80000000 already loaded\n"}, "duplicate-id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ToolRun text = Examine({c.file});
        EXPECT_EQ(text.status, c.status) << text.output;
        for (const std::string& part : c.shown)
            EXPECT_TRUE(Contains(text.output, part)) << "Missing: " << part << "\nin:\n" << text.output;
        const ToolRun json = Examine({"--json", c.file}, true);
        EXPECT_EQ(json.status, c.status);
        EXPECT_EQ(FromJson(json.output, "d['outcome'], d['file']"),
                  std::string(c.outcome) + " " + c.file);
    }
}

TEST(Examine, ShowsTheRecordsLoadFilledAndTheEventsItSent)
{
    zotest::TempDir dir;
    const std::string so = InstallProbe(dir.path(), "sender.so",
                                        {{"id", "0x1234"}, {"mask2", "0x00ABCDEF"}, {"mask8", "0xFFFFFFFF"},
                                         {"supportsWrite", "1"}, {"send", "Load"}, {"sendCount", "2"},
                                         {"sendFlags", "0x0140"}, {"sendType", "0x01000002"}, {"sendPayload", "12"}});
    const ToolRun text = Examine({so});
    EXPECT_EQ(text.status, 0) << text.output;
    for (const std::string part :
         {"id: 0x00001234\n", "  mask 2 (route bit 0x0004 ROUTE_2): 0x00ABCDEF\n",
          "  mask 8 (route bit 0x0400 ROUTE_8): 0xFFFFFFFF\n", "wantsWorker: no\nsupportsRead: no\nsupportsWrite: yes\n",
          "events sent during Load: 2\n",
          "  source=0x00001234 flags=ROUTE_6|BROADCAST type=0x01000002 size=12 hex 00 00 00 00 00 00 00 00 08 09 0a 0b\n",
          "  source=0x00001234 flags=ROUTE_6|BROADCAST type=0x01000002 size=12 hex 00 00 00 00 01 00 00 00 08 09 0a 0b\n"})
        EXPECT_TRUE(Contains(text.output, part)) << "Missing: " << part << "\nin:\n" << text.output;

    const ToolRun json = Examine({"--json", so}, true);
    EXPECT_EQ(FromJson(json.output,
                       "d['load']['id'], d['load']['routeMasks'][8], d['load']['supportsWrite'], d['eventsSent'], "
                       "[(e['flags'], e['flagNames'], e['payloadSize'], e['head']) for e in d['events']]"),
              "4660 {'mask': 8, 'routeBit': 1024, 'value': 4294967295} True 2 "
              "[(320, 'ROUTE_6|BROADCAST', 12, '000000000000000008090a0b'), "
              "(320, 'ROUTE_6|BROADCAST', 12, '000000000100000008090a0b')]");
}

TEST(Examine, ACrashOrAHangInLoadIsReportedWithWhatLoadSentBefore)
{
    zotest::TempDir dir;
    struct Case {
        const char* end;
        std::vector<std::string> args;
        std::string shown;
        const char* outcome;
        const char* child;  // the JSON's account of the child
    } cases[] = {
        {"segv", {}, "Load: did not return: killed by signal 11 (SIGSEGV)\n", "crashed", "signalled 11 SIGSEGV"},
        {"abort", {}, "Load: did not return: killed by signal 6 (SIGABRT)\n", "crashed", "signalled 6 SIGABRT"},
        {"hang", {"--timeout=0.5"}, "Load: did not return: still running after 500 ms, killed\n", "hung",
         "timed-out - -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        const std::string so = InstallProbe(dir.path(), std::string(c.end) + ".so", {{"end", c.end}}, "loadcrash");
        std::vector<std::string> args = c.args;
        args.push_back(so);
        const ToolRun text = Examine(args);
        EXPECT_EQ(text.status, 1) << text.output;
        EXPECT_TRUE(Contains(text.output, c.shown)) << text.output;
        EXPECT_TRUE(Contains(text.output, "events sent during Load: 1\n  source=0x0000C7A5 flags=ROUTE_6 "
                                          "type=0x01000002 size=" +
                                              std::to_string(13 + strlen(c.end)) + " \"Load ends by " + c.end + "\"\n"))
            << "What Load sent before it ended must be shown; output:\n" << text.output;
        args.insert(args.begin(), "--json");
        const ToolRun json = Examine(args, true);
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(FromJson(json.output, "d['outcome'], d['child']['end'], d['child'].get('signal', '-'), "
                                        "d['child'].get('signalName', '-')"),
                  std::string(c.outcome) + " " + c.child);
    }
}

TEST(Examine, TheCommandLineIsCheckedAndHelpIsGiven)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* shown;
    } cases[] = {
        {{"--help"}, 0, "Usage: zodvr-examine"},
        {{"-h"}, 0, "--json"},
        {{}, 2, "no file or directory given"},
        {{"--bogus", "x.so"}, 2, "unknown option --bogus"},
        {{"--timeout=soon", "x.so"}, 2, "not a number of seconds"},
        {{"a.so", "b.so"}, 2, "one file or directory only"},
        {{"--user=no-such-account", "x.so"}, 2, "no such user: no-such-account"},
        {{"--user=", "x.so"}, 2, "no such user: \n"},
        {{"--strict", "--user=root", "x.so"}, 2, "one account only: --strict and --user=root"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Examine(c.args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_TRUE(Contains(run.output, c.shown)) << run.output;
    }
}

TEST(Examine, ADirectoryIsJudgedAsTheServiceJudgesIt)
{
    zotest::TempDir dir;
    const std::string exe = dir / "zodvrserver";
    zotest::CopyFile(zotest::ServerPath(), exe);
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    const std::string plugins = dir / "plugins", protectedPlugins = dir / "protected-plugins";
    zotest::MakeDir(plugins);
    zotest::MakeDir(protectedPlugins);
    InstallProbe(plugins, "qDVRpiB.so", {{"id", "0x11"}});
    InstallProbe(plugins, "libz.so", {{"id", "0x11"}});
    InstallProbe(plugins, "core.so", {{"id", "0x80000000"}});
    InstallProbe(plugins, "refusing.so", {{"id", "0x33"}, {"loadResult", "1"}});
    InstallProbe(protectedPlugins, "first.so", {{"id", "0x60000"}});
    InstallProbe(protectedPlugins, "late.so", {{"id", "0x22"}});
    zotest::WriteFile(plugins + "/garbage.so", "not an ELF file");
    zotest::CopyFile(zotest::PluginPath("needsdep"), plugins + "/needsdep.so");
    zotest::CopyFile(zotest::PluginPath("noload"), protectedPlugins + "/noload.so");
    // Others could change it: the service refuses it when it runs as root, and so
    // does the tool then.
    const std::string shared = InstallProbe(protectedPlugins, "shared.so", {{"id", "0x44"}});
    ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
    const bool root = geteuid() == 0;

    const ToolRun json = Examine({"--json", dir.path()}, true);
    EXPECT_EQ(json.status, 1) << "Something would fail.";
    const std::string table = FromJson(json.output, "'\\n'.join('%d %s' % (t['id'] - (t['id'] >> 31 << 32), "
                                                    "t['file']) for t in d['table'])");
    const std::string notLoaded = FromJson(json.output, "'\\n'.join(d['notLoaded'])");

    zotest::Process server({exe, "-d"}, {"HOME=" + dir.path()}, dir.path());
    server.CloseStdin();
    ASSERT_EQ(server.Wait(), 0) << server.Output();
    const zotest::PluginReport report = zotest::ReadPluginReport(dir / "plugins.xml");
    std::string expectedTable, expectedNotLoaded;
    for (const std::string& line : report.table)
        expectedTable += (expectedTable.empty() ? "" : "\n") + line;
    for (const std::string& name : report.notLoaded)
        expectedNotLoaded += (expectedNotLoaded.empty() ? "" : "\n") + name;
    EXPECT_EQ(table, expectedTable) << "The table must be the one the service opened.";
    EXPECT_EQ(notLoaded, expectedNotLoaded) << "The failures must be the ones the service reported.";
    EXPECT_EQ(expectedTable, std::string("393216 first.so\n17 qDVRpiB.so\n34 late.so") + (root ? "" : "\n68 shared.so"))
        << "The fixture itself is wrong.";

    EXPECT_EQ(FromJson(json.output, "' '.join('%s:%s' % (c['file'], c['outcome']) for c in d['loadOrder'])"),
              std::string("qDVRpiB.so:accepted core.so:duplicate-id garbage.so:not-loaded libz.so:duplicate-id "
                          "needsdep.so:not-loaded refusing.so:load-failed first.so:accepted late.so:accepted "
                          "noload.so:no-load shared.so:") +
                  (root ? "untrusted" : "accepted"));
    EXPECT_EQ(FromJson(json.output, "d['coreId'], [(x['id'], x['claimedBy']) for x in d['duplicateIds']]"),
              "2147483648 [(17, ['qDVRpiB.so', 'libz.so']), (2147483648, ['the core', 'core.so'])]");

    const ToolRun text = Examine({dir.path()});
    EXPECT_EQ(text.status, 1);
    for (const std::string& part : std::vector<std::string>{
             "core: id 0x80000000\n", "  1. plugins/qDVRpiB.so: accepted, id 0x00000011\n",
          "  2. plugins/core.so: duplicate-id: ID 0x80000000 already loaded by the core\n",
          "  4. plugins/libz.so: duplicate-id: ID 0x00000011 already loaded by plugins/qDVRpiB.so\n",
          "  6. plugins/refusing.so: load-failed: load returned 1 error 0\n",
          "  9. protected-plugins/noload.so: no-load: it exports no Load\n",
          "table (opening order):\n  0x00060000 first.so\n  0x00000011 qDVRpiB.so\n  0x00000022 late.so\n",
          std::string("not loaded (in plugins.xml):\n  garbage.so\n  needsdep.so\n") + (root ? "  shared.so\n" : ""),
          "duplicate ids:\n  0x00000011: plugins/qDVRpiB.so plugins/libz.so\n  0x80000000: the core plugins/core.so\n"})
        EXPECT_TRUE(Contains(text.output, part)) << "Missing: " << part << "\nin:\n" << text.output;
}

TEST(Examine, ADirectoryWhoseEveryPluginLoadsEndsWithStatusZero)
{
    zotest::TempDir dir;
    zotest::MakeDir(dir / "plugins");
    InstallProbe(dir / "plugins", "a.so", {{"id", "1"}});
    InstallProbe(dir / "plugins", "b.so", {{"id", "2"}});
    for (const std::vector<std::string>& args : {std::vector<std::string>{dir.path()}, {"--json", dir.path()}}) {
        const ToolRun run = Examine(args, true);
        EXPECT_EQ(run.status, 0) << run.output;
    }
}

TEST(Examine, AFolderIsAServiceDirectoryWhenItHoldsAPluginFolder)
{
    struct Case {
        const char* what;
        std::vector<std::string> folders, files;  // made in the folder
        int status;
        const char* shown;
    } cases[] = {
        {"an empty folder", {}, {}, 1,
         "is not a service directory: it holds neither plugins/ nor protected-plugins/\n"},
        {"a folder of plugins itself", {}, {"a.so"}, 1, "is not a service directory"},
        {"plugins/ a file", {}, {"plugins"}, 1, "is not a service directory"},
        {"an empty plugins/", {"plugins"}, {}, 0, "load order:\n  none\n"},
        {"an empty protected-plugins/ alone", {"protected-plugins"}, {}, 0, "load order:\n  none\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zotest::TempDir dir;
        for (const std::string& folder : c.folders)
            zotest::MakeDir(dir / folder);
        for (const std::string& file : c.files)
            zotest::CopyFile(zotest::PluginPath("loadonly"), dir / file);
        for (const std::vector<std::string>& args : {std::vector<std::string>{dir.path()}, {"--json", dir.path()}}) {
            const ToolRun run = Examine(args);
            EXPECT_EQ(run.status, c.status) << run.output;
            if (args.size() == 1) {
                EXPECT_TRUE(Contains(run.output, c.shown)) << run.output;
            }
        }
    }
}

TEST(Examine, AFileNamedWithoutAFolderIsTheOneInTheWorkingDirectory)
{
    zotest::TempDir dir;
    InstallProbe(dir.path(), "hello.so", {{"id", "0x1234"}});
    // Named like a library of the system, which the dynamic loader would find first
    // if the name reached it bare.
    InstallProbe(dir.path(), "libz.so.1", {{"id", "0x4242"}});
    struct Case {
        const char* file;
        const char* id;
    } cases[] = {{"hello.so", "id: 0x00001234\n"}, {"libz.so.1", "id: 0x00004242\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ToolRun run = Examine({c.file}, false, dir.path());
        EXPECT_EQ(run.status, 0) << run.output;
        for (const std::string& part : {std::string("file: ") + c.file + "\n", std::string("checks: passed\n"),
                                       std::string("dynamic loader: loaded\n"), std::string(c.id),
                                       std::string("verdict: the service would load it\n")})
            EXPECT_TRUE(Contains(run.output, part)) << "Missing: " << part << "\nin:\n" << run.output;
    }
}

TEST(Examine, APluginBlamedByEnoughCrashRecordsIsShownAsQuarantinedWithThem)
{
    zotest::TempDir dir;
    zotest::MakeDir(dir / "plugins");
    InstallProbe(dir / "plugins", "a.so", {{"id", "1"}});
    const std::string crashy = InstallProbe(dir / "plugins", "crashy.so", {{"crash", "Open"}}, "crashy");
    // Records as the service's crash handler writes them, of the file as it is.
    struct stat st;
    ASSERT_EQ(stat(crashy.c_str(), &st), 0);
    zotest::MakeDir(dir / "crashes");
    std::vector<std::string> records;
    for (int i = 0; i < 3; ++i) {
        records.push_back(dir / ("crashes/" + std::to_string(1700000000 + i) + "-1.crash"));
        zotest::WriteFile(records.back(), "plugin=crashy.so\npath=" + crashy + "\nsize=" + std::to_string(st.st_size) +
                                              "\nmtime=" + std::to_string(st.st_mtime) + "\ntime=" +
                                              std::to_string(1700000000 + i) +
                                              "\nsignal=11\ncause=SIGSEGV\nrole=the main thread\n");
    }

    const ToolRun text = Examine({dir.path()}, true);
    EXPECT_EQ(text.status, 1) << "A quarantined plugin is a failure.";
    EXPECT_TRUE(Contains(text.output, "  2. plugins/crashy.so: quarantined: blamed by 3 crash records since the last "
                                      "clean stop: " + records[0] +
                                      " (SIGSEGV on the main thread at 2023-11-14 22:13:20 UTC); " + records[1]))
        << text.output;
    EXPECT_TRUE(Contains(text.output, "not loaded (in plugins.xml):\n  crashy.so\n")) << text.output;
    const ToolRun json = Examine({"--json", dir.path()}, true);
    EXPECT_EQ(FromJson(json.output, "[(c['file'], c['outcome'], len(c.get('crashRecords', []))) for c in d['loadOrder']]"),
              "[('a.so', 'accepted', 0), ('crashy.so', 'quarantined', 3)]");

    // With a higher threshold the plugin is tried, and its records still shown.
    const ToolRun tried = Examine({"--quarantine=4", dir.path()}, true);
    EXPECT_TRUE(Contains(tried.output, "  2. plugins/crashy.so: accepted, id 0x0000C3A5\n"
                                       "     blamed by 3 crash records since the last clean stop\n"))
        << tried.output;
}

}  // namespace
