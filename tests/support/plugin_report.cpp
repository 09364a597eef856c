/*
 * Scans the report's text for Plugin elements and sorts them by OpenCode, skipping the first; it
 * relies on each element's attributes standing on one line.
 */
#include "support/plugin_report.h"

#include "support/test_support.h"

namespace zotest {
namespace {

std::string Attribute(const std::string& line, const std::string& name)
{
    const size_t at = line.find(" " + name + "=\"");
    if (at == std::string::npos)
        return "";
    // Skips the space, the equals sign and the opening quote: for ID found at 10, the value starts
    // at 15.
    const size_t value = at + name.size() + 3;
    return line.substr(value, line.find('"', value) - value);
}

}  // namespace

PluginReport ReadPluginReport(const std::string& path)
{
    PluginReport report;
    const std::string text = ReadFile(path);
    bool core = true;  // the first Plugin line is the executable's
    for (size_t at = text.find("<Plugin "); at != std::string::npos; at = text.find("<Plugin ", at + 1)) {
        // With no line end left, the count runs past the text and substr stops at its end.
        const std::string line = text.substr(at, text.find('\n', at) - at);
        if (core) {
            core = false;
            continue;
        }
        if (Attribute(line, "OpenCode") == "79")
            report.notLoaded.push_back(Attribute(line, "Filename"));
        else
            report.table.push_back(Attribute(line, "ID") + " " + Attribute(line, "Filename"));
    }
    return report;
}

}  // namespace zotest
