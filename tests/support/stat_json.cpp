// What zodvr-stat --json says of a running service.
#include "support/stat_json.h"

#include <gtest/gtest.h>

namespace zotest {

const char kPython[] = "/usr/bin/python3";

namespace {

// Python's bool is a kind of int, so it is tested first; otherwise True would print as "True" and
// not as 1. Strings, fractions and lists print nothing, which is why the list of senders is taken
// out and walked by id. {"a": {"b": true}} gives "a.b=1".
const char kFlattenJson[] = R"(
import json, sys
def walk(prefix, v):
    if isinstance(v, dict):
        for k, x in v.items():
            walk(prefix + k + '.', x)
    elif isinstance(v, bool):
        print(prefix[:-1] + '=' + str(int(v)))
    elif isinstance(v, int):
        print(prefix[:-1] + '=' + str(v))
d = json.load(sys.stdin)
senders = d.pop('senders')
walk('', d)
for s in senders:
    walk('senders.%x.' % s['id'], s)
)";

}  // namespace

std::string RunTool(const std::vector<std::string>& argv, const std::string& input, int* status, const RunAs* as)
{
    Process p(argv, {}, "", as);
    if (!input.empty())
        p.WriteStdin(input);
    // A program that reads its input to the end, as json.load does, would otherwise wait until the
    // deadline.
    p.CloseStdin();
    *status = p.Wait(std::chrono::seconds(60));
    return p.Output();
}

std::map<std::string, int64_t> Numbers(const std::string& lines)
{
    std::map<std::string, int64_t> numbers;
    for (const std::string& line : Lines(lines)) {
        if (line.compare(0, 7, "family ") == 0)
            continue;
        // Splitting at the last '=' lets the path hold one itself: "a=b=3" gives "a=b" the number
        // 3.
        const size_t eq = line.rfind('=');
        if (eq != std::string::npos && eq + 1 < line.size())
            numbers[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
    }
    return numbers;
}

std::map<std::string, int64_t> JsonCounters(const std::string& statPath, const std::string& dir)
{
    int status = 0;
    const std::string json = RunTool({statPath, "--json", dir}, "", &status);
    if (status != 0)
        return {};
    const std::string flat = RunTool({kPython, "-c", kFlattenJson}, json, &status);
    // A failed expectation does not return, so whatever numbers were printed still reach the
    // caller.
    EXPECT_EQ(status, 0) << "python3's json module should accept the output:\n" << json << flat;
    return Numbers(flat);
}

}  // namespace zotest
