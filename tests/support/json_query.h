// JSON output read back by a real parser.
#pragma once

#include <string>

namespace zotest {

// What a Python expression over the JSON document d prints, without the line end;
// a test failure with the parser's complaint when the text is not JSON.
std::string FromJson(const std::string& json, const std::string& expression);

}  // namespace zotest
