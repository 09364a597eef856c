// A log target that turns every framework log record into one system log record.
#pragma once

#include <wx/buffer.h>
#include <wx/log.h>
#include <wx/string.h>

class wxLogSyslog : public wxLog {
public:
    // Logs under the identity "UNKNOWN".
    wxLogSyslog();
    // Logs under ident; a null pointer gives the empty identity.
    explicit wxLogSyslog(const char* ident);
    ~wxLogSyslog() override;

    // The syslog priority of a framework log level; levels above wxLOG_Trace are LOG_INFO.
    static int Priority(wxLogLevel level);

protected:
    // The record's own text goes out, without the time stamp and level prefix that
    // the framework's formatter would add.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
    void DoLogText(const wxString& msg) override;

private:
    void Write(wxLogLevel level, const wxString& text);

    wxString m_ident;  // the identity, unchanged for the object's life
    // The bytes handed to openlog: the system keeps using that pointer until
    // closelog, so they live as long as the object and never change.
    wxCharBuffer m_identBytes;
};
