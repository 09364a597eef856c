/*
 * Gives tests temporary directories, file and text helpers, child processes and a view of what
 * threads are doing. Conditions are polled through WaitUntil, and the sleep checks read the system
 * call a thread is in from /proc, so they describe one moment and suit being polled. A Process
 * gathers its child's output only while Drain runs, which Wait and Output both call; a child that
 * reads to the end of its input also needs CloseStdin before Wait.
 */
#include "support/test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <thread>

namespace zotest {

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zodvr-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating
    // zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failure there instead of throwing, which would end
    // the program from a destructor.
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_path, ec);
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as "". The sleep checks count on this when a thread ends
    // before its /proc entry is read.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ReadWholeLines(const std::string& path)
{
    std::string text = ReadFile(path);
    text.resize(text.rfind('\n') + 1);  // npos + 1 is 0: no whole line yet
    return text;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::map<std::string, uint64_t> ReadCounts(const std::string& path)
{
    std::map<std::string, uint64_t> values;
    std::istringstream lines(ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        // A name that occurs twice keeps its last value.
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
    }
    return values;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void MakeDir(const std::string& path) { boost::filesystem::create_directories(path); }

void CopyFile(const std::string& from, const std::string& to)
{
    boost::filesystem::copy_file(from, to, boost::filesystem::copy_options::overwrite_existing);
}

std::vector<std::string> Listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : boost::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string LinkText(const std::string& path)
{
    char to[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink(path.c_str(), to, sizeof to);
    return n < 0 ? "" : std::string(to, n);
}

std::string RealPath(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // The search goes on behind the whole match, so "aaa" holds "aa" once.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

bool HasLine(const std::string& text, const std::string& line)
{
    for (const auto& l : Lines(text))
        if (l == line)
            return true;
    return false;
}

bool LinesInOrder(const std::string& text, const std::vector<std::string>& lines)
{
    size_t next = 0;
    // Each line is compared only with the next one expected, and others may lie between: for a, b
    // the text a, x, b moves next from 0 to 1 to 2. An empty list is always in order.
    for (const auto& l : Lines(text))
        if (next < lines.size() && l == lines[next])
            ++next;
    return next == lines.size();
}

static void Say(const char* text)
{
    // write may take only part of the text or be interrupted by a signal, so the loop goes on with
    // what is left. On another error it gives up, as there is nowhere left to report it.
    for (size_t left = strlen(text); left > 0;) {
        const ssize_t n = write(2, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void EndHungBinary(const char* what)
{
    Say(what);
    Say("\n");
    // The names and results gtest keeps for the whole run.
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    for (int i = 0; i < run.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *run.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& test = *suite.GetTestInfo(j);
            // The running test has no final result yet, so it is told apart here and printed as
            // failed whatever it has recorded so far.
            const bool running = &test == run.current_test_info();
            if (!running && test.result()->start_timestamp() == 0)
                continue;  // not run yet
            Say(running ? "[  FAILED  ] " : test.result()->Failed() ? "[  FAILED  ] " : "[       OK ] ");
            Say(suite.name());
            Say(".");
            Say(test.name());
            Say(running ? " (hung)\n" : "\n");
        }
    }
    // _exit skips static destructors and exit handlers, which could block on whatever hangs and
    // may not run inside a signal handler.
    _exit(1);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline)
{
    // The steady clock keeps the deadline right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        // The condition gets a last look after the deadline: on a busy machine the sleep may
        // overrun while the condition comes true. So cond can run once more after time is up.
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string PluginPath(const std::string& name) { return std::string(ZO_TEST_PLUGIN_DIR) + "/" + name + ".so"; }

std::string ServerPath() { return ZO_SERVER_PATH; }

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& cwd, const RunAs* as)
{
    int in[2], out[2];
    // Close-on-exec keeps the spare pipe ends out of the program. A child that held the write end
    // of its own input would never see that input end. The copies dup2 makes as 0, 1 and 2 do not
    // carry the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. This exit status and the two below reach the caller through Wait like the
        // program's own.
        if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0))
            _exit(125);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // An ignored SIGPIPE would pass to the child across exec, whatever ran the
        // tests chose; the child starts as from a shell, so that a test sees what a
        // broken pipe does to it.
        signal(SIGPIPE, SIG_DFL);
        for (const auto& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent gives up the child's ends; while it held out[1] itself, reading the output would
    // never reach its end.
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    fcntl(m_stdout, F_SETFL, O_NONBLOCK);
}

Process::~Process()
{
    // Once Wait has collected the child, its id may belong to another process, so only a child not
    // yet collected is killed. The waitpid after it keeps a zombie from staying behind.
    if (!m_ended && m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_stdin >= 0)
        close(m_stdin);
    if (m_stdout >= 0)
        close(m_stdout);
}

void Process::CloseStdin()
{
    if (m_stdin >= 0)
        close(m_stdin);
    // Marks the end as closed, so a second call, a later WriteStdin or the destructor does not
    // touch a descriptor number that may be in use again.
    m_stdin = -1;
}

void Process::WriteStdin(const std::string& text)
{
    if (m_stdin >= 0 && write(m_stdin, text.data(), text.size()) < 0) {
    }
}

// Appends what the pipe holds until nothing more comes, waiting up to 50 ms for each piece when
// block is set and not at all otherwise.
void Process::Drain(bool block)
{
    if (m_stdout < 0)
        return;
    char buf[4096];
    for (;;) {
        pollfd p{m_stdout, POLLIN, 0};
        if (poll(&p, 1, block ? 50 : 0) <= 0)
            return;
        ssize_t n = read(m_stdout, buf, sizeof buf);
        if (n <= 0)
            return;
        m_output.append(buf, n);
    }
}

int Process::Wait(std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Reading comes before each look at the child, because a child that fills the pipe blocks
        // in its write and would never end. The wait inside also paces this loop.
        Drain(true);
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_ended = true;
            // Takes what the child wrote between the last read and its end.
            Drain(false);
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            // A child ended by SIGKILL, signal 9, gives 137.
            return 128 + WTERMSIG(status);
        }
        // On time-out the child keeps running: Wait may be called again, and the destructor kills
        // it otherwise.
        if (std::chrono::steady_clock::now() >= end)
            return -1;
    }
}

std::string Process::Output()
{
    Drain(false);
    return m_output;
}

std::set<pid_t> ThreadIds()
{
    std::set<pid_t> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(static_cast<pid_t>(atoi(e->d_name)));
        closedir(d);
    }
    return ids;
}

bool ThreadListed(pid_t tid) { return FileExists("/proc/self/task/" + std::to_string(tid)); }

std::set<pid_t> BaselineThreadIds()
{
    pid_t tid = 0;
    // The join makes tid readable here without a lock. Its entry in the task list can outlive the
    // join, and a baseline taken at once might include a thread that is about to go.
    std::thread([&] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    if (!WaitUntil([&] { return !ThreadListed(tid); }))
        ADD_FAILURE() << "A joined thread did not leave the task list.";
    return ThreadIds();
}

std::set<pid_t> NewThreadIds(const std::set<pid_t>& before)
{
    std::set<pid_t> added;
    for (pid_t id : ThreadIds())
        if (!before.count(id))
            added.insert(id);
    return added;
}

pid_t ThreadIdOf(pthread_t thread)
{
    // The kernel numbers a thread's CPU clock ~tid << 3 | flags, an ABI of its own.
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0)
        return 0;
    // Shifting out the flags leaves three zero bits on top, which the inversion sets and the mask
    // clears. For thread 5 with flags 6 the clock is 0xffffffd6, shifted 0x1ffffffa, inverted
    // 0xe0000005 and masked 5.
    return static_cast<pid_t>(~(static_cast<unsigned>(clock) >> 3) & 0x1fffffff);
}

// A futex call, as the kernel numbers it for this build (the 32-bit build may wait
// through the call with 64-bit time).
static bool IsFutexCall(long nr)
{
#ifdef SYS_futex_time64
    if (nr == SYS_futex_time64)
        return true;
#endif
    return nr == SYS_futex;
}

bool SleepsUntimed(pid_t pid, pid_t tid)
{
    const std::string line = ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    unsigned long long word = 0, op = 0, value = 0, timeout = 0;
    // A thread that is not in a system call yields fewer than five fields, and so does a thread
    // that is gone, whose line is empty.
    if (sscanf(line.c_str(), "%ld %llx %llx %llx %llx", &nr, &word, &op, &value, &timeout) != 5 || !IsFutexCall(nr))
        return false;
    // The mask removes the private and clock flags, so a private wait compares equal to
    // FUTEX_WAIT.
    const int command = static_cast<int>(op) & FUTEX_CMD_MASK;
    // A time-out of 0 is a null pointer, a wait without limit. A wait for the value 2 is refused
    // here for both commands, while SleepsOnRange refuses it only for the plain wait.
    return (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET) && value != 2 && timeout == 0;
}

bool SleepsOnRange(const void* object, size_t size, pid_t tid, bool untimedOnly)
{
    // The range includes begin but not end, so a word just behind the object does not count.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(object), end = begin + size;
    std::vector<std::string> tasks;
    if (tid != 0) {
        tasks.push_back(std::to_string(tid));
    } else if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                tasks.push_back(e->d_name);
        closedir(d);
    }
    for (const auto& task : tasks) {
        // "<number> <argument> ..." in hex while the thread sleeps in a call;
        // "running" or "-1 ..." otherwise. The futex call's arguments are the word,
        // the operation, the value waited for and the time-out.
        const std::string line = ReadFile("/proc/self/task/" + task + "/syscall");
        long nr = -1;
        unsigned long long word = 0, op = 0, value = 0, timeout = 0;
        // The word's address is what ties the wait to the object: a thread asleep on a futex
        // elsewhere is passed over.
        if (sscanf(line.c_str(), "%ld %llx %llx %llx %llx", &nr, &word, &op, &value, &timeout) != 5 ||
            !IsFutexCall(nr) || word < begin || word >= end)
            continue;
        // A thread that waits for a lock held there, as glibc's mutexes wait for
        // the value 2 with a plain wait, has not reached the wait the object is for.
        const int command = static_cast<int>(op) & FUTEX_CMD_MASK;
        if (command == FUTEX_WAIT && value == 2)
            continue;
        if (untimedOnly && timeout != 0)
            continue;
        return true;
    }
    return false;
}

}  // namespace zotest
