// The supervised mode as a process: the service manager's notifications on a real
// socket, the stop signals and the others, standard input left alone, and the log
// on standard error. Each test has its own HOME and its own copy of the binary.
// test-labels: unit, e2e
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/version.h"
#include "support/notify_socket.h"
#include "support/probe.h"
#include "support/test_support.h"

using namespace zotest;

namespace {

const std::string kStarted = std::string("Successfully started version ") + zo::GetVersion();
const int kFrameworkFailure = 255;  // the framework's status when initialisation fails
const int kStopGivenUp = 70;        // EX_SOFTWARE: the stop outlasted its deadline

using zotest::HasLine;
using zotest::LinesInOrder;

std::string Received(int sig) { return "Received signal " + std::to_string(sig) + ", Exiting..."; }
std::string NotActedOn(int sig) { return "Received signal " + std::to_string(sig) + " but did nothing with it."; }

class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() : m_home(m_dir / "home"), m_bin(m_dir / "bin"), m_notify(m_dir / "notify")
    {
        MakeDir(m_home);
        MakeDir(m_bin + "/plugins");
        MakeDir(m_bin + "/protected-plugins");
        CopyFile(ServerPath(), m_bin + "/zodvrserver");
        chmod((m_bin + "/zodvrserver").c_str(), 0755);
    }

    // Installs a probe plugin with an empty call log; returns its path.
    std::string InstallPlugin(const std::string& name, const ProbeConfig& config = {},
                              const std::string& library = "probe")
    {
        const std::string so = InstallProbe(m_bin + "/plugins", name, config, library);
        WriteFile(so + ".log", "");
        return so;
    }

    // Starts the supervised service with args, through launcher when not empty,
    // with NOTIFY_SOCKET naming the test's socket unless notify is false.
    std::unique_ptr<Process> Start(const std::vector<std::string>& args = {}, std::vector<std::string> launcher = {},
                                   std::vector<std::string> env = {})
    {
        launcher.push_back(m_bin + "/zodvrserver");
        launcher.push_back("--service");
        launcher.insert(launcher.end(), args.begin(), args.end());
        env.push_back("HOME=" + m_home);
        env.push_back(m_notify.Env());
        return std::unique_ptr<Process>(new Process(launcher, env));
    }

    // Starts the service and waits until it told the service manager it is ready.
    std::unique_ptr<Process> StartReady(const std::vector<std::string>& args = {},
                                        const std::vector<std::string>& launcher = {})
    {
        auto p = Start(args, launcher);
        EXPECT_GE(m_notify.WaitFor("READY=1", p->pid()), 0)
            << "The service must tell the service manager that it is ready; output:\n" << p->Output();
        return p;
    }

    // Waits until the service logged line.
    static bool WaitForLine(Process& p, const std::string& line)
    {
        return WaitUntil([&] { return HasLine(p.Output(), line); });
    }

    static bool StillRunning(Process& p) { return p.Wait(std::chrono::milliseconds(0)) == -1; }

    // Sends sig, which the service only reports, and waits for its report (after the
    // priority prefix): a point by which the service has taken everything before.
    static void ExpectReported(Process& p, int sig, const std::string& prefix = "")
    {
        ASSERT_EQ(kill(p.pid(), sig), 0);
        EXPECT_TRUE(WaitForLine(p, prefix + NotActedOn(sig)))
            << "The service must log \"" << NotActedOn(sig) << "\"; output:\n" << p.Output();
        EXPECT_TRUE(StillRunning(p)) << "The service must serve on after " << strsignal(sig) << ".";
    }

    int CountState(const std::string& state)
    {
        int n = 0;
        for (const auto& m : m_notify.Messages())
            n += HasState(m, state);
        return n;
    }

    TempDir m_dir;
    std::string m_home;
    std::string m_bin;
    NotifySocket m_notify;
};

