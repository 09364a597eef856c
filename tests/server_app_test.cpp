// The service binary as a process: its command line, the single-instance guard,
// the working directory it takes, both run modes, and the broken pipes and signals
// it survives. Each test has its own HOME (the instance lock lives there) and its
// own copy of the binary; daemon tests also have their own /run and /dev/log in a
// private mount namespace.
// test-labels: unit, e2e
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/version.h"
#include "support/adopted_children.h"
#include "support/private_mounts.h"
#include "support/probe.h"
#include "support/syslog_sink.h"
#include "support/test_support.h"
#include "zodvr/plugin.h"

using namespace zotest;

namespace {

// ThreadSanitizer holds a signal back until the thread it hit next passes through
// its runtime, so a signal sent to each thread in turn does not reliably reach
// libdaemon's handler there.
#if defined(__SANITIZE_THREAD__)
const bool kSignalsDeferred = true;
#else
const bool kSignalsDeferred = false;
#endif

const char kLocked[] = "zoServer is already running.  Stop zoServer first.";
const char kStarting[] = "starting the core...\n";
const char kPressKey[] = "\npress any key to stop the core\n\n";
const char kStopping[] = "\nstopping the core...\n\n";
const char kPidFile[] = "/run/zodvrserver.pid";
const int kFrameworkFailure = 255;  // the framework's status when initialisation fails
const int kStopGivenUp = 70;        // EX_SOFTWARE: the stop outlasted its deadline

std::string CwdOf(pid_t pid) { return RealPath("/proc/" + std::to_string(pid) + "/cwd"); }

using zotest::Contains;

// True when the parts appear in text in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& parts)
{
    size_t at = 0;
    for (const auto& p : parts) {
        at = text.find(p, at);
        if (at == std::string::npos)
            return false;
        at += p.size();
    }
    return true;
}

double SecondsSince(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class ServerTest : public ::testing::Test {
protected:
    ServerTest() : m_home(m_dir / "home"), m_bin(Stage("bin")) { MakeDir(m_home); }

    // A copy of the service in its own directory, with its plugin directories.
    std::string Stage(const std::string& name)
    {
        const std::string dir = m_dir / name;
        MakeDir(dir + "/plugins");
        MakeDir(dir + "/protected-plugins");
        CopyFile(ServerPath(), dir + "/zodvrserver");
        chmod((dir + "/zodvrserver").c_str(), 0755);
        return dir;
    }

    std::vector<std::string> Env(std::vector<std::string> more = {}) const
    {
        more.push_back("HOME=" + m_home);
        return more;
    }

    // Starts a foreground instance and waits until it waits for a key.
    std::unique_ptr<Process> StartForeground(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env, const std::string& cwd = "")
    {
        std::unique_ptr<Process> p(new Process(argv, env, cwd));
        EXPECT_TRUE(WaitUntil([&] { return Contains(p->Output(), kPressKey); }))
            << "The foreground service must start the core and wait for a key; output:\n" << p->Output();
        return p;
    }

    static bool StillRunning(Process& p) { return p.Wait(std::chrono::milliseconds(0)) == -1; }

    std::string LockFile() const { return m_home + "/zoServer"; }

    // Installs the stuck plugin, configured by config, as bin/plugins/stuck.so with
    // an empty call log; returns its path.
    std::string InstallStuck(const ProbeConfig& config)
    {
        const std::string so = InstallProbe(m_bin + "/plugins", "stuck.so", config, "stuck");
        WriteFile(so + ".log", "");
        return so;
    }

    // A HOME of its own for an instance that the lock in m_home does not keep out.
    std::string OtherHome()
    {
        const std::string home = m_dir / "other-home";
        MakeDir(home);
        return home;
    }

    // Stages the brokenpipe plugin; returns the file in which it notes what it saw.
    std::string StageBrokenPipe()
    {
        CopyFile(PluginPath("brokenpipe"), m_bin + "/plugins/brokenpipe.so");
        return m_bin + "/plugins/brokenpipe.so.log";
    }

    // Waits until the brokenpipe plugin saw both of its writes fail with EPIPE and
    // the program it started end of SIGPIPE.
    static void ExpectBrokenPipesSeen(const std::string& notes)
    {
        const std::vector<std::string> expected = {"Open errno=" + std::to_string(EPIPE) + "\n",
                                                   "Worker errno=" + std::to_string(EPIPE) + "\n",
                                                   "Program signal=" + std::to_string(SIGPIPE) + "\n"};
        std::string seen;
        EXPECT_TRUE(WaitUntil([&] {
            seen = FileExists(notes) ? ReadFile(notes) : "";
            return std::all_of(expected.begin(), expected.end(), [&](const std::string& e) { return Contains(seen, e); });
        })) << "Writes to a pipe without reader must fail with EPIPE on the main thread and on a plugin's thread, "
               "and a program a plugin starts must still end of SIGPIPE; the plugin saw:\n"
            << seen;
    }

    // The process the instance lock file names, or -1 when there is none.
    pid_t LockHolder() const
    {
        if (!FileExists(LockFile()))
            return -1;
        const std::string text = ReadFile(LockFile());
        return text.empty() ? -1 : atoi(text.c_str());
    }

    TempDir m_dir;
    std::string m_home;
    std::string m_bin;
};

TEST_F(ServerTest, ForegroundSwitchFormsStopTheCoreWhenStandardInputEnds)
{
    for (const char* sw : {"-d", "--debug", "-debug"}) {
        SCOPED_TRACE(sw);
        Process p({m_bin + "/zodvrserver", sw}, Env());
        p.CloseStdin();
        EXPECT_EQ(p.Wait(), 0) << "The foreground service must end with status 0 after standard input ended.";
        EXPECT_TRUE(InOrder(p.Output(), {kStarting, kPressKey, kStopping}))
            << "The three console texts must appear in order; output:\n" << p.Output();
    }
}

// What a plugin's own thread logs through the framework is shown while the service
// runs, not only when it stops.
const char kWorkerLogs[] = "worker of the wxlogger plugin is running";

TEST_F(ServerTest, ForegroundShowsWhatOtherThreadsLogWhileItRuns)
{
    CopyFile(PluginPath("wxlogger"), m_bin + "/plugins/wxlogger.so");
    auto p = StartForeground({m_bin + "/zodvrserver", "-d"}, Env());
    EXPECT_TRUE(WaitUntil([&] { return Contains(p->Output(), kWorkerLogs); }))
        << "The worker's message must appear while the service waits for a key; output:\n" << p->Output();
    EXPECT_TRUE(StillRunning(*p));
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), 0);
}

