// The crash report, the crash records, the quarantine and the start's deadline,
// with the service binary as a process and plugins that really crash. Each test
// has its own HOME and its own copy of the binary; core dumps are turned off.
// test-labels: e2e
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_support.h"
#include "zodvr/plugin.h"

using namespace zotest;

namespace {

// Under a sanitizer its runtime takes the fatal signals, and the crash report
// stands back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitizer = true;
#else
const bool kSanitizer = false;
#endif

// RunClean waits for this prompt before it closes stdin, so a stop is asked for only once the
// service has come up.
const char kPressKey[] = "\npress any key to stop the core\n\n";
// Below 128, so a deadline exit cannot be mistaken for a death by signal, which the tests expect
// as 128 plus the signal's number.
const int kGivenUp = 70;  // EX_SOFTWARE: a deadline passed

// Builds a private installation per test: a home, a binary directory with its plugin directories,
// and a healthy probe beside the crashing plugin. The tests start this copy through RunToCrash or
// RunClean and then read what it left on disk.
class CrashTest : public ::testing::Test {
protected:
    // Both initializers use m_dir, which works because m_dir is declared before them and members
    // are initialized in the order of declaration.
    CrashTest() : m_home(m_dir / "home"), m_bin(m_dir / "bin")
    {
        MakeDir(m_home);
        MakeDir(m_bin);
        MakeDir(m_bin + "/plugins");
        MakeDir(m_bin + "/protected-plugins");
        CopyFile(ServerPath(), m_bin + "/zodvrserver");
        chmod((m_bin + "/zodvrserver").c_str(), 0755);
        m_probe = InstallProbe(m_bin + "/plugins", "probe.so", {{"id", "0x4242"}});
    }

    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running. The constructor has already run by
        // then, so the files are laid out even for a skipped test.
        if (kSanitizer)
            GTEST_SKIP() << "The sanitizer's runtime handles the fatal signals in this build.";
    }

    std::string InstallCrashy(const ProbeConfig& config)
    {
        // The installed name is the same for any config, because the expected messages and records
        // name crashy.so. Installing again with another config changes how the next start crashes.
        return InstallProbe(m_bin + "/plugins", "crashy.so", config, "crashy");
    }

    // The service in the foreground, without core dumps, with the given switches.
    std::unique_ptr<Process> Start(const std::vector<std::string>& args)
    {
        // The shell sets the core limit, which the service inherits. The first word after the
        // script becomes $0 and the rest become $@, so Start({"--quarantine=3"}) runs "zodvrserver
        // -d --quarantine=3". The exec replaces the shell, so the status seen by Wait is the
        // service's own and not the shell's.
        std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -c 0 && exec \"$0\" \"$@\"",
                                         m_bin + "/zodvrserver", "-d"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::unique_ptr<Process>(new Process(argv, {"HOME=" + m_home}));
    }

    // Starts, waits for the service to die, returns its status.
    int RunToCrash(const std::vector<std::string>& args, std::string* output = nullptr)
    {
        auto p = Start(args);
        // The limit has to stay well above the 11 s start deadline that one test waits out.
        const int status = p->Wait(std::chrono::seconds(60));
        if (output)
            *output = p->Output();
        return status;
    }

    // Starts and stops at once, cleanly; returns the output.
    std::string RunClean(const std::vector<std::string>& args)
    {
        auto p = Start(args);
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void.
        // After a failure the code still goes on to close stdin and wait for the process.
        EXPECT_TRUE(WaitUntil([&] { return Contains(p->Output(), kPressKey); }))
            << "The service must start; output:\n" << p->Output();
        // End of input takes the place of the key press, so the service stops by itself. Status 0
        // below is what tells this stop from a crash.
        p->CloseStdin();
        EXPECT_EQ(p->Wait(), 0) << "output:\n" << p->Output();
        return p->Output();
    }

