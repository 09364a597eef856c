// The plugin author's guide quotes compiled sources only: every code block in it
// names a marked region of a file in the tree and holds that region verbatim.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const std::string kSource = ZO_SOURCE_DIR;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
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
    static const std::regex marker(R"(^\s*(//|#)\s*\[(/?)guide:([a-z0-9-]+)\]\s*$)");
    std::map<std::string, std::string> regions;
    const std::vector<std::string> lines = Lines(zotest::ReadFile(kSource + "/" + path));
    std::string open;
    size_t start = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, marker))
            continue;
        if (m[2].str().empty()) {
            EXPECT_TRUE(open.empty()) << path << ": region " << m[3] << " opens inside " << open;
            open = m[3];
            start = i + 1;
        } else {
            EXPECT_EQ(m[3].str(), open) << path << ": a region closes that is not open";
            EXPECT_TRUE(regions.emplace(open, Joined(lines, start, i)).second) << path << ": region " << open << " twice";
            open.clear();
        }
    }
    EXPECT_TRUE(open.empty()) << path << ": region " << open << " is not closed";
    return regions;
}

TEST(PluginGuide, EveryCodeBlockIsAMarkedRegionOfASourceVerbatim)
{
    static const std::regex quote(R"(^<!-- guide:([a-z0-9-]+) (\S+) -->$)");
    const std::vector<std::string> lines = Lines(zotest::ReadFile(kSource + "/docs/plugin-guide.md"));
    int blocks = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].compare(0, 3, "```") != 0)
            continue;
        ++blocks;
        size_t end = i + 1;
        while (end < lines.size() && lines[end] != "```")
            ++end;
        ASSERT_LT(end, lines.size()) << "The code block at line " << i + 1 << " is not closed.";
        std::smatch m;
        if (i == 0 || !std::regex_match(lines[i - 1], m, quote)) {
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
