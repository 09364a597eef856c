// The stop's watchdog thread: what it reads of the main and dispatch threads, its
// warnings and its deadline.
#include "plugins/stop_watchdog.h"

#include <sysexits.h>
#include <unistd.h>

#include <chrono>

#include <wx/log.h>
#include <wx/thread.h>

#include "base/thread_note.h"
#include "plugins/library.h"
#include "pt/thread.h"

namespace {

// How often the watchdog looks; the warnings and the deadline are this exact.
const int kLookMs = 100;

typedef std::chrono::steady_clock Clock;

unsigned long long SecondsSince(Clock::time_point since, Clock::time_point now)
{
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

}  // namespace

// What holds up the stop at one look.
struct CStopWatchdog::Holdup {
    bool inCall = false;    // a plugin call, rather than a step of the stop itself
    bool dispatch = false;  // the call is the dispatch thread's, not the main thread's
    uint32_t serial = 0;    // tells a thread's calls apart
    std::string plugin;     // the plugin file called
    const char* call = "";  // the entry point called
    const char* step = "";  // the step of the stop

    bool SameCall(const Holdup& other) const
    {
        return inCall && other.inCall && dispatch == other.dispatch && serial == other.serial;
    }
};

class CStopWatchdog::Thread : public pt::thread {
public:
    Thread(CStopWatchdog& watchdog, wxLog* log) : pt::thread(false), m_watchdog(watchdog), m_log(log) {}
    ~Thread() override { waitfor(); }

protected:
    void execute() override;
    void cleanup() override {}

private:
    void Watch();

    CStopWatchdog& m_watchdog;
    wxLog* const m_log;  // the main thread's active log target at the start of the stop
};

void CStopWatchdog::Thread::execute()
{
    // The framework keeps what other threads log until the main thread flushes it,
    // and the main thread is the one held up: this thread's records go to the
    // target at once. A framework that was not initialised logs every thread's
    // records at once anyway.
    zo::g_threadNote.role = "watchdog thread";
    const bool kept = !wxThread::IsMain();
    if (kept)
        wxLog::SetThreadActiveTarget(m_log);
    Watch();
    if (kept)
        wxLog::SetThreadActiveTarget(nullptr);
}

void CStopWatchdog::Thread::Watch()
{
    const unsigned long deadline = m_watchdog.m_deadlineSec;
    const unsigned warnEvery = m_watchdog.m_warnEverySec;
    const Clock::time_point start = Clock::now();
    Holdup seen;
    Clock::time_point seenSince = start;
    unsigned warnings = 0;
    while (!relax(kLookMs)) {
        const Clock::time_point now = Clock::now();
        const Holdup holdup = m_watchdog.Look();
        if (!holdup.SameCall(seen)) {
            seenSince = now;
            warnings = 0;
        }
        seen = holdup;
        if (holdup.inCall && SecondsSince(seenSince, now) >= static_cast<unsigned long long>(warnings + 1) * warnEvery) {
            ++warnings;
            wxLogWarning("%s: plugin %s has not returned from %s for %u s", m_watchdog.m_phase,
                         zo::FileNameText(holdup.plugin), holdup.call, warnings * warnEvery);
        }
        if (deadline && SecondsSince(start, now) >= deadline) {
            if (holdup.inCall)
                wxLogError("%s: plugin %s has not returned from %s; giving up after %lu s and exiting at once",
                           m_watchdog.m_phase, zo::FileNameText(holdup.plugin), holdup.call, deadline);
            else
                wxLogError("%s: still %s; giving up after %lu s and exiting at once", m_watchdog.m_phase, holdup.step,
                           deadline);
            m_watchdog.m_onDeadline();
            return;
        }
    }
}

CStopWatchdog::CStopWatchdog(unsigned warnEverySec, const char* phase, unsigned long deadlineSec)
    : m_warnEverySec(warnEverySec),
      m_phase(phase),
      m_deadlineSec(deadlineSec),
      m_onDeadline(&CStopWatchdog::ExitAtDeadline),
      m_pThread(nullptr),
      m_step(""),
      m_bStepWaitsForDispatch(false),
      m_bInCall(false),
      m_callSerial(0),
      m_call(""),
      m_dispatchSerial(0),
      m_dispatchPlugin(nullptr),
      m_dispatchCall("")
{
}

CStopWatchdog::~CStopWatchdog()
{
    End();
}

void CStopWatchdog::ExitAtDeadline()
{
    wxLog::FlushActive();
    // Nothing else may run: no destructor, no exit handler, no plugin code.
    _exit(EX_SOFTWARE);
}

void CStopWatchdog::Begin(const char* step)
{
    Step(step);
    m_pThread = new Thread(*this, wxLog::GetActiveTarget());
    if (!m_pThread->start()) {
        wxLogError("Could not start the stop watchdog thread.");
        delete m_pThread;
        m_pThread = nullptr;
    }
}

void CStopWatchdog::End()
{
    if (!m_pThread)
        return;
    m_pThread->signal();
    delete m_pThread;
    m_pThread = nullptr;
}

void CStopWatchdog::Step(const char* what, bool waitsForDispatch)
{
    pt::lock_guard hold(m_lock);
    m_step = what;
    m_bStepWaitsForDispatch = waitsForDispatch;
}

void CStopWatchdog::EnterCall(const std::string& plugin, const char* call)
{
    pt::lock_guard hold(m_lock);
    m_bInCall = true;
    ++m_callSerial;
    m_callPlugin = plugin;
    m_call = call;
    // The text stays as it is until the next call: only this thread writes it.
    zo::g_threadNote.plugin = m_callPlugin.c_str();
    zo::g_threadNote.call = call;
}

void CStopWatchdog::LeaveCall()
{
    zo::g_threadNote.call = nullptr;
    zo::g_threadNote.plugin = nullptr;
    pt::lock_guard hold(m_lock);
    m_bInCall = false;
}

std::string CStopWatchdog::CallingPlugin()
{
    pt::lock_guard hold(m_lock);
    return m_bInCall ? m_callPlugin : std::string();
}

CStopWatchdog::Holdup CStopWatchdog::Look()
{
    Holdup h;
    pt::lock_guard hold(m_lock);
    h.step = m_step;
    if (m_bInCall) {
        h.inCall = true;
        h.serial = m_callSerial;
        h.plugin = m_callPlugin;
        h.call = m_call;
    } else if (m_bStepWaitsForDispatch) {
        // The names may be those of the call after the one the serial counts; a
        // mixed reading lasts one look, since the serial changes with the call.
        const uint32_t serial = m_dispatchSerial.load(std::memory_order_acquire);
        const std::string* plugin = m_dispatchPlugin.load(std::memory_order_relaxed);
        if ((serial & 1) && plugin) {
            h.inCall = true;
            h.dispatch = true;
            h.serial = serial;
            h.plugin = *plugin;
            h.call = m_dispatchCall.load(std::memory_order_relaxed);
        }
    }
    return h;
}
