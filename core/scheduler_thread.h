// The core's housekeeping thread: readers at start, clock jumps, memory throttling.
#pragma once

#include "pt/thread.h"

class dvrcore;

class SchedulerThread : public pt::thread {
public:
    explicit SchedulerThread(dvrcore* core) : pt::thread(false), m_pCore(core) {}
    ~SchedulerThread() override { waitfor(); }

protected:
    void execute() override;
    void cleanup() override {}

private:
    dvrcore* m_pCore;
};
