// The common part of the log targets that take each framework log record as its
// own text and level, one record at a time.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

class wxLogRecordText : public wxLog {
protected:
    // The record's own text goes to Write, without the time stamp and level prefix
    // that the framework's formatter would add.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
    void DoLogText(const wxString& msg) override;

    // Hands on one record.
    virtual void Write(wxLogLevel level, const wxString& text) = 0;
};
