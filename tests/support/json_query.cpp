/*
 * Runs python3 with the expression pasted into a short script and the document on its standard
 * input.
 */
#include "support/json_query.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zotest {

std::string FromJson(const std::string& json, const std::string& expression)
{
    Process python({"python3", "-c", "import json, sys\nd = json.load(sys.stdin)\nprint(" + expression + ")"});
    python.WriteStdin(json);
    // json.load reads to the end of input, so the script cannot go on until this.
    python.CloseStdin();
    EXPECT_EQ(python.Wait(), 0) << "Not valid JSON:\n" << json << "\n" << python.Output();
    std::string out = python.Output();
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace zotest
