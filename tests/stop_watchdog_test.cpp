// The stop watchdog on its own: what it names as holding up the stop, when it
// warns, what happens at its deadline. The framework is initialised, so it keeps
// what other threads log for the main thread, which here never flushes: every
// record the tests see came from the watchdog's thread straight to the target.
// test-labels: unit, threaded
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include "plugins/stop_watchdog.h"
#include "support/test_support.h"

using zotest::WaitUntil;

namespace {

// Google Test calls SetUp before the first test and TearDown after the last, so one initialisation
// of wxWidgets spans the tests here. Registering the object below hands its ownership to Google
// Test.
class WxEnvironment : public ::testing::Environment {
    void SetUp() override { ASSERT_TRUE(wxInitialize()) << "The framework must initialise."; }
    void TearDown() override { wxUninitialize(); }
};
::testing::Environment* const g_wx = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// Two messages are equal when level and text agree; the time and the thread of a record are not
// kept, so a test can write out the exact list it expects.
struct Message {
    wxLogLevel level;
    std::string text;
    bool operator==(const Message& o) const { return level == o.level && text == o.text; }
};

void PrintTo(const Message& m, std::ostream* os) { *os << "level " << m.level << ": \"" << m.text << "\""; }

// The active target while it lives; other threads may log to it as the test reads it.
class SharedCapture : public wxLog {
public:
    SharedCapture() : m_previous(wxLog::SetActiveTarget(this)) { pthread_mutex_init(&m_lock, nullptr); }
    ~SharedCapture() override
    {
        // The former target goes back before the mutex is destroyed, because a record routed here
        // afterwards would lock a mutex that is gone.
        wxLog::SetActiveTarget(m_previous);
        pthread_mutex_destroy(&m_lock);
    }

    std::vector<Message> Messages()
    {
        pthread_mutex_lock(&m_lock);
        // Copied under the lock, since a push_back from another thread may move the elements while
        // a test walks them.
        const std::vector<Message> messages = m_messages;
        pthread_mutex_unlock(&m_lock);
        return messages;
    }

protected:
    // Overrides the record hook rather than the text hooks, so the message arrives without the
    // time stamp and level prefix that wxLog's own formatting adds, and tests can compare whole
    // strings.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        pthread_mutex_lock(&m_lock);
        m_messages.push_back({level, msg.utf8_string()});
        pthread_mutex_unlock(&m_lock);
    }

private:
    wxLog* m_previous;
    pthread_mutex_t m_lock;           // guards m_messages
    std::vector<Message> m_messages;  // m_lock
};

bool Logged(SharedCapture& log, const Message& m)
{
    for (const Message& seen : log.Messages())
        if (seen == m)
            return true;
    return false;
}

// A dispatch thread blocked in a call until released; the constructor returns once
// the call is published.
class BlockedDispatch {
public:
    BlockedDispatch(CStopWatchdog& watchdog, const std::string& plugin, const char* call)
        : m_plugin(plugin), m_thread([&watchdog, this, call] {
              watchdog.DispatchCall(m_plugin, call);
              m_published = true;
              while (!m_release)
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              watchdog.DispatchReturned();
          })
    {
        EXPECT_TRUE(WaitUntil([&] { return m_published.load(); })) << "The dispatch thread did not make its call.";
    }
    ~BlockedDispatch()
    {
        m_release = true;
        m_thread.join();
    }

private:
    const std::string m_plugin;
    std::atomic<bool> m_published{false};
    std::atomic<bool> m_release{false};
    // Declared last, because members are initialised in declaration order and the thread starts
    // reading m_plugin and m_release at once.
    std::thread m_thread;
};

