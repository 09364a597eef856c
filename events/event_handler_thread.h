// The dispatch thread: delivers every queued event.
#pragma once

#include "pt/thread.h"

class dvrcore;

// The name is the system's own: it handles no event of its own, it is the dispatch thread.
class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(dvrcore* core) : pt::thread(false), m_pCore(core) {}
    ~EventHandlerThread() override { waitfor(); }

protected:
    void execute() override;
    void cleanup() override {}

private:
    dvrcore* m_pCore;
};
