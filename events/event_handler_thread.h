// The dispatch thread: delivers every queued event.
#pragma once

#include "pt/thread.h"

class dvrcore;
class CDispatcher;

// The name is the system's own: it handles no event of its own, it is the dispatch thread.
class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(dvrcore* core) : pt::thread(false), m_pCore(core) {}
    // The loop tests its signal only after a wait returns, so a stop must signal first and then
    // post.
    ~EventHandlerThread() override { waitfor(); }

protected:
    void execute() override;
    void cleanup() override {}

private:
    dvrcore* m_pCore;
};

namespace zo {
namespace events {

// What the dispatch thread reaches through the core it is given. The core defines
// both (core/thread_doors.cpp), so that nothing here needs its header: the
// dispatcher's wait and seal, and dvrcore::ProcessEvents, which drains.
CDispatcher& DispatcherOf(dvrcore* core);
void ProcessEvents(dvrcore* core);

}  // namespace events
}  // namespace zo
