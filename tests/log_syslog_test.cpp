// The system log target, read back from a /dev/log socket that the test owns
// inside a private mount namespace.
// test-labels: unit
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include "app/log_syslog.h"
#include "support/private_mounts.h"
#include "support/syslog_sink.h"
#include "support/test_support.h"

using namespace zotest;

namespace {

// Logs through the framework with a wxLogSyslog as active target, then compares the severity,
// facility, identity, pid and text of the records that the sink received. One global environment
// starts the framework for the whole program, while the fixture gives each test its own directory,
// sink and mounts. The tests share an order: install a target for a scope, log, wait with
// ExpectRecords, then read the records. The sink accumulates during a test, so expected counts are
// totals since SetUp.
class WxEnvironment : public ::testing::Environment {
    void SetUp() override { ASSERT_TRUE(wxInitialize()) << "The framework must initialise."; }
    void TearDown() override { wxUninitialize(); }
};
::testing::Environment* const g_wx = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// Makes a target the framework's active one for a scope; deletes it afterwards,
// which closes the system log connection.
class ActiveTarget {
public:
    // One call both installs the new target and yields the one to restore. The target must come
    // from new, since the destructor deletes it.
    explicit ActiveTarget(wxLog* target) : m_previous(wxLog::SetActiveTarget(target)) {}
    // Restoring comes first: it hands back the scoped target, which is then deleted when it is no
    // longer active. Nothing may install another target in this scope and leave it there, or that
    // one would be deleted instead.
    ~ActiveTarget() { delete wxLog::SetActiveTarget(m_previous); }

private:
    wxLog* m_previous;
};

// The syslog constants hold the facility above three severity bits, so LOG_DAEMON, 24, becomes the
// bare number 3.
const int kDaemonFacility = LOG_DAEMON >> 3;

class LogSyslogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here returns before the sink exists, and the test body does not run.
        if (!PrivateMountsAvailable())
            GTEST_SKIP() << "These tests need a private mount namespace (root and unshare -m) for their own /dev/log.";
        // The sink must exist before the mounts are entered, because its path is passed to them.
        m_sink.reset(new SyslogSink(m_dir / "log"));
        ASSERT_EQ(EnterPrivateMounts({m_sink->path()}), "") << "The private mount namespace could not be set up.";
    }

    // Waits until count records arrived.
    void ExpectRecords(size_t count)
    {
        // A failed ASSERT leaves only this helper, not the calling test, which is why the loops
        // over records are also bounded by the number received.
        ASSERT_TRUE(m_sink->WaitFor([&](const std::vector<SyslogRecord>& r) { return r.size() >= count; }))
            << "Every record must reach /dev/log; got " << m_sink->Records().size() << " of " << count << ".";
        EXPECT_EQ(m_sink->Records().size(), count) << "Each log call must make exactly one record.";
    }

    // Declared before the sink so that it is destroyed after it; the socket's directory outlives
    // the socket.
    TempDir m_dir;
    std::unique_ptr<SyslogSink> m_sink;
};

