// A log target that turns every framework log record into one system log record.
#pragma once

#include <wx/buffer.h>
#include <wx/log.h>
#include <wx/string.h>

#include "app/log_record_text.h"

class wxLogSyslog : public wxLogRecordText {
public:
    // Logs under the identity "UNKNOWN".
    wxLogSyslog();
    // Logs under ident; a null pointer gives the empty identity.
    explicit wxLogSyslog(const char* ident);
    ~wxLogSyslog() override;

    // The syslog priority of a framework log level; levels above wxLOG_Trace are LOG_INFO.
    static int Priority(wxLogLevel level);

protected:
    void Write(wxLogLevel level, const wxString& text) override;

private:
    wxString m_ident;  // the identity, unchanged for the object's life
    // The bytes handed to openlog: the system keeps using that pointer until
    // closelog, so they live as long as the object and never change.
    wxCharBuffer m_identBytes;
};
