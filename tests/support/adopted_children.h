// Daemons that a test starts: their parent exits, so this process adopts them
// (it becomes a child subreaper), waits for them by id and ends what is left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace zotest {

class AdoptedChildren {
public:
    AdoptedChildren();   // makes this process the subreaper of its descendants
    ~AdoptedChildren();  // kills (by id) and reaps every child still there
    AdoptedChildren(const AdoptedChildren&) = delete;
    AdoptedChildren& operator=(const AdoptedChildren&) = delete;

    // The ids of this process's children, adopted ones included.
    static std::vector<pid_t> Children();
    // Waits for the child pid to end: its exit status, 128+N for signal N, or -1
    // when it did not end in time (or is no child of this process).
    int Wait(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // True while the child pid has not ended.
    bool Running(pid_t pid);
};

}  // namespace zotest
