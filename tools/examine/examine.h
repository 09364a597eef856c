// The two questions the tool answers: about one plugin file, and about the plugin
// folders of a service directory. Each prints its answer and returns the exit
// status: 0 when nothing would fail, 1 otherwise.
#pragma once

#include <string>

#include "tools/examine/account.h"

namespace zoexamine {

struct Options {
    bool json = false;
    Account account;  // whose service the answers are for
    long timeoutMs = 10000;
    unsigned quarantine = 3;  // crash records that quarantine a plugin, as the units say; 0: off
};

int ExamineFile(const std::string& path, const Options& options);
int ExamineDirectory(const std::string& directory, const Options& options);

}  // namespace zoexamine