// The environment of a service that cannot install libdaemon's signal pipe: it
// takes the stop signals synchronously instead.
std::vector<std::string> NoSignalPipe()
{
    const std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    return {"LD_PRELOAD=" + PluginPath("no_signal_pipe"),
            "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
}

TEST_F(ServiceTest, EachStopSignalRunsTheStopSequenceAndTellsTheServiceManager)
{
    struct Case {
        int sig;
        bool pipe;  // libdaemon's signal pipe could be set up
    } cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGQUIT, true}, {SIGINT, false}, {SIGTERM, false}, {SIGQUIT, false}};
    for (const auto& c : cases) {
        const int sig = c.sig;
        SCOPED_TRACE(std::string(strsignal(sig)) + (c.pipe ? "" : " without the signal pipe"));
        const std::string so = InstallPlugin("probe.so");
        const size_t before = m_notify.Messages().size();
        // Standard input stays a pipe that nobody writes to.
        auto p = Start({}, {}, c.pipe ? std::vector<std::string>{} : NoSignalPipe());
        ASSERT_GE(m_notify.WaitFor("READY=1", p->pid()), 0) << p->Output();
        EXPECT_EQ(p->Output().find("Could not register signal handlers") == std::string::npos, c.pipe)
            << "Only a failure to set up the pipe is worth an error; output:\n" << p->Output();
        const auto ready = m_notify.Messages().back();
        EXPECT_EQ(ready.text, "READY=1\nSTATUS=1 plugin loaded") << "Ready once the core started, with its plugins.";
        EXPECT_EQ(ProbeCalls(so, "Open").size(), 1u) << "The core must have opened the plugin before it is ready.";
        EXPECT_EQ(m_notify.Messages().size(), before + 1) << "Nothing but the readiness may be sent at the start.";

        ASSERT_EQ(kill(p->pid(), sig), 0);
        EXPECT_EQ(p->Wait(), 0) << "The service must end with status 0 after its stop; output:\n" << p->Output();
        EXPECT_TRUE(LinesInOrder(p->Output(), {kStarted, Received(sig), "Done"}))
            << "The stop sequence must be logged to standard error, one line per record; output:\n" << p->Output();
        EXPECT_EQ(ProbeCalls(so, "Close").size(), 1u) << "The stop must close the plugin.";
        EXPECT_EQ(ProbeCalls(so, "Unload").size(), 1u) << "The stop must unload the plugin.";
        const auto& all = m_notify.Messages();
        ASSERT_EQ(all.size(), before + 2) << "The stop must be announced once.";
        EXPECT_EQ(all.back().text, "STOPPING=1\nSTATUS=Stopping");
        EXPECT_EQ(all.back().pid, p->pid()) << "The service's main process must send its notifications.";
    }
}

TEST_F(ServiceTest, StatusCountsLoadedAndFailedPlugins)
{
    InstallPlugin("one.so");
    InstallPlugin("two.so", {{"id", "2"}});
    WriteFile(m_bin + "/plugins/broken.so", "not a library");
    auto p = StartReady();
    EXPECT_EQ(m_notify.Messages().back().text, "READY=1\nSTATUS=2 plugins loaded, 1 failed to load");
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
}

TEST_F(ServiceTest, StatusCountsQuarantinedPlugins)
{
    InstallPlugin("one.so");
    WriteFile(m_bin + "/plugins/broken.so", "not a library");
    const std::string crashy = InstallPlugin("crashy.so", {}, "crashy");
    // A record as the crash handler writes it, of the file as it is.
    struct stat st;
    ASSERT_EQ(stat(crashy.c_str(), &st), 0);
    MakeDir(m_bin + "/crashes");
    WriteFile(m_bin + "/crashes/1700000000-1.crash",
              "plugin=crashy.so\npath=" + crashy + "\nsize=" + std::to_string(st.st_size) + "\nmtime=" +
                  std::to_string(st.st_mtime) + "\ntime=1700000000\nsignal=11\ncause=SIGSEGV\nrole=the main thread\n");
    auto p = StartReady({"--quarantine=1"});
    EXPECT_EQ(m_notify.Messages().back().text, "READY=1\nSTATUS=1 plugin loaded, 1 failed to load, 1 quarantined");
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
    EXPECT_TRUE(FileExists(m_bin + "/crashes/1700000000-1.crash")) << "A clean stop keeps a quarantined plugin's records.";
}

// The daemon's other signals are reported and change nothing.
TEST_F(ServiceTest, OtherSignalsAreReportedAndTheServiceServesOn)
{
    const std::string so = InstallPlugin("probe.so");
    auto p = StartReady();
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(strsignal(sig));
        ExpectReported(*p, sig);
    }
    EXPECT_EQ(CountState("STOPPING=1"), 0) << "No stop may begin.";
    EXPECT_TRUE(ProbeCalls(so, "Close").empty()) << "No plugin may be closed.";
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
}

