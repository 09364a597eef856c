// Helpers shared by the tests: temporary directories, files, processes and
// waiting on a condition with a deadline.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zotest {

// A fresh directory under the system's temporary directory, removed with its
// content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
// The whole lines of a log that a plugin or process may be appending to as it is
// read: a last line without its line end is still being written and is left out.
std::string ReadWholeLines(const std::string& path);
// The "name=number" lines of a file, by name; other lines are skipped.
std::map<std::string, uint64_t> ReadCounts(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
void MakeDir(const std::string& path);
void CopyFile(const std::string& from, const std::string& to);
// The file names directly in dir, sorted.
std::vector<std::string> Listing(const std::string& dir);
// What the link at path leads to, or "" when path is no link.
std::string LinkText(const std::string& path);
// The absolute path without links, "." or "..", or "" when path does not resolve.
std::string RealPath(const std::string& path);
// The lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& text);
bool Contains(const std::string& text, const std::string& part);
// How often part occurs in text, not overlapping.
size_t Count(const std::string& text, const std::string& part);
// True when line is a whole line of text.
bool HasLine(const std::string& text, const std::string& line);
// True when each of lines is a whole line of text, in this order.
bool LinesInOrder(const std::string& text, const std::vector<std::string>& lines);

// How long a test waits before it takes a step that should return at once for hung:
// generous, so that only a real hang ends the binary, and short of the run's time-out
// per test binary.
constexpr std::chrono::seconds kHangDeadline{120};
// Ends the test binary after a hang no test can carry on from: writes what hung, the
// running test as failed and the results of the tests run so far, then exits 1. It
// allocates nothing and writes with write(2), so that an alarm's handler may call it
// while the main thread hangs outside the test framework.
[[noreturn]] void EndHungBinary(const char* what);

// Polls cond every few milliseconds until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The ids of this process's threads, from /proc/self/task. A joined thread leaves
// this list only a moment after its join returned.
std::set<pid_t> ThreadIds();
// The list once the runtime's own helper threads exist (a sanitizer may start one
// at the first thread creation) and the thread made to start them has left it.
std::set<pid_t> BaselineThreadIds();
// The ids in the list now that were not in before: threads started since, whatever
// threads of earlier tests ended meanwhile.
std::set<pid_t> NewThreadIds(const std::set<pid_t>& before);
// The system's id of a thread that has not been joined yet.
pid_t ThreadIdOf(pthread_t thread);
// Whether the thread with this id is still in the list.
bool ThreadListed(pid_t tid);

// Whether thread tid of this process (any of its threads when tid is 0) sleeps in a
// futex wait on a word inside the size bytes at object, as a thread blocked on a
// condition variable, semaphore or trigger held there does; a thread blocked on a
// mutex there has not reached that wait and does not count. With untimedOnly, only
// a wait without time-out counts. Read from /proc/self/task/<tid>/syscall, so it
// shows the thread reached the blocking call rather than that it merely has not
// returned yet.
bool SleepsOnRange(const void* object, size_t size, pid_t tid = 0, bool untimedOnly = false);
template <class T> bool SleepsOn(const T& object, pid_t tid = 0) { return SleepsOnRange(&object, sizeof object, tid); }
// Whether thread tid of process pid sleeps in a futex wait without time-out: it
// waits until another thread wakes it, not for a timer. A wait for a lock counts
// as SleepsOnRange's does not.
bool SleepsUntimed(pid_t pid, pid_t tid);

// A built test plugin library by name (without ".so"), and the service binary.
std::string PluginPath(const std::string& name);
std::string ServerPath();

// The account a child process runs as: its user and group ids, and no other group.
struct RunAs {
    uid_t uid;
    gid_t gid;
};

// A child process with its standard input and output on pipes, started with
// SIGPIPE at its default.
class Process {
public:
    // argv[0] is the program; env entries "NAME=value" are added to the
    // environment; cwd is the child's working directory when not empty; as, when
    // given, the account the child takes (which needs root) before it starts.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            const std::string& cwd = "", const RunAs* as = nullptr);
    ~Process();  // kills the child (by its id) if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }
    void CloseStdin();
    void WriteStdin(const std::string& text);
    // Waits for the child to end; its exit status, or -1 on time-out, 128+N for signal N.
    int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Everything the child wrote to standard output and standard error so far.
    std::string Output();

private:
    void Drain(bool block);

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_output;
    bool m_ended = false;
};

}  // namespace zotest