TEST_F(ServerTest, ForegroundWaitsForAKeyBeforeStopping)
{
    auto p = StartForeground({m_bin + "/zodvrserver", "-d"}, Env());
    EXPECT_TRUE(StillRunning(*p)) << "The service must keep running until a key arrives.";
    EXPECT_FALSE(Contains(p->Output(), kStopping)) << "The core must not stop before a key arrives.";
    p->WriteStdin("q\n");
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_TRUE(InOrder(p->Output(), {kStarting, kPressKey, kStopping})) << p->Output();
}

TEST_F(ServerTest, HelpAndUnknownSwitchesEndWithTheFrameworksFailureStatus)
{
    struct Case {
        const char* arg;
        const char* shown;
    } cases[] = {{"-h", "do not daemonize"},
                 {"--help", "-d, --debug"},
                 {"-x", "Unknown option 'x'"},
                 {"--stop-timeout=-1", "The stop timeout must be 0 or more seconds, not -1."},
                 {"--stop-timeout=soon", "'soon' is not a correct numeric value for option 'stop-timeout'"},
                 {"--gather=-1", "The value of --gather must be 0 or more, not -1."},
                 {"--gather=1ms", "'1ms' is not a correct numeric value for option 'gather'"},
                 {"--quarantine=-2", "The value of --quarantine must be 0 or more, not -2."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        Process p({m_bin + "/zodvrserver", c.arg}, Env());
        p.CloseStdin();
        EXPECT_EQ(p.Wait(), kFrameworkFailure) << "A command line that asks for help or is rejected must fail the start.";
        EXPECT_TRUE(Contains(p.Output(), c.shown)) << "The usage must be shown; output:\n" << p.Output();
        EXPECT_FALSE(Contains(p.Output(), kStarting)) << "No core may start.";
    }
}

// A version query answers whatever runs, and leaves no trace: no lock in HOME, no
// file beside the executable.
TEST_F(ServerTest, VersionIsPrintedWhateverRunsAndTouchesNothing)
{
    const std::string expected = std::string("zodvrserver ") + zo::GetVersion() + "\n";
    const std::vector<std::vector<std::string>> argvs = {{"--version"}, {"--version", "--service"}, {"-d", "--version"}};
    std::unique_ptr<Process> running;
    for (const char* phase : {"nothing running", "an instance running in the same directory with the same HOME"}) {
        SCOPED_TRACE(phase);
        const auto home = Listing(m_home);
        const auto bin = Listing(m_bin);
        const std::string lock = FileExists(LockFile()) ? ReadFile(LockFile()) : "";
        for (const auto& args : argvs) {
            SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
            std::vector<std::string> argv = {m_bin + "/zodvrserver"};
            argv.insert(argv.end(), args.begin(), args.end());
            Process p(argv, Env());
            p.CloseStdin();
            EXPECT_EQ(p.Wait(), 0) << "A version query must succeed; output:\n" << p.Output();
            EXPECT_EQ(p.Output(), expected) << "Only the version may be shown.";
            EXPECT_EQ(Listing(m_home), home) << "A version query must not touch HOME.";
            EXPECT_EQ(FileExists(LockFile()) ? ReadFile(LockFile()) : "", lock) << "The instance lock must stay as it was.";
            EXPECT_EQ(Listing(m_bin), bin) << "A version query must write nothing beside the executable.";
        }
        if (running)
            continue;
        running = StartForeground({m_bin + "/zodvrserver", "-d"}, Env());
        // Once its scheduler has written core.xml, the instance's files stay as they are.
        const std::vector<std::string> written = {"core.xml", "plugins", "plugins.xml", "protected-plugins",
                                                  "zodvrserver"};
        ASSERT_TRUE(WaitUntil([&] { return Listing(m_bin) == written; })) << "The instance must write its files.";
    }
    EXPECT_TRUE(StillRunning(*running)) << "The running instance must not be disturbed.";
    running->CloseStdin();
    EXPECT_EQ(running->Wait(), 0);
}

TEST_F(ServerTest, SecondInstanceIsRefusedWithoutACore)
{
    auto first = StartForeground({m_bin + "/zodvrserver", "-d"}, Env());
    const std::string other = Stage("other");
    const auto staged = Listing(other);

    Process second({other + "/zodvrserver", "-d"}, Env());
    second.CloseStdin();
    EXPECT_EQ(second.Wait(), kFrameworkFailure) << "A second instance must end with the framework's failure status.";
    EXPECT_TRUE(Contains(second.Output(), kLocked)) << "The refusal must be logged; output:\n" << second.Output();
    EXPECT_FALSE(Contains(second.Output(), kStarting)) << "A refused instance must not start a core.";
    EXPECT_EQ(Listing(other), staged) << "A refused instance must write nothing beside its executable.";
    EXPECT_TRUE(StillRunning(*first)) << "The running instance must not be disturbed.";

    first->CloseStdin();
    EXPECT_EQ(first->Wait(), 0);

    // The lock goes with the instance that held it.
    Process third({other + "/zodvrserver", "-d"}, Env());
    third.CloseStdin();
    EXPECT_EQ(third.Wait(), 0) << "Once the first instance ended another must start; output:\n" << third.Output();
}

// The instance lock lives in HOME; the executable's directory has a lock of its own.
TEST_F(ServerTest, InstanceInTheSameDirectoryIsRefusedWhateverItsHome)
{
    const std::vector<std::string> otherHome = {"HOME=" + OtherHome()};
    auto first = StartForeground({m_bin + "/zodvrserver", "-d"}, Env());
    // The first instance's files, once its scheduler has written core.xml.
    const std::vector<std::string> staged = {"core.xml", "plugins", "plugins.xml", "protected-plugins", "zodvrserver"};
    EXPECT_TRUE(WaitUntil([&] { return Listing(m_bin) == staged; })) << "The first instance must write its files.";

    Process second({m_bin + "/zodvrserver", "-d"}, otherHome);
    second.CloseStdin();
    EXPECT_EQ(second.Wait(), kFrameworkFailure) << "A second instance in the same directory must be refused.";
    EXPECT_TRUE(Contains(second.Output(), kLocked)) << "The refusal must be logged; output:\n" << second.Output();
    EXPECT_FALSE(Contains(second.Output(), kStarting)) << "A refused instance must not start a core.";
    EXPECT_EQ(Listing(m_bin), staged) << "A refused instance must write nothing beside its executable.";
    EXPECT_TRUE(StillRunning(*first)) << "The running instance must not be disturbed.";

    const std::string other = Stage("other");
    auto elsewhere = StartForeground({other + "/zodvrserver", "-d"}, otherHome);
    EXPECT_TRUE(StillRunning(*elsewhere)) << "An instance in another directory with another HOME must start.";
    elsewhere->CloseStdin();
    EXPECT_EQ(elsewhere->Wait(), 0);

    first->CloseStdin();
    EXPECT_EQ(first->Wait(), 0);
    // The directory's lock goes with the instance that held it.
    Process next({m_bin + "/zodvrserver", "-d"}, otherHome);
    next.CloseStdin();
    EXPECT_EQ(next.Wait(), 0) << "Once the first instance ended another must start there; output:\n" << next.Output();
}

// Whether every directory above path lets others pass, as a user of no group must.
bool PassableByOthers(std::string path)
{
    for (size_t slash; (slash = path.rfind('/')) != std::string::npos && slash > 0;) {
        path.resize(slash);
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
    }
    return true;
}

// As installed: the service's user writes only its home and the files the links in
// the executable's directory lead to, and cannot write that directory itself; its
// lock on the directory must still keep a second instance out.
TEST_F(ServerTest, ASystemUserServesFromADirectoryItCannotWriteAndItsLockHolds)
{
    const passwd* user = getpwnam("nobody");
    if (geteuid() != 0 || !user || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "Starting the service as the user nobody needs root and setpriv.";
    chmod(m_dir.path().c_str(), 0755);
    if (!PassableByOthers(m_dir.path()))
        GTEST_SKIP() << "The temporary directory " << m_dir.path() << " is closed to other users.";
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    // The user's own directories: its home, where the files live, and a second home.
    const std::string var = m_dir / "var", otherHome = m_dir / "var-other";
    for (const auto& dir : {var, otherHome}) {
        MakeDir(dir);
        ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
    }
    ASSERT_EQ(symlink((var + "/core.xml").c_str(), (m_bin + "/core.xml").c_str()), 0);
    ASSERT_EQ(symlink((var + "/plugins.xml").c_str(), (m_bin + "/plugins.xml").c_str()), 0);
    const std::string so = InstallProbe(m_bin + "/plugins", "probe.so");
    WriteFile(so + ".log", "");
    ASSERT_EQ(chown((so + ".log").c_str(), uid, gid), 0);
    const auto staged = Listing(m_bin);
    const std::vector<std::string> setpriv = {"setpriv", "--reuid=" + std::to_string(uid),
                                              "--regid=" + std::to_string(gid), "--clear-groups"};
    std::vector<std::string> probe = setpriv;
    probe.insert(probe.end(), {"test", "-w", m_bin});
    Process writable(probe);
    ASSERT_EQ(writable.Wait(), 1) << "The user must not be able to write the executable's directory.";

    std::vector<std::string> asUser = setpriv;
    asUser.insert(asUser.end(), {m_bin + "/zodvrserver", "--service"});
    Process service(asUser, {"HOME=" + var});
    const std::string started = std::string("Successfully started version ") + zo::GetVersion();
    ASSERT_TRUE(WaitUntil([&] { return Contains(service.Output(), started); }))
        << "The service must start as the user; output:\n" << service.Output();
    EXPECT_EQ(ProbeCalls(so, "Open").size(), 1u) << "The plugin must be opened.";
    EXPECT_FALSE(Contains(service.Output(), "Could not lock the directory"))
        << "Locking a directory needs no write access to it; output:\n" << service.Output();

    Process second(asUser, {"HOME=" + otherHome});
    second.CloseStdin();
    EXPECT_EQ(second.Wait(), kFrameworkFailure) << "A second instance in the directory must be refused; output:\n"
                                                << second.Output();
    EXPECT_TRUE(Contains(second.Output(), kLocked)) << second.Output();
    EXPECT_TRUE(StillRunning(service)) << "The running instance must not be disturbed.";

    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
    EXPECT_EQ(Listing(m_bin), staged) << "The links must stay and nothing may be added beside the executable.";
    for (const char* file : {"core.xml", "plugins.xml"}) {
        SCOPED_TRACE(file);
        struct stat st;
        ASSERT_EQ(lstat((var + "/" + file).c_str(), &st), 0) << "The file must be written through its link.";
        EXPECT_EQ(st.st_uid, uid) << "The file must be the user's.";
    }
    EXPECT_EQ(ProbeCalls(so, "Unload").size(), 1u);
}

// The framework makes the instance lock in HOME. A HOME that cannot take it is named
// with its own fault; the framework's message stays where it is true, for a lock
// file it cannot inspect. Either way the service serves on: a lock that cannot be
// made keeps no instance out.
TEST_F(ServerTest, AnInstanceLockThatCannotBeMadeIsToldByTheFaultOfItsFolder)
{
    const std::string missing = m_dir / "missing", file = m_dir / "file", readOnly = m_dir / "read-only",
                      closed = m_dir / "closed", dangling = m_dir / "dangling";
    WriteFile(file, "");
    MakeDir(readOnly);
    MakeDir(closed);
    MakeDir(dangling);
    ASSERT_EQ(symlink("nowhere", (dangling + "/zoServer").c_str()), 0);
    const auto fault = [](const std::string& home, const std::string& why) {
        return "Error: Failed to create the lock file '" + home + "/zoServer' in HOME: '" + home + "' " + why + ".";
    };
    struct Case {
        const char* what;
        std::string home;
        std::string line;
        bool asNobody;  // run as the user nobody, who may not write to the folder
    };
    std::vector<Case> cases = {
        {"a missing folder", missing, fault(missing, "does not exist"), false},
        {"a file", file, fault(file, "is not a folder"), false},
        {"a lock file that leads nowhere", dangling,
         "Error: Failed to inspect the lock file '" + dangling + "/zoServer' (error 2: No such file or directory)",
         false},
    };
    // A read-only file system refuses even root, and only root becomes nobody.
    std::unique_ptr<ReadOnlyDir> readOnlyMount;
    if (PrivateMountsAvailable()) {
        readOnlyMount.reset(new ReadOnlyDir(readOnly));
        ASSERT_EQ(readOnlyMount->Error(), "");
        cases.push_back({"a read-only file system", readOnly, fault(readOnly, "is on a read-only file system"), false});
    }
    chmod(m_dir.path().c_str(), 0755);
    if (geteuid() == 0 && getpwnam("nobody") && access("/usr/bin/setpriv", X_OK) == 0 && PassableByOthers(m_dir.path()))
        cases.push_back({"a folder of another user", closed, fault(closed, "may not be written by this user"), true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {m_bin + "/zodvrserver", "-d"};
        if (c.asNobody)
            argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        Process p(argv, {"HOME=" + c.home});
        p.CloseStdin();
        EXPECT_EQ(p.Wait(), 0) << "The service must serve and stop; output:\n" << p.Output();
        EXPECT_TRUE(Contains(p.Output(), c.line)) << p.Output();
        EXPECT_TRUE(Contains(p.Output(), kStarting)) << p.Output();
        if (c.home != dangling) {
            EXPECT_FALSE(Contains(p.Output(), "Failed to inspect the lock file"))
                << "The folder's fault must replace the framework's account of the file; output:\n" << p.Output();
        }
    }
}

TEST_F(ServerTest, ForegroundServesOnWhenAPluginWritesToABrokenPipe)
{
    const std::string notes = StageBrokenPipe();
    auto p = StartForeground({m_bin + "/zodvrserver", "-d"}, Env());
    ASSERT_TRUE(StillRunning(*p)) << "A broken pipe must not end the service; status " << p->Wait();
    ExpectBrokenPipesSeen(notes);
    EXPECT_TRUE(StillRunning(*p)) << "A broken pipe must not end the service.";
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), 0) << "The service must stop cleanly; output:\n" << p->Output();
    EXPECT_TRUE(InOrder(p->Output(), {kStarting, kPressKey, kStopping})) << p->Output();
}

TEST_F(ServerTest, WorkingDirectoryBecomesTheExecutablesDirectory)
{
    const std::string elsewhere = m_dir / "elsewhere";
    const std::string decoy = m_dir / "decoy";
    MakeDir(elsewhere);
    MakeDir(decoy + "/bin");
    // Files of the same name in a PATH directory must not be mistaken for the
    // program when it was started by a name with a directory.
    WriteFile(decoy + "/zodvrserver", "not the service");
    WriteFile(decoy + "/bin/zodvrserver", "not the service");
    const std::string system = ":/usr/local/bin:/usr/bin:/bin";

    struct Case {
        const char* name;
        std::string program, cwd, path;
    } cases[] = {
        {"bare name found through PATH", "zodvrserver", elsewhere, m_bin + system},
        {"relative name in the current directory", "./zodvrserver", m_bin, decoy + system},
        {"relative name with a directory", "bin/zodvrserver", m_dir.path(), decoy + system},
        {"absolute name", m_bin + "/zodvrserver", elsewhere, decoy + system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = StartForeground({c.program, "-d"}, Env({"PATH=" + c.path}), c.cwd);
        EXPECT_EQ(CwdOf(p->pid()), RealPath(m_bin)) << "The service must work in the directory of its executable.";
        p->CloseStdin();
        EXPECT_EQ(p->Wait(), 0);
    }
}

// Each case starts where the one before ended at its deadline, without releasing
// the instance lock: the framework takes over a lock whose process is gone.
TEST_F(ServerTest, AStopHeldUpByAPluginCallEndsAtItsDeadlineNamingTheCall)
{
    struct Case {
        const char* call;      // the call of stuck.so that never returns
        const char* named;     // the entry point the error names
        uint32_t code;         // for IOCTL, the control code that blocks
        bool beforeTheStop;    // dispatch makes the call before the stop begins
        const char* notCalled; // what the stop must no longer call
    } cases[] = {
        {"Close", "Close", 0, false, "Unload"},
        {"Unload", "Unload", 0, false, nullptr},
        {"Write", "Write", 0, true, "Close"},
        {"broadcast", "IOCTL", IOCTL_EVENT_BROADCAST, true, "Close"},
        {"control", "IOCTL", IOCTL_EVENT_CONTROL, true, "Close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string so = InstallStuck({{"call", c.call}});
        auto p = StartForeground({m_bin + "/zodvrserver", "-d", "--stop-timeout=2"}, Env());
        if (c.beforeTheStop) {
            ASSERT_TRUE(WaitUntil([&] { return !ProbeCalls(so, c.named).empty(); }))
                << "The dispatch thread should call the plugin's " << c.named;
            if (c.code) {
                EXPECT_EQ(ProbeCalls(so, "IOCTL")[0].In<_IOCTLParmsIn>().code, c.code);
            }
        }
        const auto stop = std::chrono::steady_clock::now();
        p->CloseStdin();
        const int status = p->Wait(std::chrono::seconds(30));
        const double took = SecondsSince(stop);
        printf("[ stop time ] %s never returns, --stop-timeout=2: %.2f s\n", c.call, took);
        EXPECT_EQ(status, kStopGivenUp) << "A stop held up past its deadline must end the service with status 70; "
                                           "output:\n" << p->Output();
        EXPECT_LT(took, 12.0) << "The stop must end at its deadline.";
        const std::string error = std::string("Stopping: plugin stuck.so has not returned from ") + c.named +
                                  "; giving up after 2 s and exiting at once";
        EXPECT_TRUE(Contains(p->Output(), error)) << "The error must name the plugin and the call; output:\n"
                                                  << p->Output();
        if (c.notCalled) {
            EXPECT_TRUE(ProbeCalls(so, c.notCalled).empty()) << "Nothing more of the plugins may run after the deadline.";
        }
    }
}

TEST_F(ServerTest, APluginCallThatIsSlowButReturnsLetsTheStopFinish)
{
    struct Case {
        const char* call;
        bool beforeTheStop;  // dispatch makes the call before the stop begins
    } cases[] = {{"Close", false}, {"Write", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string so = InstallStuck({{"call", c.call}, {"returnAfterMs", "1000"}});
        auto p = StartForeground({m_bin + "/zodvrserver", "-d", "--stop-timeout=5"}, Env());
        if (c.beforeTheStop) {
            ASSERT_TRUE(WaitUntil([&] { return !ProbeCalls(so, c.call).empty(); }));
        }
        const auto stop = std::chrono::steady_clock::now();
        p->CloseStdin();
        EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 0) << "output:\n" << p->Output();
        printf("[ stop time ] %s returns after 1 s: %.2f s\n", c.call, SecondsSince(stop));
        EXPECT_FALSE(Contains(p->Output(), "Stopping:")) << "A call that returns in time is no fault; output:\n"
                                                         << p->Output();
        EXPECT_EQ(ProbeCalls(so, "Unload").size(), 1u) << "The stop must go on to unload the plugin.";
    }
}

class DaemonTest : public ServerTest {
protected:
    struct Daemon {
        int parentStatus = -1;
        std::string parentOutput;
        pid_t pid = -1;  // from the daemon's start record
    };

    void SetUp() override
    {
        if (!PrivateMountsAvailable())
            GTEST_SKIP() << "Daemon tests need a private mount namespace (root and unshare -m) for their own /run "
                            "and /dev/log; they never touch the machine's.";
        m_sink.reset(new SyslogSink(m_dir / "log"));
        EnterMounts(false);
    }

    void EnterMounts(bool readOnlyRun)
    {
        ASSERT_EQ(EnterPrivateMounts({m_sink->path(), readOnlyRun}), "")
            << "The private mount namespace could not be set up.";
    }

    // Starts the service as a daemon with args, through launcher when not empty,
    // and waits for the parent to end and the daemon to report its start.
    Daemon StartDaemon(const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {},
                       std::vector<std::string> launcher = {})
    {
        Daemon d;
        const size_t from = m_sink->Records().size();
        launcher.push_back(m_bin + "/zodvrserver");
        launcher.insert(launcher.end(), args.begin(), args.end());
        Process parent(launcher, Env(env));
        parent.CloseStdin();
        d.parentStatus = parent.Wait(std::chrono::seconds(90));
        d.parentOutput = parent.Output();
        const int started = m_sink->WaitForText(std::string("Successfully started version ") + zo::GetVersion(), -1, from);
        if (started >= 0)
            d.pid = m_sink->Records()[started].pid;
        return d;
    }

    // The records from pid so far, in order.
    std::vector<SyslogRecord> RecordsOf(pid_t pid)
    {
        std::vector<SyslogRecord> out;
        for (const auto& r : m_sink->Records())
            if (r.pid == pid)
                out.push_back(r);
        return out;
    }

    static void ExpectDaemonRecord(const SyslogRecord& r, int severity)
    {
        EXPECT_EQ(r.ident, "zodvrserver") << "Daemon records must carry the service's identity: " << r.raw;
        EXPECT_EQ(r.facility, LOG_DAEMON >> 3) << "Daemon records must carry the facility LOG_DAEMON: " << r.raw;
        EXPECT_EQ(r.severity, severity) << "Unexpected priority: " << r.raw;
    }

    // Signals the daemon and checks its stop sequence.
    void StopDaemon(pid_t pid, int sig)
    {
        ASSERT_EQ(kill(pid, sig), 0);
        const std::string received = "Received signal " + std::to_string(sig) + ", Exiting...";
        const int r = m_sink->WaitForText(received, pid);
        const int done = m_sink->WaitForText("Done", pid);
        ASSERT_GE(r, 0) << "The daemon must log \"" << received << "\".";
        ASSERT_GT(done, r) << "The daemon must log \"Done\" after the signal's message.";
        ExpectDaemonRecord(m_sink->Records()[r], LOG_INFO);
        ExpectDaemonRecord(m_sink->Records()[done], LOG_INFO);
        EXPECT_EQ(m_adopted.Wait(pid), 0) << "The daemon must end with status 0 after its stop sequence.";
    }

    std::unique_ptr<SyslogSink> m_sink;
    AdoptedChildren m_adopted;
};

// The environment of a daemon that cannot install libdaemon's signal pipe: it
// reports code 2 and takes the stop signals synchronously.
std::vector<std::string> NoSignalPipe()
{
    const std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    return {"LD_PRELOAD=" + PluginPath("no_signal_pipe"),
            "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
}

std::string UmaskOf(pid_t pid)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("Umask:\t");
    return at == std::string::npos ? "" : status.substr(at + 7, 4);
}

TEST_F(DaemonTest, EachStopSignalRunsTheStopSequence)
{
    // Without libdaemon's signal pipe the daemon reports code 2 yet must still stop
    // cleanly on the same signals.
    const std::vector<std::string> noPipe = NoSignalPipe();
    struct Case {
        const char* name;
        int sig;
        std::vector<std::string> env;
        int parentStatus;
    } cases[] = {
        {"SIGTERM", SIGTERM, {}, 0},
        {"SIGINT", SIGINT, {}, 0},
        {"SIGQUIT", SIGQUIT, {}, 0},
        {"SIGTERM without the signal pipe", SIGTERM, noPipe, 2},
        {"SIGINT without the signal pipe", SIGINT, noPipe, 2},
        {"SIGQUIT without the signal pipe", SIGQUIT, noPipe, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Daemon d = StartDaemon(c.env);
        EXPECT_EQ(d.parentStatus, c.parentStatus) << "The parent must end with the daemon's first code; output:\n"
                                                  << d.parentOutput;
        ASSERT_GT(d.pid, 0) << "The daemon must log its start.";
        const auto records = RecordsOf(d.pid);
        ASSERT_FALSE(records.empty());
        ExpectDaemonRecord(records.back(), LOG_INFO);
        if (c.parentStatus == 2) {
            EXPECT_TRUE(Contains(d.parentOutput, "Daemon returned 2")) << d.parentOutput;
            ASSERT_GE(records.size(), 2u);
            EXPECT_EQ(records[0].text.rfind("Could not register signal handlers (error ", 0), 0u) << records[0].raw;
            ExpectDaemonRecord(records[0], LOG_ERR);
        } else {
            EXPECT_EQ(records.size(), 1u) << "A clean start logs one record: " << records[0].raw;
        }
        EXPECT_EQ(ReadFile(kPidFile), std::to_string(d.pid) + "\n") << "The PID file must name the daemon.";
        EXPECT_EQ(CwdOf(d.pid), RealPath(m_bin)) << "The daemon must work in the directory of its executable.";
        EXPECT_EQ(UmaskOf(d.pid), "0022") << "The daemon must create files with the mask 022.";

        StopDaemon(d.pid, c.sig);
        EXPECT_FALSE(FileExists(kPidFile)) << "The stop sequence must remove the PID file.";
    }
}

TEST_F(DaemonTest, UnwritablePidFileLocationFailsTheParentWhileTheDaemonServes)
{
    EnterMounts(true);
    const Daemon d = StartDaemon();
    EXPECT_EQ(d.parentStatus, 1) << "The parent must end with code 1; output:\n" << d.parentOutput;
    EXPECT_TRUE(Contains(d.parentOutput, "Daemon returned 1")) << d.parentOutput;
    ASSERT_GT(d.pid, 0) << "The daemon must go on with its start.";
    const auto records = RecordsOf(d.pid);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text.rfind("Could not create PID file (error 30: ", 0), 0u) << records[0].raw;
    ExpectDaemonRecord(records[0], LOG_ERR);
    EXPECT_TRUE(m_adopted.Running(d.pid)) << "The daemon must keep serving after the parent ended.";

    StopDaemon(d.pid, SIGTERM);
}

TEST_F(DaemonTest, PidFileOfAnotherDaemonSurvivesTheStop)
{
    // The other daemon: a process that runs on until this test ends it.
    Process other({"sleep", "60"});
    const std::string otherPidFile = std::to_string(other.pid()) + "\n";
    WriteFile(kPidFile, otherPidFile);
    const Daemon d = StartDaemon();
    EXPECT_EQ(d.parentStatus, 1) << "An existing PID file must fail the start with code 1; output:\n"
                                 << d.parentOutput;
    ASSERT_GT(d.pid, 0);
    const auto records = RecordsOf(d.pid);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text.rfind("Could not create PID file (error 17: ", 0), 0u) << records[0].raw;

    StopDaemon(d.pid, SIGTERM);
    EXPECT_EQ(ReadFile(kPidFile), otherPidFile) << "A PID file the daemon did not create must survive its stop.";
    EXPECT_TRUE(StillRunning(other));
}

TEST_F(DaemonTest, StalePidFileIsReplaced)
{
    Process ended({"true"});
    ASSERT_EQ(ended.Wait(), 0);  // reaped: its id names no process now
    struct Case {
        const char* name;
        std::string pidFile;
    } cases[] = {
        {"a process that ended", std::to_string(ended.pid()) + "\n"},
        {"a process id no process can have", std::to_string(INT_MAX) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kPidFile, c.pidFile);
        const Daemon d = StartDaemon();
        EXPECT_EQ(d.parentStatus, 0) << "A stale PID file must not fail the start; output:\n" << d.parentOutput;
        ASSERT_GT(d.pid, 0) << "The daemon must log its start.";
        const auto records = RecordsOf(d.pid);
        EXPECT_EQ(records.size(), 1u) << "Replacing a stale PID file is a clean start: " << records.front().raw;
        EXPECT_EQ(ReadFile(kPidFile), std::to_string(d.pid) + "\n") << "The PID file must name the new daemon.";

        StopDaemon(d.pid, SIGTERM);
        EXPECT_FALSE(FileExists(kPidFile)) << "The stop sequence must remove the PID file.";
    }
}

TEST_F(DaemonTest, SecondInstanceIsRefusedBeforeDaemonizing)
{
    auto first = StartForeground({m_bin + "/zodvrserver", "-d"}, Env());
    Process second({m_bin + "/zodvrserver"}, Env());
    second.CloseStdin();
    EXPECT_EQ(second.Wait(), kFrameworkFailure) << "A second instance must end with the framework's failure status.";
    EXPECT_TRUE(Contains(second.Output(), kLocked)) << second.Output();
    // A daemon would have been forked before the parent could end, and adopted here.
    EXPECT_EQ(AdoptedChildren::Children(), std::vector<pid_t>{first->pid()}) << "No daemon may be started.";
    EXPECT_FALSE(FileExists(kPidFile));
    first->CloseStdin();
    EXPECT_EQ(first->Wait(), 0);
}

// The version query reaches neither /run nor the system log.
TEST_F(DaemonTest, VersionWritesNoPidFileAndNoSystemLogRecord)
{
    Process version({m_bin + "/zodvrserver", "--version"}, Env());
    version.CloseStdin();
    ASSERT_EQ(version.Wait(), 0) << version.Output();
    EXPECT_FALSE(FileExists(kPidFile)) << "A version query must write no PID file.";
    // Records reach the log in the order they were sent: once the daemon's start
    // record is there, any record of the query would be too.
    const Daemon d = StartDaemon();
    ASSERT_EQ(d.parentStatus, 0) << d.parentOutput;
    ASSERT_GT(d.pid, 0);
    EXPECT_TRUE(RecordsOf(version.pid()).empty()) << "A version query must log nothing to the system log.";
    StopDaemon(d.pid, SIGTERM);
}

// The parent's lock goes when the parent ends; the daemon must hold its own from
// then on until it stops, however it waits for its signals.
TEST_F(DaemonTest, RunningDaemonHoldsTheInstanceLockUntilItStops)
{
    struct Case {
        const char* name;
        std::vector<std::string> env;
        int parentStatus;
    } cases[] = {
        {"waiting on the signal pipe", {}, 0},
        {"waiting for blocked signals", NoSignalPipe(), 2},
    };
    struct Start {
        const char* name;
        std::vector<std::string> args;
    } starts[] = {{"foreground start", {"-d"}}, {"daemon start", {}}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Daemon d = StartDaemon(c.env);
        ASSERT_EQ(d.parentStatus, c.parentStatus) << d.parentOutput;
        ASSERT_GT(d.pid, 0) << "The daemon must log its start.";
        EXPECT_TRUE(WaitUntil([&] { return LockHolder() == d.pid; }))
            << "Once its parent ended the daemon must hold the instance lock; the lock file names " << LockHolder();

        for (const auto& s : starts) {
            SCOPED_TRACE(s.name);
            std::vector<std::string> argv = {m_bin + "/zodvrserver"};
            argv.insert(argv.end(), s.args.begin(), s.args.end());
            Process other(argv, Env());
            other.CloseStdin();
            EXPECT_EQ(other.Wait(), kFrameworkFailure)
                << "A start while the daemon runs must end with the framework's failure status; output:\n"
                << other.Output();
            EXPECT_TRUE(Contains(other.Output(), kLocked)) << "The refusal must be logged; output:\n" << other.Output();
            EXPECT_FALSE(Contains(other.Output(), kStarting)) << "A refused start must not start a core.";
            // A second daemon would have been forked before its parent ended, and adopted here.
            EXPECT_EQ(AdoptedChildren::Children(), std::vector<pid_t>{d.pid}) << "No second daemon may be started.";
        }
        EXPECT_EQ(LockHolder(), d.pid) << "Refused starts must leave the daemon's lock as it was.";
        EXPECT_EQ(RecordsOf(d.pid).back().text, std::string("Successfully started version ") + zo::GetVersion())
            << "Taking the lock must log nothing: " << RecordsOf(d.pid).back().raw;

        StopDaemon(d.pid, SIGTERM);
        EXPECT_FALSE(FileExists(LockFile())) << "The daemon must release the instance lock when it ends.";
    }

    Process next({m_bin + "/zodvrserver", "-d"}, Env());
    next.CloseStdin();
    EXPECT_EQ(next.Wait(), 0) << "Once the daemon ended a new instance must start; output:\n" << next.Output();
}

// The daemon's warning for a signal it takes but does not act on.
std::string NotActedOn(int sig) { return "Received signal " + std::to_string(sig) + " but did nothing with it."; }

// The ids of pid's threads other than its main thread.
std::vector<pid_t> OtherThreads(pid_t pid)
{
    std::vector<pid_t> tids;
    for (const auto& name : Listing("/proc/" + std::to_string(pid) + "/task"))
        if (atoi(name.c_str()) != pid)
            tids.push_back(atoi(name.c_str()));
    return tids;
}

// True when sig waits, undelivered, on the thread tid of pid.
bool PendingOnThread(pid_t pid, pid_t tid, int sig)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    const size_t at = status.find("SigPnd:\t");
    return at != std::string::npos && (strtoull(status.c_str() + at + 8, nullptr, 16) >> (sig - 1) & 1);
}

TEST_F(DaemonTest, OtherSignalsAreReportedAndTheDaemonServesOn)
{
    // A plugin with a thread of its own, beside the core's two.
    CopyFile(PluginPath("wxlogger"), m_bin + "/plugins/wxlogger.so");
    struct Case {
        const char* name;
        std::vector<std::string> env;
        int parentStatus;
        bool pipe;
    } cases[] = {
        {"on the signal pipe", {}, 0, true},
        {"blocked, without the signal pipe", NoSignalPipe(), 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Daemon d = StartDaemon(c.env);
        ASSERT_EQ(d.parentStatus, c.parentStatus) << d.parentOutput;
        ASSERT_GT(d.pid, 0) << "The daemon must log its start.";

        for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) {
            SCOPED_TRACE(strsignal(sig));
            const size_t from = m_sink->Records().size();
            ASSERT_EQ(kill(d.pid, sig), 0);
            const int r = m_sink->WaitForText(NotActedOn(sig), d.pid, from);
            ASSERT_GE(r, 0) << "The daemon must log \"" << NotActedOn(sig) << "\".";
            ExpectDaemonRecord(m_sink->Records()[r], LOG_WARNING);
            EXPECT_TRUE(m_adopted.Running(d.pid)) << "The daemon must serve on.";
        }

        // Sent to each of the core's and the plugin's threads: libdaemon's handler
        // takes it there, or, blocked, it waits on the thread.
        if (c.pipe && kSignalsDeferred) {
            StopDaemon(d.pid, SIGTERM);
            continue;
        }
        const auto threads = OtherThreads(d.pid);
        EXPECT_GE(threads.size(), 3u) << "The event handler, the scheduler and the plugin's worker must run.";
        const size_t from = m_sink->Records().size();
        for (pid_t tid : threads)
            ASSERT_EQ(syscall(SYS_tgkill, d.pid, tid, SIGHUP), 0) << "thread " << tid;
        if (c.pipe) {
            EXPECT_TRUE(m_sink->WaitFor([&](const std::vector<SyslogRecord>& records) {
                return (size_t)std::count_if(records.begin() + from, records.end(), [&](const SyslogRecord& r) {
                           return r.pid == d.pid && r.text == NotActedOn(SIGHUP);
                       }) == threads.size();
            })) << "Each thread's signal must reach the daemon's warning.";
        } else {
            for (pid_t tid : threads)
                EXPECT_TRUE(PendingOnThread(d.pid, tid, SIGHUP)) << "thread " << tid << " must have it blocked.";
        }
        EXPECT_TRUE(m_adopted.Running(d.pid)) << "No thread may die of the signal.";
        EXPECT_EQ(ReadFile(kPidFile), std::to_string(d.pid) + "\n") << "The PID file must stay.";

        StopDaemon(d.pid, SIGTERM);
        EXPECT_FALSE(FileExists(kPidFile)) << "The stop sequence must remove the PID file.";
    }
    if (kSignalsDeferred)
        GTEST_SKIP() << "Signals sent to each thread on the signal pipe: ThreadSanitizer defers their handlers.";
}

TEST_F(DaemonTest, DaemonServesOnWhenAPluginWritesToABrokenPipe)
{
    const std::string notes = StageBrokenPipe();
    const Daemon d = StartDaemon();
    ASSERT_EQ(d.parentStatus, 0) << d.parentOutput;
    ASSERT_GT(d.pid, 0) << "The daemon must log its start.";
    ExpectBrokenPipesSeen(notes);
    EXPECT_TRUE(m_adopted.Running(d.pid)) << "A broken pipe must not end the daemon.";
    StopDaemon(d.pid, SIGTERM);
}

// The daemon holds its parent's lock on the directory; a foreground instance holds
// its own until it ends.
TEST_F(DaemonTest, InstanceInARunningInstancesDirectoryIsRefusedWhateverItsHome)
{
    const std::vector<std::string> otherHome = {"HOME=" + OtherHome()};
    // libdaemon's fork puts /dev/null on the standard descriptors; one started
    // without them must still keep its lock.
    const std::vector<std::string> noStdio = {"sh", "-c", "exec \"$0\" 0<&- 1>&- 2>&-"};
    struct Case {
        const char* name;
        bool daemonRuns;
        std::vector<std::string> launcher;
        std::vector<std::string> args;
    } cases[] = {
        {"foreground start beside a daemon", true, {}, {"-d"}},
        {"daemon start beside a daemon", true, {}, {}},
        {"foreground start beside a daemon started without standard descriptors", true, noStdio, {"-d"}},
        {"daemon start beside a foreground instance", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Process> foreground;
        pid_t running = -1;
        if (c.daemonRuns) {
            const Daemon d = StartDaemon({}, {}, c.launcher);
            ASSERT_EQ(d.parentStatus, 0) << d.parentOutput;
            running = d.pid;
        } else {
            foreground = StartForeground({m_bin + "/zodvrserver", "-d"}, Env());
            running = foreground->pid();
        }
        ASSERT_GT(running, 0);

        std::vector<std::string> argv = {m_bin + "/zodvrserver"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process other(argv, otherHome);
        other.CloseStdin();
        EXPECT_EQ(other.Wait(), kFrameworkFailure)
            << "A start in the directory of a running instance must fail; output:\n" << other.Output();
        EXPECT_TRUE(Contains(other.Output(), kLocked)) << "The refusal must be logged; output:\n" << other.Output();
        EXPECT_FALSE(Contains(other.Output(), kStarting)) << "A refused start must not start a core.";
        // A daemon would have been forked before its parent ended, and adopted here.
        EXPECT_EQ(AdoptedChildren::Children(), std::vector<pid_t>{running}) << "No daemon may be started.";

        if (c.daemonRuns) {
            StopDaemon(running, SIGTERM);
        } else {
            foreground->CloseStdin();
            EXPECT_EQ(foreground->Wait(), 0);
        }
    }

    Process next({m_bin + "/zodvrserver", "-d"}, otherHome);
    next.CloseStdin();
    EXPECT_EQ(next.Wait(), 0) << "Once the instances ended a new one must start there; output:\n" << next.Output();
}

TEST_F(DaemonTest, WhatOtherThreadsLogReachesTheSystemLogWhileTheDaemonRuns)
{
    CopyFile(PluginPath("wxlogger"), m_bin + "/plugins/wxlogger.so");
    const Daemon d = StartDaemon();
    ASSERT_EQ(d.parentStatus, 0) << d.parentOutput;
    ASSERT_GT(d.pid, 0);
    const int logged = m_sink->WaitForText(kWorkerLogs, d.pid);
    ASSERT_GE(logged, 0) << "The worker's message must reach the system log while the daemon runs.";
    ExpectDaemonRecord(m_sink->Records()[logged], LOG_WARNING);
    EXPECT_TRUE(m_adopted.Running(d.pid));
    EXPECT_LT(m_sink->WaitForText("Done", d.pid, 0, std::chrono::milliseconds(0)), 0)
        << "The message must not wait for the stop sequence.";
    StopDaemon(d.pid, SIGTERM);
}

// The main thread stays blocked in Close: what the stop's watchdog logs must reach
// the system log without it.
TEST_F(DaemonTest, AStopHeldUpByAPluginCallIsReportedToTheSystemLogAndEndsAtItsDeadline)
{
    const std::string so = InstallStuck({{"call", "Close"}});
    const Daemon d = StartDaemon({}, {"--stop-timeout=12"});
    ASSERT_EQ(d.parentStatus, 0) << d.parentOutput;
    ASSERT_GT(d.pid, 0) << "The daemon must log its start.";
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(d.pid, SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return !ProbeCalls(so, "Close").empty(); })) << "The stop should call Close.";

    const int warned = m_sink->WaitForText("Stopping: plugin stuck.so has not returned from Close for 10 s", d.pid,
                                           0, std::chrono::seconds(30));
    ASSERT_GE(warned, 0) << "The warning must reach the system log while Close holds up the stop.";
    ExpectDaemonRecord(m_sink->Records()[warned], LOG_WARNING);
    // The daemon's own records show the warning came before the deadline: the error
    // must follow it.
    const int failed = m_sink->WaitForText(
        "Stopping: plugin stuck.so has not returned from Close; giving up after 12 s and exiting at once", d.pid,
        warned, std::chrono::seconds(30));
    ASSERT_GT(failed, warned) << "The error must reach the system log at the deadline.";
    ExpectDaemonRecord(m_sink->Records()[failed], LOG_ERR);
    EXPECT_EQ(m_adopted.Wait(d.pid), kStopGivenUp) << "The daemon must end with status 70 at the deadline.";
    printf("[ stop time ] daemon, Close never returns, --stop-timeout=12: %.2f s\n", SecondsSince(stop));
    EXPECT_FALSE(FileExists(kPidFile)) << "The daemon must remove its PID file before it ends.";
    EXPECT_TRUE(ProbeCalls(so, "Unload").empty()) << "Nothing more of the plugins may run after the deadline.";
    EXPECT_LT(m_sink->WaitForText("Done", d.pid, 0, std::chrono::milliseconds(0)), 0)
        << "A stop given up is no normal end.";
}

// The daemon has no standard error: its crash line goes to the system log.
TEST_F(DaemonTest, ACrashIsNamedInTheSystemLogAndLeavesNoPidFile)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "The sanitizer's runtime handles the fatal signals in this build.";
#endif
    // The worker crashes once the test says so, after the daemon reported its start.
    const std::string so = InstallProbe(m_bin + "/plugins", "crashy.so", {{"crash", "worker"}, {"waitFor", "go"}},
                                        "crashy");
    const Daemon d = StartDaemon({}, {}, {"/bin/sh", "-c", "ulimit -c 0 && exec \"$0\" \"$@\""});
    ASSERT_EQ(d.parentStatus, 0) << d.parentOutput;
    ASSERT_GT(d.pid, 0) << "The daemon must log its start.";
    ASSERT_TRUE(FileExists(kPidFile));
    WriteFile(so + ".go", "");
    EXPECT_EQ(m_adopted.Wait(d.pid), 128 + SIGSEGV) << "The daemon must die of the signal.";
    const std::string line = "Crash: signal 11 (SIGSEGV) at address 0x";
    const std::string blame = " on the worker thread of plugin crashy.so; blamed on plugin crashy.so: its code holds "
                              "the faulting instruction; crash record " + m_bin + "/crashes/";
    const bool seen = m_sink->WaitFor([&](const std::vector<SyslogRecord>& records) {
        for (const SyslogRecord& r : records)
            if (r.pid == d.pid && r.text.compare(0, line.size(), line) == 0 && Contains(r.text, blame))
                return true;
        return false;
    });
    EXPECT_TRUE(seen) << "The crash line must reach the system log.";
    for (const SyslogRecord& r : RecordsOf(d.pid))
        if (Contains(r.text, "Crash:"))
            ExpectDaemonRecord(r, LOG_CRIT);
    EXPECT_FALSE(FileExists(kPidFile)) << "The daemon must remove its PID file before it dies.";
    EXPECT_EQ(Listing(m_bin + "/crashes").size(), 1u) << "The crash must leave its record.";
}