// Started by a service manager, standard input is /dev/null or nothing at all.
TEST_F(ServiceTest, StandardInputNeitherStopsNorHoldsTheService)
{
    struct Case {
        const char* name;
        std::vector<std::string> launcher;
        bool closeStdin;  // the test closes its end of the pipe
    } cases[] = {
        {"a pipe never written to", {}, false},
        {"a pipe at its end", {}, true},
        {"/dev/null", {"sh", "-c", "exec \"$0\" \"$@\" </dev/null"}, false},
        {"no descriptor 0", {"sh", "-c", "exec \"$0\" \"$@\" 0<&-"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = StartReady({}, c.launcher);
        if (c.closeStdin)
            p->CloseStdin();
        ExpectReported(*p, SIGHUP);
        EXPECT_FALSE(HasLine(p->Output(), "Done")) << "Standard input must not stop the service.";
        ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
        EXPECT_EQ(p->Wait(), 0) << p->Output();
        EXPECT_TRUE(LinesInOrder(p->Output(), {kStarted, Received(SIGTERM), "Done"})) << p->Output();
        EXPECT_EQ(p->Output().find("press any key"), std::string::npos) << "No console text belongs in this mode.";
    }
}

TEST_F(ServiceTest, WithoutANotificationSocketItServesTheSame)
{
    const std::string so = InstallPlugin("probe.so");
    auto p = Start({}, {"env", "-u", "NOTIFY_SOCKET"});
    ASSERT_TRUE(WaitForLine(*p, kStarted)) << p->Output();
    ExpectReported(*p, SIGUSR1);
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
    EXPECT_TRUE(LinesInOrder(p->Output(), {kStarted, NotActedOn(SIGUSR1), Received(SIGTERM), "Done"}))
        << "Nothing to notify is no fault; output:\n" << p->Output();
    EXPECT_EQ(ProbeCalls(so, "Unload").size(), 1u);
    EXPECT_TRUE(m_notify.Messages().empty());
}

// The journal takes a leading "<N>" as the record's priority, but only on the
// stream it handed the service.
TEST_F(ServiceTest, LinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal)
{
    struct Case {
        const char* name;
        std::string journalStream;  // shell text for JOURNAL_STREAM
        std::string info, warning;  // the prefixes expected
    } cases[] = {
        {"the journal's stream", "$(stat -L -c %d:%i /proc/self/fd/2)", "<6>", "<4>"},
        {"another stream", "0:0", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = StartReady({}, {"sh", "-c", "JOURNAL_STREAM=" + c.journalStream + " exec \"$0\" \"$@\""});
        ExpectReported(*p, SIGHUP, c.warning);
        ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
        EXPECT_EQ(p->Wait(), 0) << p->Output();
        EXPECT_TRUE(LinesInOrder(p->Output(), {c.info + kStarted, c.warning + NotActedOn(SIGHUP),
                                               c.info + Received(SIGTERM), c.info + "Done"}))
            << p->Output();
    }
}

// The crash line too, at LOG_CRIT, written by the crash handler itself.
TEST_F(ServiceTest, TheCrashLineCarriesItsPriorityOnlyWhenStandardErrorIsTheJournal)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "The sanitizer's runtime handles the fatal signals in this build.";
#endif
    InstallPlugin("crashy.so", {{"crash", "Open"}}, "crashy");
    struct Case {
        const char* name;
        std::string journalStream;
        std::string prefix;
    } cases[] = {
        {"the journal's stream", "$(stat -L -c %d:%i /proc/self/fd/2)", "<2>"},
        {"another stream", "0:0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = Start({}, {"sh", "-c", "ulimit -c 0; JOURNAL_STREAM=" + c.journalStream + " exec \"$0\" \"$@\""});
        EXPECT_EQ(p->Wait(), 128 + SIGSEGV) << p->Output();
        const std::string head = c.prefix + "Crash: signal 11 (SIGSEGV) at address 0x";
        const std::vector<std::string> lines = Lines(p->Output());
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.compare(0, head.size(), head) == 0; }))
            << p->Output();
    }
}

TEST_F(ServiceTest, AStopHeldUpByAPluginCallEndsAtItsDeadline)
{
    const std::string so = InstallPlugin("stuck.so", {{"call", "Close"}}, "stuck");
    auto p = StartReady({"--stop-timeout=2"});
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->Wait(std::chrono::seconds(30)), kStopGivenUp)
        << "A stop held up past its deadline must end the service with status 70; output:\n" << p->Output();
    EXPECT_TRUE(HasLine(p->Output(),
                        "Stopping: plugin stuck.so has not returned from Close; giving up after 2 s and exiting at once"))
        << p->Output();
    EXPECT_EQ(CountState("STOPPING=1"), 1) << "The stop must have been announced.";
    EXPECT_FALSE(HasLine(p->Output(), "Done")) << "A stop given up is no normal end.";
    EXPECT_TRUE(ProbeCalls(so, "Unload").empty());
}

TEST_F(ServiceTest, ServiceAndForegroundSwitchesExcludeEachOther)
{
    auto p = Start({"-d"});
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), kFrameworkFailure);
    EXPECT_NE(p->Output().find("The switches --debug and --service exclude each other."), std::string::npos)
        << p->Output();
    EXPECT_EQ(p->Output().find("starting the core"), std::string::npos) << "No core may start.";
    EXPECT_TRUE(m_notify.Messages().empty());
}

}  // namespace