TEST_F(LogSyslogTest, EachLevelArrivesAtItsPriorityWithIdentityPidAndDaemonFacility)
{
    // Rows are sent in table order and compared by index. Several levels share LOG_INFO, so the
    // distinct texts show which record belongs to which level.
    struct Case {
        wxLogLevel level;
        int priority;
        const char* text;
    } cases[] = {
        {wxLOG_FatalError, LOG_CRIT, "a fatal error"},
        {wxLOG_Error, LOG_ERR, "an error"},
        {wxLOG_Warning, LOG_WARNING, "a warning"},
        {wxLOG_Message, LOG_INFO, "a message"},
        {wxLOG_Status, LOG_NOTICE, "a status message"},
        {wxLOG_Info, LOG_INFO, "a verbose message"},
        {wxLOG_Debug, LOG_DEBUG, "a debug message"},
        {wxLOG_Trace, LOG_DEBUG, "a trace message"},
        {wxLOG_Progress, LOG_INFO, "level 8"},
        {wxLOG_User, LOG_INFO, "level 100"},
    };
    // The plain pointer serves the direct LogRecord call below; ActiveTarget owns the object.
    wxLogSyslog* target = new wxLogSyslog("zodvrserver");
    ActiveTarget active(target);
    for (const auto& c : cases) {
        // The framework ends the process on a fatal error before any target sees
        // it, so that level reaches the target as a record handed to it directly.
        if (c.level == wxLOG_FatalError)
            target->LogRecord(c.level, c.text, wxLogRecordInfo());
        else
            wxLogGeneric(c.level, "%s", c.text);
    }
    ExpectRecords(sizeof cases / sizeof cases[0]);

    const auto& records = m_sink->Records();
    for (size_t i = 0; i < records.size() && i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        const SyslogRecord& r = records[i];
        SCOPED_TRACE(c.text);
        EXPECT_EQ(r.severity, c.priority) << "Level " << c.level << " must map to syslog priority " << c.priority << ".";
        EXPECT_EQ(r.facility, kDaemonFacility) << "Records must carry the facility LOG_DAEMON.";
        EXPECT_EQ(r.ident, "zodvrserver") << "Records must carry the identity given to the target.";
        EXPECT_EQ(r.pid, getpid()) << "Records must carry the process id.";
        EXPECT_EQ(r.text, c.text) << "The record text must be the message alone, without time stamp or level prefix.";
    }
}

TEST_F(LogSyslogTest, TextIsWrittenUnchangedAsUtf8)
{
    // The first text would be misread if it were ever used as a format, the second must keep its
    // doubled percent sign, and the third needs multibyte characters.
    const std::string texts[] = {
        "plugin /opt/%s%d%n%x.so load returned 1 error 2",
        "100% done, %% left",
        "Aufnahme \xE2\x80\x9ETagesschau\xE2\x80\x9C \xE2\x80\x93 5 \xE2\x82\xAC",
    };
    {
        ActiveTarget active(new wxLogSyslog("zodvrserver"));
        // Passing the text as an argument keeps wxLogError itself from expanding its percent
        // signs.
        for (const auto& text : texts)
            wxLogError("%s", wxString::FromUTF8(text.c_str()));
    }
    ExpectRecords(sizeof texts / sizeof texts[0]);
    for (size_t i = 0; i < m_sink->Records().size() && i < sizeof texts / sizeof texts[0]; ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(m_sink->Records()[i].text, texts[i])
            << "A message must reach the system log byte for byte, percent signs and all, in UTF-8.";
        EXPECT_EQ(m_sink->Records()[i].severity, LOG_ERR);
    }
}

TEST_F(LogSyslogTest, IdentityIsKeptForTheTargetsLife)
{
    struct Case {
        const char* name;
        // A factory delays construction until the row's own scope, so only one of these targets
        // exists at a time.
        std::function<wxLogSyslog*()> make;
        const char* ident;
    } cases[] = {
        {"default constructor", [] { return new wxLogSyslog(); }, "UNKNOWN"},
        {"null identity", [] { return new wxLogSyslog(nullptr); }, ""},
        {"identity from a buffer freed after construction",
         [] {
             std::unique_ptr<std::string> ident(new std::string("zodvrserver"));
             wxLogSyslog* target = new wxLogSyslog(ident->c_str());
             // The buffer is overwritten with eleven X characters and then freed on return. Since
             // openlog keeps just the pointer it is given, a target without its own copy would
             // lose the identity.
             ident->assign(ident->size(), 'X');
             return target;
         },
         "zodvrserver"},
    };
    // Runs 1, 2, 3 over the rows, as earlier records stay in the sink; the row's own record is the
    // last one.
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            ActiveTarget active(c.make());
            wxLogMessage("who logs this");
        }
        ExpectRecords(++count);
        const SyslogRecord& r = m_sink->Records().back();
        EXPECT_EQ(r.ident, c.ident) << "The record must carry the identity the target was built with.";
        EXPECT_EQ(r.pid, getpid());
        EXPECT_EQ(r.text, "who logs this");
    }
}

}  // namespace