// The parent still waits for the daemon's code when the start's deadline passes.
TEST_F(DaemonTest, AStartHeldUpPastItsDeadlineEndsTheParentWithTheSameStatus)
{
    InstallProbe(m_bin + "/plugins", "crashy.so", {{"hang", "constructor"}}, "crashy");
    const size_t from = m_sink->Records().size();
    Process parent({m_bin + "/zodvrserver", "--start-timeout=2"}, Env());
    parent.CloseStdin();
    EXPECT_EQ(parent.Wait(std::chrono::seconds(30)), kStopGivenUp) << parent.Output();
    EXPECT_TRUE(Contains(parent.Output(), "Daemon returned 70")) << parent.Output();
    const int failed = m_sink->WaitForText(
        "Starting: plugin crashy.so has not returned from the constructor; giving up after 2 s and exiting at once",
        -1, from);
    ASSERT_GE(failed, 0) << "The error must reach the system log.";
    EXPECT_EQ(m_adopted.Wait(m_sink->Records()[failed].pid), kStopGivenUp);
    EXPECT_FALSE(FileExists(kPidFile)) << "The daemon must remove its PID file before it ends.";
    ASSERT_EQ(Listing(m_bin + "/crashes").size(), 1u) << "The deadline must leave a record of the plugin.";
    EXPECT_TRUE(HasLine(ReadFile(m_bin + "/crashes/" + Listing(m_bin + "/crashes")[0]), "cause=start deadline"));
}

}  // namespace
