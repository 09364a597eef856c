#include "support/adopted_children.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace zotest {

AdoptedChildren::AdoptedChildren() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

AdoptedChildren::~AdoptedChildren()
{
    // Only descendants of this process are re-parented to it, so every id here
    // is a process the test started, and none can be reused before it is reaped.
    // A child that forked while the list was read has its own child adopted here
    // by the time its end can be reaped: the next round of the list shows it.
    for (std::vector<pid_t> pids = Children(); !pids.empty(); pids = Children()) {
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

std::vector<pid_t> AdoptedChildren::Children()
{
    std::vector<pid_t> pids;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return pids;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        // Linux lists children under the thread that created or adopted them, so every thread's
        // list is read.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
        pid_t pid;
        while (in >> pid)
            pids.push_back(pid);
    }
    closedir(tasks);
    return pids;
}

int AdoptedChildren::Wait(pid_t pid, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool AdoptedChildren::Running(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT keeps an ended child waitable for a later Wait; si_pid stays 0 while it has not
    // ended.
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

}  // namespace zotest
