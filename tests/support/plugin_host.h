// An idle core with the two plugin directories beside its executable, for tests of
// loading, opening, closing and unloading with real plugin libraries.
#pragma once

#include <string>
#include <vector>

#include <wx/log.h>

#include "support/idle_core.h"

namespace zotest {

// The framework's log messages for as long as the object lives, instead of the
// previous target.
class LogCapture : public wxLog {
public:
    struct Message {
        wxLogLevel level;
        std::string text;
    };
    LogCapture();
    ~LogCapture() override;
    std::vector<Message> Messages() const { return m_messages; }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxLog* m_previous;
    std::vector<Message> m_messages;
};

class PluginHost {
public:
    // makeDirectories false leaves "plugins" and "protected-plugins" absent.
    explicit PluginHost(bool makeDirectories = true);
    // Closes and unloads whatever is still loaded.
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // The file names of the plugin table, in table order.
    std::vector<std::string> TableNames() const;
    // The record of the plugin with this file name, or null.
    PLUGININFO* Find(const std::string& fileName);

    IdleCore idle;
    dvrcore& core;
    const std::string plugins, protectedPlugins;  // the two directories
    LogCapture log;
};

}  // namespace zotest
