// The scheduler loop.
#include "core/scheduler_thread.h"

#include <stdint.h>
#include <time.h>

#include <string>

#include "base/thread_note.h"
#include "core/dvrcore.h"
#include "core/memory_limit.h"

// The jump between two clock readings in whole seconds, truncated toward zero;
// jumps beyond the 32-bit range are reported as its bounds.
static int32_t ClockJump(time_t now, time_t previous)
{
    const double d = difftime(now, previous);
    if (d >= 2147483647.0)
        return INT32_MAX;
    if (d <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(d);
}

void SchedulerThread::execute()
{
    zo::g_threadNote.role = "scheduler thread";
    dvrcore& core = *m_pCore;
    CSystemProbe& system = *core.m_pSystem;

    // The table is complete before the scheduler starts and stays so until it is
    // stopped; the size is read again at each step all the same.
    for (size_t i = 0; i < core.m_plugins.Size(); ++i) {
        PLUGININFO& plugin = core.m_plugins[i];
        if (plugin.library && plugin.loadParms.supportsRead)
            core.StartAsyncReader(plugin);
    }

    const uint32_t limit = zo::core::ProcessMemoryLimit(system);
    const bool enabled = core.Config();

    time_t previous = 0;
    while (!get_signaled()) {
        relax(100);
        const time_t now = system.Now();
        if (previous == 0) {
            if (enabled)
                core.Alarm(now);
        } else {
            const int32_t d = ClockJump(now, previous);
            if (d > 1 || d < -1)
                core.Log(wxString::Format("system time changed by %d seconds", static_cast<int>(d)));
        }
        uint64_t allocated = 0;
        if (enabled && now != previous && system.AllocatedBytes(allocated))
            core.Throttle(static_cast<uint64_t>(limit) < allocated, now);
        core.m_eventQueue.Budget().Watch(now);
        core.m_readThreadRefusals.Watch(now);
        core.m_statPublisher.Publish(core);
        previous = now;
    }
}
