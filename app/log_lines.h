// A log target that writes every framework log record as one line on standard
// error, for a service manager that keeps standard error as its log.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

class wxLogLines : public wxLog {
public:
    // Decides once whether standard error leads to the system journal.
    wxLogLines();

protected:
    // The record's own text, without the time stamp and level prefix that the
    // framework's formatter would add: the journal stamps its own time.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
    void DoLogText(const wxString& msg) override;

private:
    void Write(wxLogLevel level, const wxString& text);

    // Standard error is the journal's stream, which takes a leading "<N>" as the
    // record's syslog priority N.
    const bool m_bPriorities;
};
