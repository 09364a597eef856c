// The framework's error messages, captured for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>

#include <wx/log.h>

namespace zotest {

// Error messages logged while the object lives.
class CapturedLog : public wxLog {
public:
    CapturedLog() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~CapturedLog() override { wxLog::SetActiveTarget(m_previous); }
    std::string Errors()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(m_lock);
        return m_errors;
    }

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (level == wxLOG_Error)
            m_errors += msg.ToStdString() + "\n";
    }

private:
    wxLog* m_previous;
    std::mutex m_lock;  // guards m_errors
    std::string m_errors;
};

}  // namespace zotest