TEST(StopWatchdog, AtTheDeadlineTheErrorNamesWhatHoldsUpTheStopAndTheHandlerRuns)
{
    enum Holder { kMainCall, kDispatchCall, kNoCall };
    struct Case {
        const char* what;
        const char* step;
        bool waitsForDispatch;
        Holder holder;
        const char* error;
    } cases[] = {
        {"a Close call of the main thread", "closing the plugins", false, kMainCall,
         "Stopping: plugin a.so has not returned from Close; giving up after 1 s and exiting at once"},
        {"a Write call of the dispatch thread the step waits for", "ending the event handler thread", true,
         kDispatchCall, "Stopping: plugin b.so has not returned from Write; giving up after 1 s and exiting at once"},
        {"a dispatch call the step does not wait for", "ending the scheduler thread", false, kDispatchCall,
         "Stopping: still ending the scheduler thread; giving up after 1 s and exiting at once"},
        {"no plugin call", "unloading the plugins", false, kNoCall,
         "Stopping: still unloading the plugins; giving up after 1 s and exiting at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedCapture log;
        CStopWatchdog watchdog;
        std::atomic<int> handled{0};
        watchdog.SetDeadline(1);
        watchdog.SetDeadlineHandler([&] { ++handled; });
        {
            // The dispatch thread is inside its call when the stop begins, as it is
            // when a stop comes during a call: a thread still starting would leave
            // the deadline to whatever the machine gives it.
            std::unique_ptr<BlockedDispatch> dispatch;
            if (c.holder == kDispatchCall)
                dispatch.reset(new BlockedDispatch(watchdog, "b.so", "Write"));
            watchdog.Begin();
            watchdog.Step(c.step, c.waitsForDispatch);
            if (c.holder == kMainCall)
                watchdog.EnterCall("a.so", "Close");
            EXPECT_TRUE(WaitUntil([&] { return handled > 0; }))
                << "The deadline handler must run once the stop outlasts its deadline.";
            if (c.holder == kMainCall)
                watchdog.LeaveCall();
        }
        watchdog.End();
        EXPECT_EQ(handled, 1) << "The handler runs once; then the watchdog stops watching.";
        EXPECT_EQ(log.Messages(), (std::vector<Message>{{wxLOG_Error, c.error}}));
    }
}

TEST(StopWatchdog, WithoutADeadlineAHeldUpCallIsNamedAgainEveryPeriodUntilItReturns)
{
    SharedCapture log;
    // With a period of 1 s the warnings are due at 1 s and 2 s. The test leaves the call as soon
    // as it sees the second, well before a third at 3 s, so exactly two messages are expected.
    CStopWatchdog watchdog(1);
    std::atomic<int> handled{0};
    watchdog.SetDeadline(0);
    watchdog.SetDeadlineHandler([&] { ++handled; });
    watchdog.Begin();
    watchdog.Step("closing the plugins");
    watchdog.EnterCall("stuck.so", "Close");
    const Message second = {wxLOG_Warning, "Stopping: plugin stuck.so has not returned from Close for 2 s"};
    EXPECT_TRUE(WaitUntil([&] { return Logged(log, second); }, std::chrono::seconds(10)))
        << "The warning must come again while the call holds up the stop.";
    watchdog.LeaveCall();
    watchdog.End();
    EXPECT_EQ(log.Messages(),
              (std::vector<Message>{{wxLOG_Warning, "Stopping: plugin stuck.so has not returned from Close for 1 s"},
                                    second}));
    EXPECT_EQ(handled, 0) << "Without a deadline the stop is never given up.";
}

// The same plugin called again and again, each call short, for longer than a warning
// takes. A call counts as short when it returned within the warning period as the
// calling thread measures it: one the machine held up for a second does hold up
// the stop, and the watchdog is right to name it, so such a round is run again.
TEST(StopWatchdog, CallsThatReturnDoNotHoldUpTheStop)
{
    const std::string plugin = "busy.so";
    const auto period = std::chrono::seconds(1);
    for (int round = 1;; ++round) {
        SharedCapture log;
        CStopWatchdog watchdog(1);
        watchdog.SetDeadline(0);
        watchdog.Begin();
        watchdog.Step("ending the event handler thread", true);
        std::atomic<bool> done{false};
        std::chrono::steady_clock::duration longest{};
        std::thread dispatch([&] {
            while (!done) {
                const auto start = std::chrono::steady_clock::now();
                watchdog.DispatchCall(plugin, "Write");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                watchdog.DispatchReturned();
                longest = std::max(longest, std::chrono::steady_clock::now() - start);
            }
        });
        // Long enough for a warning, had the watchdog taken the calls for one.
        std::this_thread::sleep_for(period + period / 2);
        done = true;
        dispatch.join();
        watchdog.End();
        if (longest < period) {
            EXPECT_EQ(log.Messages(), std::vector<Message>{}) << "No single call held up the stop for a second.";
            return;
        }
        ASSERT_LT(round, 20) << "Every round had a call the machine held up for a second or more.";
    }
}

}  // namespace