    std::vector<std::string> Records() const
    {
        std::vector<std::string> records;
        // The directory may not exist before a first crash; that counts as no records, not as an
        // error.
        if (!FileExists(m_bin + "/crashes"))
            return records;
        for (const std::string& name : Listing(m_bin + "/crashes"))
            records.push_back(m_bin + "/crashes/" + name);
        return records;
    }

    // Must stay the first member: m_home and m_bin are built from it.
    TempDir m_dir;
    std::string m_home;
    std::string m_bin;
    // Path of the probe's library. The quarantine test empties its log, at this path plus ".log",
    // to see which calls one start made.
    std::string m_probe;
};

// Runs one crash per row and compares the report line with the record written for it. The rows
// vary the thread and the place of the fault.
TEST_F(CrashTest, TheLineNamesTheSignalTheThreadAndThePluginAndTheServiceDiesOfTheSignal)
{
    // The blame differs with where the fault lies. In the "Write" row the plugin's own code faults
    // and is named directly. In the "libc" and "abort" rows the faulting instruction is outside
    // the plugin, so the expected blame rests on the innermost plugin frame on the stack.
    struct Case {
        const char* crash;
        int sig;
        const char* thread;  // what the line says of the thread
        const char* blame;   // and of the plugin
        const char* role;    // the record's role
    } cases[] = {
        {"Write", SIGSEGV, " on the dispatch thread, in Write of crashy.so;",
         "; blamed on plugin crashy.so: its code holds the faulting instruction", "the dispatch thread"},
        {"libc", SIGSEGV, " on the dispatch thread, in Write of crashy.so;",
         "; blamed on plugin crashy.so: its code is the innermost plugin frame on the stack", "the dispatch thread"},
        {"abort", SIGABRT, " on the dispatch thread, in Write of crashy.so;",
         "; blamed on plugin crashy.so: its code is the innermost plugin frame on the stack", "the dispatch thread"},
        {"worker", SIGSEGV, " on the worker thread of plugin crashy.so;",
         "; blamed on plugin crashy.so: its code holds the faulting instruction", "the worker thread of plugin crashy.so"},
        {"Open", SIGSEGV, " on the main thread, in Open of crashy.so;",
         "; blamed on plugin crashy.so: its code holds the faulting instruction", "the main thread"},
        {"thread", SIGSEGV, " on a thread plugin crashy.so started itself;",
         "; blamed on plugin crashy.so: its code holds the faulting instruction",
         "a thread plugin crashy.so started itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crash);
        const std::string so = InstallCrashy({{"crash", c.crash}});
        std::string output;
        // On Linux SIGSEGV is 11 and SIGABRT is 6, so the rows expect 139 or 134.
        EXPECT_EQ(RunToCrash({}, &output), 128 + c.sig) << "The service must die of the signal; output:\n" << output;
        const std::string head = "Crash: signal " + std::to_string(c.sig) + " (" + (c.sig == SIGSEGV ? "SIGSEGV" : "SIGABRT") + ")";
        EXPECT_TRUE(Contains(output, head)) << output;
        // Only a fault has an address; an abort is raised by the process itself.
        if (c.sig == SIGSEGV) {
            EXPECT_TRUE(Contains(output, head + " at address 0x")) << "A fault names its address; output:\n" << output;
        }
        EXPECT_TRUE(Contains(output, c.thread)) << output;
        EXPECT_TRUE(Contains(output, c.blame)) << output;
        const std::vector<std::string> records = Records();
        // An ASSERT, since records[0] is used right below.
        ASSERT_EQ(records.size(), 1u) << "One crash, one record.";
        EXPECT_TRUE(Contains(output, "; crash record " + records[0] + "\n")) << output;
        struct stat st;
        // The expected size and time come from the installed file itself. The record needs them to
        // tell this file from a later one of the same name.
        ASSERT_EQ(stat(so.c_str(), &st), 0);
        const std::string record = ReadFile(records[0]);
        // The first and last items are made std::string by hand: a braced list in a range-for
        // needs one common type, and two character pointers cannot be added.
        for (const std::string& line :
             {std::string("plugin=crashy.so"), "path=" + so, "size=" + std::to_string(st.st_size),
              "mtime=" + std::to_string(st.st_mtime), "signal=" + std::to_string(c.sig),
              std::string("role=") + c.role}) {
            EXPECT_TRUE(HasLine(record, line)) << "The record must hold \"" << line << "\":\n" << record;
        }
        // Without this the next row would find two records, its own and this one.
        remove(records[0].c_str());
    }
}

TEST_F(CrashTest, AChildThatAPluginForkedDiesOfItsCrashWithoutAReportOfTheService)
{
    // The plugin forks and the crash happens in the child, which may have inherited the service's
    // signal handling but must not report in its name.
    const std::string so = InstallCrashy({{"crash", "child"}});
    // With a threshold of one, a single record charged to the plugin would be enough to quarantine
    // it.
    const std::string output = RunClean({"--quarantine=1"});
    // The plugin's side file holds how the child ended; signal 11 is SIGSEGV.
    EXPECT_EQ(ReadFile(so + ".child"), "signal=11\n") << "The child must die of its signal.";
    EXPECT_FALSE(Contains(output, "Crash:")) << "The service did not crash; output:\n" << output;
    EXPECT_TRUE(Records().empty());
}

TEST_F(CrashTest, APluginThatKeepsCrashingIsQuarantinedUntilForgivenOrReplaced)
{
    const std::string so = InstallCrashy({{"crash", "Open"}});
    // The starts find 0, 1 and 2 records, all below the threshold of 3, so the plugin is loaded
    // and crashes each time. The next start finds 3.
    for (int i = 0; i < 3; ++i) {
        std::string output;
        ASSERT_EQ(RunToCrash({"--quarantine=3"}, &output), 128 + SIGSEGV) << "Start " << i << ":\n" << output;
    }
    ASSERT_EQ(Records().size(), 3u);

    // Quarantined: the others start and get their events, the report lists it as not
    // loaded, and a clean stop keeps its records.
    for (int i = 0; i < 2; ++i) {
        // Emptied in both rounds, so the IOCTL calls checked below come from this start and not an
        // earlier one.
        WriteFile(m_probe + ".log", "");
        const std::string output = RunClean({"--quarantine=3"});
        // Records()[0] is read after the service has stopped, so the expected text itself depends
        // on the records having been kept.
        EXPECT_TRUE(Contains(output, "plugin crashy.so quarantined, not loaded: blamed by 3 crash records since the "
                                     "last clean stop; \"zodvrserver --forgive=crashy.so\" or a new file of it loads "
                                     "it again. Its records: " + Records()[0]))
            << output;
        EXPECT_FALSE(ProbeCalls(m_probe, "IOCTL").empty()) << "The other plugins must get their events.";
        const std::string report = ReadFile(m_bin + "/plugins.xml");
        EXPECT_TRUE(Contains(report, "<Module ID=\"1\" Name=\"crashy.so\" Version=\"not loaded\" />")) << report;
        EXPECT_TRUE(Contains(report, "<Plugin ID=\"1\" Filename=\"crashy.so\" Opened=\"1\" OpenCode=\"79\" />"))
            << report;
        EXPECT_EQ(Records().size(), 3u) << "A clean stop must keep the records of a quarantined plugin.";
    }

    // Forgiven: loaded again, it crashes again.
    Process forgive({m_bin + "/zodvrserver", "--forgive=crashy.so"}, {"HOME=" + m_home});
    EXPECT_EQ(forgive.Wait(), 0);
    // One "Removed " line per record, for the three crashes above.
    EXPECT_EQ(Count(forgive.Output(), "Removed "), 3u) << forgive.Output();
    EXPECT_TRUE(Records().empty());
    // Forgiving starts the count at zero, so it takes three more crashes to reach the threshold
    // again.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(RunToCrash({"--quarantine=3"}), 128 + SIGSEGV);
    EXPECT_TRUE(Contains(RunClean({"--quarantine=3"}), "plugin crashy.so quarantined"));

    // Replaced by a file of another modification time: another plugin.
    struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Only the time changes, not the content. The records carry the old time, so they no longer
    // speak for this file.
    ASSERT_EQ(utimes(so.c_str(), times), 0);
    std::string output;
    // Dying of SIGSEGV again proves that the plugin was loaded; a quarantined one would have left
    // the service running.
    EXPECT_EQ(RunToCrash({"--quarantine=3"}, &output), 128 + SIGSEGV) << output;

    Process all({m_bin + "/zodvrserver", "--forgive-all"}, {"HOME=" + m_home});
    // No plugin is named here, and no record may remain, whichever of the two file times it was
    // written under.
    EXPECT_EQ(all.Wait(), 0);
    EXPECT_TRUE(Records().empty());
}

// Two crashes, a clean stop, then two more with a threshold of 3. Without the reset the last start
// would find 2 + 1 = 3 records, quarantine the plugin and not crash.
TEST_F(CrashTest, ACleanStopResetsTheCount)
{
    const std::string so = InstallCrashy({{"crash", "Open"}});
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(RunToCrash({"--quarantine=3"}), 128 + SIGSEGV);
    // Only the config file changes. The library keeps its size and time, so for the records it
    // stays the same plugin.
    WriteFile(so + ".conf", "crash=none\n");
    RunClean({"--quarantine=3"});
    EXPECT_TRUE(Records().empty()) << "A clean stop must remove the records of a plugin not quarantined.";
    WriteFile(so + ".conf", "crash=Open\n");
    ASSERT_EQ(RunToCrash({"--quarantine=3"}), 128 + SIGSEGV);
    std::string output;
    EXPECT_EQ(RunToCrash({"--quarantine=3"}, &output), 128 + SIGSEGV)
        << "Two crashes since the clean stop do not quarantine; output:\n" << output;
}

TEST_F(CrashTest, AStartHeldUpPastItsDeadlineNamesThePluginAndCountsAsItsCrash)
{
    // The plugin never returns from its constructor, so nothing but the deadline can end this
    // start.
    InstallCrashy({{"hang", "constructor"}});
    std::string output;
    // The warning is due after 10 s, so a deadline of 11 s lets both messages appear while keeping
    // the test short.
    EXPECT_EQ(RunToCrash({"--start-timeout=11", "--quarantine=1"}, &output), kGivenUp) << output;
    const size_t warned = output.find("Starting: plugin crashy.so has not returned from the constructor for 10 s");
    const size_t gaveUp = output.find(
        "Starting: plugin crashy.so has not returned from the constructor; giving up after 11 s and exiting at once");
    // Both positions are checked before they are compared: a missing second message would give
    // npos, the largest value, and pass the comparison.
    EXPECT_NE(warned, std::string::npos) << output;
    EXPECT_NE(gaveUp, std::string::npos) << output;
    EXPECT_LT(warned, gaveUp) << "The warning comes before the deadline; output:\n" << output;
    ASSERT_EQ(Records().size(), 1u);
    const std::string record = ReadFile(Records()[0]);
    // A missed deadline has no signal, so the record gives this cause instead.
    EXPECT_TRUE(HasLine(record, "cause=start deadline")) << record;
    EXPECT_TRUE(HasLine(record, "plugin=crashy.so")) << record;

    // One record meets the threshold of 1. The start completes because the hanging constructor is
    // not run this time.
    const std::string next = RunClean({"--start-timeout=11", "--quarantine=1"});
    EXPECT_TRUE(Contains(next, "plugin crashy.so quarantined, not loaded")) << next;
}

}  // namespace
