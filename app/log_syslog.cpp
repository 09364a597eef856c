// The system log target.
#include "app/log_syslog.h"

#include <syslog.h>

wxLogSyslog::wxLogSyslog() : wxLogSyslog("UNKNOWN") {}

wxLogSyslog::wxLogSyslog(const char* ident)
    : m_ident(wxString::FromUTF8(ident ? ident : "")), m_identBytes(ident ? ident : "")
{
    openlog(m_identBytes.data(), LOG_PID | LOG_CONS, LOG_DAEMON);
}

wxLogSyslog::~wxLogSyslog() { closelog(); }

int wxLogSyslog::Priority(wxLogLevel level)
{
    static const int priorities[] = {
        LOG_CRIT,     // wxLOG_FatalError
        LOG_ERR,      // wxLOG_Error
        LOG_WARNING,  // wxLOG_Warning
        LOG_INFO,     // wxLOG_Message
        LOG_NOTICE,   // wxLOG_Status
        LOG_INFO,     // wxLOG_Info
        LOG_DEBUG,    // wxLOG_Debug
        LOG_DEBUG,    // wxLOG_Trace
    };
    return level < sizeof priorities / sizeof priorities[0] ? priorities[level] : LOG_INFO;
}

void wxLogSyslog::Write(wxLogLevel level, const wxString& text)
{
    // The text is data, never the format: a percent sign in a file name stays as it is.
    syslog(Priority(level), "%s", text.utf8_str().data());
}
