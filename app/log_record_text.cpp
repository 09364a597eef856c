// The record text common to the log targets.
#include "app/log_record_text.h"

void wxLogRecordText::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    Write(level, msg);
}

void wxLogRecordText::DoLogTextAtLevel(wxLogLevel level, const wxString& msg) { Write(level, msg); }

// Text without a level is an ordinary message.
void wxLogRecordText::DoLogText(const wxString& msg) { Write(wxLOG_Message, msg); }
