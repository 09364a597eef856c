// The plugin author's guide quotes compiled sources only: every code block in it
// names a marked region of a file in the tree and holds that region verbatim.
#include <gtest/gtest.h>
#include <regex.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const std::string kSource = ZO_SOURCE_DIR;

// The groups of an extended regular expression that matches the whole line, or
// nothing when it does not match.
std::vector<std::string> Match(const std::string& line, const char* pattern)
{
    regex_t re;
    regmatch_t groups[4];
    std::vector<std::string> found;
    if (regcomp(&re, pattern, REG_EXTENDED) != 0) {
        ADD_FAILURE() << "Not a regular expression: " << pattern;
        return found;
    }
    if (regexec(&re, line.c_str(), 4, groups, 0) == 0) {
        for (const regmatch_t& g : groups)
            found.push_back(g.rm_so < 0 ? "" : line.substr(g.rm_so, g.rm_eo - g.rm_so));
    }
    regfree(&re);
    return found;
}

std::string Joined(const std::vector<std::string>& lines, size_t from, size_t to)
{
    std::string text;
    for (size_t i = from; i < to; ++i)
        text += lines[i] + "\n";
    return text;
}

// The regions of a source between "// [guide:NAME]" and "// [/guide:NAME]" lines ("#"
// for make and CMake files), by name; a region left open or named twice is a failure.
std::map<std::string, std::string> Regions(const std::string& path)
{
    static const char marker[] = R"(^[[:space:]]*(//|#)[[:space:]]*\[(/?)guide:([a-z0-9-]+)\][[:space:]]*$)";
    std::map<std::string, std::string> regions;
    const std::vector<std::string> lines = zotest::Lines(zotest::ReadFile(kSource + "/" + path));
    std::string open;
    size_t start = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> m = Match(lines[i], marker);
        if (m.empty())
            continue;
        if (m[2].empty()) {
            EXPECT_TRUE(open.empty()) << path << ": region " << m[3] << " opens inside " << open;
            open = m[3];
            start = i + 1;
        } else {
            EXPECT_EQ(m[3], open) << path << ": a region closes that is not open";
            EXPECT_TRUE(regions.emplace(open, Joined(lines, start, i)).second) << path << ": region " << open << " twice";
            open.clear();
        }
    }
    EXPECT_TRUE(open.empty()) << path << ": region " << open << " is not closed";
    return regions;
}

TEST(PluginGuide, EveryCodeBlockIsAMarkedRegionOfASourceVerbatim)
{
    static const char quote[] = R"(^<!-- guide:([a-z0-9-]+) ([^ ]+) -->$)";
    const std::vector<std::string> lines = zotest::Lines(zotest::ReadFile(kSource + "/docs/plugin-guide.md"));
    int blocks = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].compare(0, 3, "```") != 0)
            continue;
        ++blocks;
        size_t end = i + 1;
        while (end < lines.size() && lines[end] != "```")
            ++end;
        ASSERT_LT(end, lines.size()) << "The code block at line " << i + 1 << " is not closed.";
        const std::vector<std::string> m = i == 0 ? std::vector<std::string>() : Match(lines[i - 1], quote);
        if (m.empty()) {
            ADD_FAILURE() << "The code block at line " << i + 1 << " names no source region.";
        } else {
            const std::string name = m[1], path = m[2];
            const std::map<std::string, std::string> regions = Regions(path);
            const auto region = regions.find(name);
            if (region == regions.end())
                ADD_FAILURE() << path << " has no region " << name << " (quoted at line " << i + 1 << ")";
            else
                EXPECT_EQ(Joined(lines, i + 1, end), region->second)
                    << "The guide's block at line " << i + 1 << " should be region " << name << " of " << path;
        }
        i = end;
    }
    EXPECT_GT(blocks, 0) << "The guide should show code.";
}

}  // namespace
