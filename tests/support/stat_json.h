// What zodvr-stat --json says of a running service, read through python3's json
// module and flattened to numbers by path.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zotest {

extern const char kPython[];

// Runs program with input on its standard input; its output and exit status.
std::string RunTool(const std::vector<std::string>& argv, const std::string& input, int* status,
                    const RunAs* as = nullptr);

// "path=number" lines as a map; lines starting "family " are passed over.
std::map<std::string, int64_t> Numbers(const std::string& lines);

// zodvr-stat (at statPath) --json for dir, flattened: objects by key, senders by
// their id in hex ("senders.4e415453.counters.exported"), booleans as 0 and 1;
// empty when the tool did not answer.
std::map<std::string, int64_t> JsonCounters(const std::string& statPath, const std::string& dir);

}  // namespace zotest
