// A log target that writes every framework log record as one line on standard
// error, for a service manager that keeps standard error as its log.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include "app/log_record_text.h"

class wxLogLines : public wxLogRecordText {
public:
    // Decides once whether standard error leads to the system journal.
    wxLogLines();
    bool Priorities() const { return m_bPriorities; }

protected:
    // The record's own text, without a time stamp: the journal stamps its own time.
    void Write(wxLogLevel level, const wxString& text) override;

private:
    // Standard error is the journal's stream, which takes a leading "<N>" as the
    // record's syslog priority N.
    const bool m_bPriorities;
};
