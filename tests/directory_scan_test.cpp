// The scan of one plugin directory: which entries are candidates, which list each
// goes to, and that no failure of the file system escapes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "plugins/directory_scan.h"
#include "support/test_support.h"

namespace fs = boost::filesystem;

namespace {

// Drops the directory part so that results compare with plain names; the full paths are checked on
// their own.
std::vector<std::string> Names(const std::vector<fs::path>& paths)
{
    std::vector<std::string> names;
    for (const fs::path& p : paths)
        names.push_back(p.filename().string());
    return names;
}

// The directory's own listing order, filtered to the given names.
std::vector<std::string> InListingOrder(const std::string& dir, const std::vector<std::string>& wanted)
{
    std::vector<std::string> names;
    // A directory lists in no defined order, so the expected lists cannot be written down and are
    // taken from a second listing. This holds only while nothing is added or removed between the
    // scan and this walk. A default-constructed iterator is the end.
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (std::find(wanted.begin(), wanted.end(), name) != wanted.end())
            names.push_back(name);
    }
    return names;
}

TEST(DirectoryScan, TakesRegularSoFilesDirectlyInsideAndSplitsThemByTheNamedSubstring)
{
    zotest::TempDir tmp;
    const std::string dir = tmp / "plugins";
    zotest::MakeDir(dir);
    // The link targets live beside the scanned directory, so the scan can reach them only through
    // the links.
    zotest::MakeDir(tmp / "elsewhere");
    struct Entry {
        const char* name;
        enum { File, Directory, LinkToFile, LinkToDirectory, DanglingLink, Fifo } kind;
        enum { Named, Other, Skipped } expected;
    } entries[] = {
        {"qDVRpiA.so", Entry::File, Entry::Named},
        {"myqDVRpi.so", Entry::File, Entry::Named},     // a substring, not only a prefix
        {"xqDVRpi", Entry::File, Entry::Skipped},       // no extension
        {"qdvrpi.so", Entry::File, Entry::Other},       // the test is case-sensitive
        {"QDVRPIB.so", Entry::File, Entry::Other},
        {"liba.so", Entry::File, Entry::Other},
        {"qDVRpiA.so.2", Entry::File, Entry::Skipped},  // a version behind ".so"
        {"qDVRpiA.SO", Entry::File, Entry::Skipped},    // the extension is exact
        {"libb.so.", Entry::File, Entry::Skipped},
        {"libc.sox", Entry::File, Entry::Skipped},
        {"qDVRpiD.so", Entry::Directory, Entry::Skipped},
        {"link.so", Entry::LinkToFile, Entry::Other},  // links are followed
        {"qDVRpiLink.so", Entry::LinkToFile, Entry::Named},
        {"dirlink.so", Entry::LinkToDirectory, Entry::Skipped},
        {"dangling.so", Entry::DanglingLink, Entry::Skipped},
        {"fifo.so", Entry::Fifo, Entry::Skipped},
    };
    // The target does not end in .so, so link.so being taken shows that the extension is read from
    // the link's name, while the file type comes from what it points to.
    zotest::WriteFile(tmp / "elsewhere/target.bin", "x");
    for (const Entry& e : entries) {
        const std::string path = dir + "/" + e.name;
        switch (e.kind) {
        case Entry::File: zotest::WriteFile(path, "x"); break;
        case Entry::Directory: zotest::MakeDir(path); break;
        // create_symlink takes the target first and throws on failure, so it needs no check here.
        // It does not look at the target, which lets the dangling link be made the same way.
        case Entry::LinkToFile: fs::create_symlink(tmp / "elsewhere/target.bin", path); break;
        case Entry::LinkToDirectory: fs::create_symlink(tmp / "elsewhere", path); break;
        case Entry::DanglingLink: fs::create_symlink(tmp / "elsewhere/missing.so", path); break;
        case Entry::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
        }
    }
    // Nothing below the top level is a candidate.
    zotest::MakeDir(dir + "/sub");
    zotest::WriteFile(dir + "/sub/x.so", "x");
    zotest::WriteFile(dir + "/sub/qDVRpiSub.so", "x");

    // Skipped entries go into neither list, so one that the scan takes by mistake turns up as a
    // surplus name.
    std::vector<std::string> named, others;
    for (const Entry& e : entries) {
        if (e.expected == Entry::Named)
            named.push_back(e.name);
        else if (e.expected == Entry::Other)
            others.push_back(e.name);
    }

    std::vector<fs::path> gotOthers, gotNamed;
    // The first output takes the other files and the second the named ones. Both have the same
    // type, so swapping them compiles without complaint.
    zo::GetFiles(dir, ".so", gotOthers, gotNamed);
    EXPECT_EQ(Names(gotNamed), InListingOrder(dir, named)) << "Named candidates keep the listing order.";
    EXPECT_EQ(Names(gotOthers), InListingOrder(dir, others)) << "The other candidates keep the listing order.";
    for (const fs::path& p : gotOthers)
        EXPECT_EQ(p.parent_path(), fs::path(dir)) << "Each candidate is named by its full path.";
}

TEST(DirectoryScan, AppendsToTheListsItIsGiven)
{
    zotest::TempDir tmp;
    zotest::WriteFile(tmp / "b.so", "x");
    zotest::WriteFile(tmp / "qDVRpiB.so", "x");
    std::vector<fs::path> others{"/earlier/a.so"}, named{"/earlier/qDVRpiA.so"};
    zo::GetFiles(tmp.path(), ".so", others, named);
    // Each list gains exactly one file, so the listing order cannot matter and the expected result
    // can be written out: the earlier entry stays in front.
    EXPECT_EQ(others, (std::vector<fs::path>{"/earlier/a.so", tmp / "b.so"}));
    EXPECT_EQ(named, (std::vector<fs::path>{"/earlier/qDVRpiA.so", tmp / "qDVRpiB.so"}));
}

TEST(DirectoryScan, ADirectoryThatIsMissingOrNotADirectoryAddsNothing)
{
    zotest::TempDir tmp;
    zotest::WriteFile(tmp / "plugins", "not a directory");
    fs::create_symlink(tmp / "missing", tmp / "dangling");
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"a missing directory", tmp / "missing"},
        {"a regular file", tmp / "plugins"},
        {"a dangling link", tmp / "dangling"},
        {"an empty path", ""},
        {"a path through a file", tmp / "plugins/below"},
    };
    // The cases fail in different ways: "missing" does not exist, while "plugins/below" fails
    // because plugins is a file and cannot be walked through. An exception that left GetFiles
    // would fail the test just as a non-empty list does.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<fs::path> others, named;
        zo::GetFiles(c.path, ".so", others, named);
        EXPECT_TRUE(others.empty() && named.empty()) << "Nothing can be taken from " << c.what << ".";
    }
}

TEST(DirectoryScan, ALinkToAPluginDirectoryIsScanned)
{
    zotest::TempDir tmp;
    zotest::MakeDir(tmp / "real");
    zotest::WriteFile(tmp / "real/a.so", "x");
    fs::create_symlink(tmp / "real", tmp / "plugins");
    std::vector<fs::path> others, named;
    zo::GetFiles(tmp / "plugins", ".so", others, named);
    // The result keeps the path that was asked for, through the link, rather than the resolved
    // real/a.so.
    EXPECT_EQ(others, (std::vector<fs::path>{tmp / "plugins/a.so"}));
}

}  // namespace
