// Plugin libraries: which entry points are found, a file the dynamic loader
// refuses, and the file name as text.
#include <gtest/gtest.h>

#include <string>

#include "plugins/library.h"
#include "support/test_support.h"

namespace {

// The entry points found, by name, in the order of the plugin interface.
std::string Resolved(const PLUGININFO& p)
{
    const struct {
        const char* name;
        bool found;
    } entries[] = {{"Load", p.Load != nullptr},   {"Unload", p.Unload != nullptr}, {"Open", p.Open != nullptr},
                   {"Close", p.Close != nullptr}, {"Read", p.Read != nullptr},     {"Write", p.Write != nullptr},
                   {"Seek", p.Seek != nullptr},   {"IOCTL", p.IOCTL != nullptr}};
    std::string names;
    for (const auto& e : entries) {
        if (e.found)
            names += names.empty() ? e.name : std::string(" ") + e.name;
    }
    return names;
}

TEST(Library, ResolvesExactlyTheEntryPointsALibraryExports)
{
    struct Case {
        const char* library;
        const char* resolved;
    } cases[] = {
        {"probe", "Load Unload Open Close Read Write Seek IOCTL"},
        {"loadonly", "Load"},
        {"noload", "Unload Open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        PLUGININFO plugin;
        ASSERT_TRUE(zo::LoadLibrary(zotest::PluginPath(c.library), plugin)) << "A built test plugin should load.";
        ASSERT_NE(plugin.library, nullptr) << "The plugin should own the library it was loaded from.";
        EXPECT_EQ(Resolved(plugin), c.resolved);
        zo::ReleaseLibrary(plugin.library);
    }
}

TEST(Library, AFileTheDynamicLoaderRefusesLeavesThePluginUntouched)
{
    zotest::TempDir dir;
    const std::string path = dir / "text.so";
    zotest::WriteFile(path, "not a library\n");
    for (const std::string& file : {path, dir / "absent.so"}) {
        SCOPED_TRACE(file);
        PLUGININFO plugin;
        EXPECT_FALSE(zo::LoadLibrary(file, plugin));
        EXPECT_EQ(plugin.library, nullptr) << "No library object should be left behind.";
        EXPECT_EQ(Resolved(plugin), "") << "No entry point should be set.";
    }
}

TEST(Library, FileNameTextIsUtf8OrElseByteForByte)
{
    struct Case {
        const char* name;
        const char* utf8;  // the text, written back as UTF-8
    } cases[] = {
        {"plain.so", "plain.so"},
        {"Gr\xc3\xb6\xc3\x9f" "e.so", "Gr\xc3\xb6\xc3\x9f" "e.so"},
        {"\xe9t\xe9.so", "\xc3\xa9t\xc3\xa9.so"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(zo::FileNameText(c.name).utf8_string(), c.utf8);
    }
}

}  // namespace
