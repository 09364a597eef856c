// Bounds the core's stop, or its start: tells the operator which plugin call holds
// it up, and ends the process once it outlasts its deadline.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "pt/mutex.h"

class CStopWatchdog {
public:
    static constexpr unsigned long kDefaultDeadlineSec = 60;

    // warnEverySec: how long one plugin call may hold up the stop before each warning.
    // phase: what the warnings say is held up, "Stopping" or "Starting".
    explicit CStopWatchdog(unsigned warnEverySec = 10, const char* phase = "Stopping",
                           unsigned long deadlineSec = kDefaultDeadlineSec);
    ~CStopWatchdog();
    CStopWatchdog(const CStopWatchdog&) = delete;
    CStopWatchdog& operator=(const CStopWatchdog&) = delete;

    // Main thread, outside the stop. Seconds from the start of the stop to its
    // deadline; 0: no deadline, warnings only.
    void SetDeadline(unsigned long seconds) { m_deadlineSec = seconds; }
    unsigned long Deadline() const { return m_deadlineSec; }
    // Main thread, outside the stop. Runs on the watchdog's thread at the deadline,
    // once the error is logged, and ends the process without running any more of
    // the plugins' code. Should it return, the watchdog stops watching and the stop
    // goes on waiting.
    void SetDeadlineHandler(std::function<void()> handler) { m_onDeadline = std::move(handler); }
    // The handler of a core that was given none: flushes the log and ends the
    // process at once with status EX_SOFTWARE.
    static void ExitAtDeadline();

    // Main thread: Begin is the first thing of the stop, End the last; step is the
    // first step.
    void Begin(const char* step = "beginning the stop");
    void End();
    // Main thread: the step of the stop under way. A step that waits for the
    // dispatch thread to end is held up by that thread's current call.
    void Step(const char* what, bool waitsForDispatch = false);
    // Main thread, around each plugin call of the stop or the start. They also note
    // the call for a crash report on this thread.
    void EnterCall(const std::string& plugin, const char* call);
    void LeaveCall();
    // Any thread: the plugin file of the main thread's call under way, "" when none.
    std::string CallingPlugin();

    // Dispatch thread only, around each Write and IOCTL call, whether or not a stop
    // runs: plain stores, no lock and no locked instruction. plugin must stay in
    // the plugin table, which does not change while the dispatch thread runs. The
    // serial is odd while a call is under way; its store at the call's start
    // publishes the names stored before it.
    void DispatchCall(const std::string& plugin, const char* call)
    {
        m_dispatchPlugin.store(&plugin, std::memory_order_relaxed);
        m_dispatchCall.store(call, std::memory_order_relaxed);
        m_dispatchSerial.store(m_dispatchSerial.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    void DispatchReturned()
    {
        m_dispatchSerial.store(m_dispatchSerial.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // The dispatch thread itself, in signal context: the plugin and entry point of
    // its call under way. False, with nothing set, outside a call.
    bool DispatchNote(const char*& plugin, const char*& call) const
    {
        const std::string* const p = m_dispatchPlugin.load(std::memory_order_relaxed);
        if (!(m_dispatchSerial.load(std::memory_order_relaxed) & 1) || !p)
            return false;
        plugin = p->c_str();
        call = m_dispatchCall.load(std::memory_order_relaxed);
        return true;
    }

private:
    class Thread;
    struct Holdup;

    // What holds up the stop right now; on the watchdog's thread.
    Holdup Look();

    const unsigned m_warnEverySec;
    const char* const m_phase;
    // Main thread outside the stop; the watchdog's thread reads them once started.
    unsigned long m_deadlineSec;
    std::function<void()> m_onDeadline;
    Thread* m_pThread;  // main thread only: exists between Begin and End

    pt::mutex m_lock;                        // guards the main thread's notes below
    const char* m_step GUARDED_BY(m_lock);  // the step of the stop under way
    // The step waits for the dispatch thread. The main thread takes m_lock to leave
    // such a step, so the plugin table stays as it is while the watchdog reads a
    // name the dispatch thread published.
    bool m_bStepWaitsForDispatch GUARDED_BY(m_lock);
    bool m_bInCall GUARDED_BY(m_lock);            // a Close or Unload call is under way
    uint32_t m_callSerial GUARDED_BY(m_lock);     // one more at each call's start
    std::string m_callPlugin GUARDED_BY(m_lock);  // the plugin file called
    const char* m_call GUARDED_BY(m_lock);        // the entry point called

    // Written by the dispatch thread alone, read by the watchdog without a lock. On a
    // cache line of their own: they change at every call, and what lies beside this
    // object is read by senders at every event.
    alignas(64) std::atomic<uint32_t> m_dispatchSerial;
    std::atomic<const std::string*> m_dispatchPlugin;
    std::atomic<const char*> m_dispatchCall;
};
