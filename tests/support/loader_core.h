// A test core with the two plugin directories beside its executable, for tests of
// loading, opening, closing and unloading through the core's own loader.
#pragma once

#include <string>
#include <vector>

#include <wx/log.h>

#include "support/core_fixture.h"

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

// The library at path is mapped in this process (loaded and not yet released).
bool IsMapped(const std::string& path);

class LoaderCore : public TestCore {
public:
    // makeDirectories false leaves "plugins" and "protected-plugins" absent.
    explicit LoaderCore(bool makeDirectories = true);
    // Closes and unloads through the core whatever the loader still holds, with the
    // log still captured, before the stop sequence.
    ~LoaderCore();

    // The file names of the plugin table, in table order.
    std::vector<std::string> TableNames();
    // The record of the plugin with this file name, or null.
    PLUGININFO* Find(const std::string& fileName);

    const std::string plugins, protectedPlugins;  // the two directories
    LogCapture log;
};

}  // namespace zotest
