// The scheduler loop.
#include "core/scheduler_thread.h"

#include "core/dvrcore.h"

void SchedulerThread::execute()
{
    while (!get_signaled())
        relax(100);  // TODO(scheduler)
}
