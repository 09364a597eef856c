// The plugin lines of plugins.xml as the service wrote them, for tests that compare
// another answer with the service's own.
#pragma once

#include <string>
#include <vector>

namespace zotest {

struct PluginReport {
    std::vector<std::string> table;      // "ID Filename" of each loaded plugin, in table order
    std::vector<std::string> notLoaded;  // the names reported as not loaded
};

PluginReport ReadPluginReport(const std::string& path);

}  // namespace zotest
