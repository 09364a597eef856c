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
    // A null pointer stands for an entry point that the library does not export, so the result
    // lists exactly the pointers that were set.
    const struct {
        const char* name;
        bool found;
    } entries[] = {{"Load", p.Load != nullptr},   {"Unload", p.Unload != nullptr}, {"Open", p.Open != nullptr},
                   {"Close", p.Close != nullptr}, {"Read", p.Read != nullptr},     {"Write", p.Write != nullptr},
                   {"Seek", p.Seek != nullptr},   {"IOCTL", p.IOCTL != nullptr}};
    std::string names;
    for (const auto& e : entries) {
        // The separating blank goes in front of every name but the first: Load and Open give "Load
        // Open", and no entry point gives an empty string.
        if (e.found)
            names += names.empty() ? e.name : std::string(" ") + e.name;
    }
    return names;
}

// A library without Load still loads at this level, as "noload" shows. Turning it away is left to
// the core that loads the plugins.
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
        // No core holds this record, so the test has to release the library itself.
        zo::ReleaseLibrary(plugin.library);
    }
}

TEST(Library, AFileNameThatIsNoTextLoadsAsTheBytesItIs)
{
    zotest::TempDir dir;
    // The first two names are not valid UTF-8, the third is. Its literal is split before "e.so"
    // because the hexadecimal escape would otherwise take the "e" as one more digit.
    for (const char* name : {"caf\xe9.so", "\xff\xfe.so", "Gr\xc3\xb6\xc3\x9f" "e.so"}) {
        // The trace uses the converted text, so that a failure message stays valid UTF-8.
        SCOPED_TRACE(zo::FileNameText(name).utf8_string());
        const std::string path = dir / name;
        zotest::CopyFile(zotest::PluginPath("loadonly"), path);
        PLUGININFO plugin;
        std::string error;
        ASSERT_TRUE(zo::LoadLibrary(path, plugin, &error)) << error;
        EXPECT_EQ(Resolved(plugin), "Load");
        zo::ReleaseLibrary(plugin.library);
    }
}

TEST(Library, AFileTheDynamicLoaderRefusesLeavesThePluginUntouched)
{
    zotest::TempDir dir;
    const std::string path = dir / "text.so";
    zotest::WriteFile(path, "not a library\n");
    struct Case {
        std::string file;
        std::string reason;  // the dynamic loader's own words
    } cases[] = {{path, path + ": file too short"},
                 {dir / "absent.so", dir / "absent.so: cannot open shared object file: No such file or directory"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        PLUGININFO plugin;
        // Each file is tried without an error string and then with one: the argument is optional,
        // and the result must be the same either way.
        EXPECT_FALSE(zo::LoadLibrary(c.file, plugin));
        EXPECT_EQ(plugin.library, nullptr) << "No library object should be left behind.";
        EXPECT_EQ(Resolved(plugin), "") << "No entry point should be set.";
        std::string error;
        EXPECT_FALSE(zo::LoadLibrary(c.file, plugin, &error));
        EXPECT_EQ(error, c.reason);
    }
}

TEST(Library, OpeningShowsTheChecksVerdictOrTheDynamicLoadersReason)
{
    zotest::TempDir dir;
    zotest::WriteFile(dir / "text.so", "not a library\n");
    zotest::CopyFile(zotest::PluginPath("needsdep"), dir / "needsdep.so");
    struct Case {
        std::string file;
        bool passes, loaded;
        std::string reason;
    } cases[] = {
        {zotest::PluginPath("loadonly"), true, true, ""},
        {dir / "text.so", false, false, "not an ELF file"},
        {dir / "needsdep.so", true, false,
         "libzodep.so.1: cannot open shared object file: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        PLUGININFO plugin;
        const zo::LibraryOpening opening = zo::OpenLibrary(c.file, zo::TrustRule(), plugin);
        EXPECT_EQ(opening.check.Loadable(), c.passes);
        EXPECT_EQ(opening.loaded, c.loaded);
        EXPECT_EQ(opening.reason, c.reason);
        EXPECT_EQ(plugin.library != nullptr, c.loaded) << "Only a mapped library goes to the plugin.";
        if (plugin.library)
            zo::ReleaseLibrary(plugin.library);
    }
}

// Valid UTF-8 is kept as it is. Otherwise each byte becomes the character of the same number: the
// byte E9 turns into U+00E9, written back as C3 A9.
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
