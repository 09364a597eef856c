// The configuration file "core.xml": how it is read, rewritten and announced, and
// the memory alarm document.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "support/core_fixture.h"
#include "support/loader_core.h"
#include "support/private_mounts.h"
#include "support/test_support.h"

namespace {

// The exact bytes of the saved file: four lines, each ended by a newline, with "Memory" indented
// by four spaces. ExpectAnnounced compares them byte for byte, so a change in spacing alone fails
// the tests that use it.
std::string CanonicalFile(bool enabled)
{
    return std::string("<?xml ?>\n<zoDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"") +
           (enabled ? "1" : "0") + "\" />\n</zoDVR>\n";
}

// The same document as CanonicalFile without line breaks or indentation. A std::string comparison
// also counts length, so a payload with a trailing zero byte would not match this text.
std::string CanonicalMessage(bool enabled)
{
    return std::string("<?xml ?><zoDVR Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"") +
           (enabled ? "1" : "0") + "\" /></zoDVR>";
}

// Lists names, hidden ones included, so a stray temporary file shows up whatever it is called. A
// directory that cannot be opened gives an empty list, which still fails the comparisons here
// because they all expect at least "core.xml".
std::vector<std::string> DirectoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    // readdir promises no order. Sorted, "core.xml" comes before "core.xml.bad", the order the
    // expected lists are written in.
    std::sort(names.begin(), names.end());
    return names;
}

// The operator's messages of one level.
std::vector<std::string> Logged(const zotest::LogCapture& log, wxLogLevel level)
{
    // Messages keep the order they were logged in, and an empty result means nothing was logged at
    // that level. Comparing the whole vector therefore checks both the text and that it was said
    // once.
    std::vector<std::string> texts;
    for (const auto& m : log.Messages())
        if (m.level == level)
            texts.push_back(m.text);
    return texts;
}

// Fits only a file found in the working directory itself and successfully moved aside. Tests where
// the move fails, or where core.xml is a link to a file elsewhere, spell out their own text.
std::string DamagedWarning(const std::string& problem)
{
    return "core.xml is damaged (" + problem + "); kept as core.xml.bad, throttling enabled";
}

// levels elements, each inside the one before.
std::string Nested(int levels, const std::string& name = "a")
{
    // Nested(2) gives "<a><a></a></a>". With the name "zoDVR" a level costs 7 + 8 = 15 bytes, so
    // 50000 levels make 750000 bytes and run into the size bound.
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "<" + name + ">";
    for (int i = 0; i < levels; ++i)
        text += "</" + name + ">";
    return text;
}

// levels start tags, each inside the one before, none closed.
std::string Opened(int levels)
{
    // A level costs only 3 bytes: Opened(20000) is 60000 bytes, under the bound of 65536, so the
    // depth limit is what must refuse it. The text is also not well-formed, yet the depth is the
    // problem expected to be reported.
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "<a>";
    return text;
}

// A file saying "Throttling" 0 whose elements nest levels deep.
std::string DisabledNested(int levels)
{
    // The root is itself one level, hence levels - 1: DisabledNested(64) puts 63 nested elements
    // in "zoDVR". "Memory" comes before them with the value 0, so an accepted file gives disabled
    // and a refused one enabled, and the result shows which happened.
    return "<zoDVR><Memory Throttling=\"0\"/>" + Nested(levels - 1) + "</zoDVR>";
}

// A file saying "Throttling" 0, padded by a comment to exactly size bytes.
std::string DisabledOfSize(size_t size)
{
    // Head and tail take 43 + 3 = 46 bytes, so 65536 needs 65490 filler characters. A size below
    // 46 would wrap the unsigned subtraction round to a huge count.
    const std::string head = "<zoDVR><Memory Throttling=\"0\"/></zoDVR><!--", tail = "-->";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Config() returned `enabled`, left the canonical file and sent exactly its
// compact form as a broadcast from the core.
void ExpectAnnounced(zotest::TestCore& c, bool enabled)
{
    EXPECT_EQ(zotest::ReadFile(c.dir / "core.xml"), CanonicalFile(enabled))
        << "core.xml should be rewritten in its canonical four-line form.";
    // The queue is read after the file, so a failure to save and a failure to send are reported
    // separately.
    const auto events = zotest::TakeQueuedEvents(c.core);
    // Guards the events[0] below. Inside this helper an ASSERT returns to the calling test, which
    // then carries on with its own checks.
    ASSERT_EQ(events.size(), 1u) << "Exactly one configuration message should be sent.";
    EXPECT_EQ(events[0].sourceId, CORE_ID);
    EXPECT_EQ(events[0].flags, EVENT_BROADCAST) << "The configuration goes to every plugin.";
    EXPECT_EQ(events[0].type, EVENT_TYPE_XML);
    EXPECT_EQ(events[0].payload, CanonicalMessage(enabled))
        << "The message should be the compact document without a trailing zero byte.";
}

// Integers are read as sscanf reads them: " 0" and "0abc" both give 0 and disable, 2 and -1 are
// non-zero and enable, while "no" and an empty text convert nothing and count as damage. Wherever
// the table names a problem the expected setting is enabled; a file without one may give either.
TEST(Config, ReadsTheSettingTheWaySscanfReadsAnIntegerAndEnablesOnEveryFailure)
{
    // The UTF-8 byte order mark. A file starting with it must be read like any other, not reported
    // as malformed.
    const std::string bom = "\xEF\xBB\xBF";
    // Contents holding zero bytes need an explicit length, or the std::string would end at the
    // first one. The 44 of the zero-byte case is 39 bytes of document, the zero, three "<" and the
    // literal's own terminator; the "<<<" would be malformed if it were read.
    struct Case {
        const char* what;
        bool present;  // false: no core.xml at all
        std::string file;
        bool enabled;
        const char* problem;  // what the operator is told, null when the file is fine
    } cases[] = {
        {"no file", false, "", true, nullptr},
        {"empty file", true, "", true, "empty"},
        {"only white space", true, " \n\t\r\n", true, "empty"},
        {"canonical, disabled", true, "<?xml ?>\n<zoDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</zoDVR>\n", false, nullptr},
        {"canonical, enabled", true, "<?xml ?>\n<zoDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</zoDVR>\n", true, nullptr},
        {"2", true, "<zoDVR><Memory Throttling=\"2\"/></zoDVR>", true, nullptr},
        {"-1", true, "<zoDVR><Memory Throttling=\"-1\"/></zoDVR>", true, nullptr},
        {"leading blank before 1", true, "<zoDVR><Memory Throttling=\" 1\"/></zoDVR>", true, nullptr},
        {"leading blank before 0", true, "<zoDVR><Memory Throttling=\" 0\"/></zoDVR>", false, nullptr},
        {"no", true, "<zoDVR><Memory Throttling=\"no\"/></zoDVR>", true, "Throttling is not an integer"},
        {"0abc", true, "<zoDVR><Memory Throttling=\"0abc\"/></zoDVR>", false, nullptr},
        {"empty text", true, "<zoDVR><Memory Throttling=\"\"/></zoDVR>", true, "Throttling is not an integer"},
        {"no Throttling attribute", true, "<zoDVR><Memory ID=\"5\"/></zoDVR>", true, "no Throttling attribute"},
        {"another root name", true, "<?xml version=\"1.0\"?><settings><Memory Throttling=\"0\"/></settings>", false, nullptr},
        {"another root name without Memory", true, "<settings Throttling=\"0\"/>", true, "no Memory element"},
        {"comment before the root", true, "<!-- kept by hand --><cfg><Memory Throttling=\"0\"/></cfg>", false, nullptr},
        {"only a declaration and a comment", true, "<?xml ?><!-- <zoDVR><Memory Throttling=\"0\"/></zoDVR> -->", true, "no root element"},
        {"no Memory element", true, "<zoDVR Delta=\"0\"><memory Throttling=\"0\"/></zoDVR>", true, "no Memory element"},
        {"Memory only deeper down", true, "<zoDVR><Group><Memory Throttling=\"0\"/></Group></zoDVR>", true, "no Memory element"},
        {"Memory after another element", true, "<zoDVR><Other Throttling=\"1\"/><Memory Throttling=\"0\"/></zoDVR>", false, nullptr},
        {"only the first Memory counts", true, "<zoDVR><Memory Throttling=\"1\"/><Memory Throttling=\"0\"/></zoDVR>", true, nullptr},
        {"malformed XML", true, "<zoDVR><Memory Throttling=\"0\"></zoDVR>", true, "not well-formed XML"},
        {"not XML at all", true, "Throttling=0\n", true, "not well-formed XML"},
        {"garbage", true, std::string("\x7f" "ELF\x01\x01\x01\0\0\0<\xff\xfe", 13), true, "not well-formed XML"},
        {"ends inside a comment", true, "<zoDVR><Memory Throttling=\"0\"/></zoDVR><!-- note", true, "not well-formed XML"},
        {"a byte order mark first", true, bom + "<?xml ?><zoDVR><Memory Throttling=\"0\"/></zoDVR>", false, nullptr},
        {"UTF-8 text beside the setting", true, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><zoDVR Note=\"Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC\"><Memory Throttling=\"0\"/></zoDVR>", false, nullptr},
        {"a zero byte ends what is read", true, std::string("<zoDVR><Memory Throttling=\"0\"/></zoDVR>\0<<<", 44), false, nullptr},
        {"64 levels deep", true, DisabledNested(64), false, nullptr},
        {"65 levels deep", true, DisabledNested(65), true, "nested deeper than 64 levels"},
        {"20 000 levels deep in 60 000 bytes", true, Opened(20000), true, "nested deeper than 64 levels"},
        {"50 000 levels deep", true, Nested(50000, "zoDVR"), true, "larger than 65536 bytes"},
        {"exactly 64 KiB", true, DisabledOfSize(65536), false, nullptr},
        {"a byte more than 64 KiB", true, DisabledOfSize(65537), true, "larger than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new core and directory for each case, so no file, kept copy or queued event of an
        // earlier case can satisfy or spoil the exact lists below.
        zotest::TestCore core;
        zotest::LogCapture log;
        // "no file" and "empty file" have the same empty content; only this flag separates a
        // missing file, which is normal, from an empty one, which is damage.
        if (c.present)
            zotest::WriteFile(core.dir / "core.xml", c.file);
        EXPECT_EQ(core.core.Config(), c.enabled) << "The returned setting is wrong.";
        ExpectAnnounced(core, c.enabled);
        EXPECT_EQ(Logged(log, wxLOG_Error), std::vector<std::string>{}) << "Nothing failed that the operator must hear of.";
        if (c.problem) {
            EXPECT_EQ(Logged(log, wxLOG_Warning), std::vector<std::string>{DamagedWarning(c.problem)})
                << "The operator should be told once what was wrong with the file.";
            // Compared inside EXPECT_TRUE so that a mismatch does not print both texts, which
            // reach 750000 bytes in the largest case.
            EXPECT_TRUE(zotest::ReadFile(core.dir / "core.xml.bad") == c.file)
                << "The damaged file should be kept as it was.";
            EXPECT_EQ(DirectoryEntries(core.dir.path()), (std::vector<std::string>{"core.xml", "core.xml.bad"}))
                << "Saving should leave no temporary file behind.";
        } else {
            // Counts messages of every level, which is stricter than looking for warnings and
            // errors alone.
            EXPECT_EQ(log.Messages().size(), 0u) << "A good or missing file is no news for the operator.";
            EXPECT_EQ(DirectoryEntries(core.dir.path()), std::vector<std::string>{"core.xml"})
                << "Only a damaged file is kept aside, and saving should leave no temporary file behind.";
        }
    }
}

// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends. No
// writer exists here, so a Config() that opened or read these like ordinary files would hang the
// test instead of failing an expectation.
TEST(Config, KeepsWhateverStandsInTheFilesPlaceAsideWithoutWaitingOnIt)
{
    // Lives outside the cores' directories and outlasts the loop, so the FIFO the link case points
    // to can be checked once every core is gone.
    zotest::TempDir outside;
    const std::string fifo = outside / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // make receives the core's directory and puts the object in place of core.xml. An ASSERT
    // inside one of these lambdas leaves only the lambda, so a failed setup shows up again in the
    // checks that follow.
    struct Kind {
        const char* what;
        std::function<void(const std::string& dir)> make;
        std::string problem;
        mode_t kept;  // the file type core.xml.bad should have
    } kinds[] = {
        {"a FIFO", [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/core.xml").c_str(), 0644), 0); },
         "not a regular file", S_IFIFO},
        {"a directory", [](const std::string& dir) { zotest::MakeDir(dir + "/core.xml/inside"); },
         "not a regular file", S_IFDIR},
        {"a link to /dev/zero", [](const std::string& dir) { ASSERT_EQ(symlink("/dev/zero", (dir + "/core.xml").c_str()), 0); },
         "not a regular file", S_IFLNK},
        {"a link to a FIFO", [&](const std::string& dir) { ASSERT_EQ(symlink(fifo.c_str(), (dir + "/core.xml").c_str()), 0); },
         "not a regular file", S_IFLNK},
        {"a link to itself", [](const std::string& dir) { ASSERT_EQ(symlink("core.xml", (dir + "/core.xml").c_str()), 0); },
         "cannot be opened: " + std::string(strerror(ELOOP)), S_IFLNK},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        zotest::TestCore c;
        zotest::LogCapture log;
        k.make(c.dir.path());
        // Read before Config(), which moves the link away. readlink writes no terminating zero and
        // returns the length, or -1 for something that is not a link; the max turns -1 into an
        // empty string. For "/dev/zero" the buffer shrinks from PATH_MAX to 9 characters.
        std::string link(PATH_MAX, '\0');
        link.resize(std::max<ssize_t>(0, readlink((c.dir / "core.xml").c_str(), &link[0], link.size())));

        EXPECT_TRUE(c.core.Config()) << "Something other than a readable file means throttling is enabled.";
        ExpectAnnounced(c, true);
        EXPECT_EQ(Logged(log, wxLOG_Warning), std::vector<std::string>{DamagedWarning(k.problem)});
        EXPECT_EQ(Logged(log, wxLOG_Error), std::vector<std::string>{});
        struct stat st;
        // lstat looks at the entry itself. stat would follow it, reporting a device for the
        // /dev/zero link instead of a link.
        if (lstat((c.dir / "core.xml.bad").c_str(), &st) != 0) {
            ADD_FAILURE() << "What stood in the file's place should be kept as core.xml.bad.";
            continue;
        }
        EXPECT_EQ(st.st_mode & S_IFMT, k.kept) << "It should be kept as it was, not copied.";
        if (k.kept == S_IFLNK) {
            // The link's text is compared, not what it leads to: the self-link still says
            // "core.xml" after the move, and that name now belongs to the newly written file.
            std::string kept(PATH_MAX, '\0');
            kept.resize(std::max<ssize_t>(0, readlink((c.dir / "core.xml.bad").c_str(), &kept[0], kept.size())));
            EXPECT_EQ(kept, link) << "A link should be kept with its target.";
        }
    }
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "The target of a link is never touched.";
}

// rename replaces an existing file but refuses to put a file over a directory. The empty directory
// therefore has to be removed first, and one with content makes that removal fail with the reason
// quoted in the third warning.
TEST(Config, ReplacesAnEarlierCopyOfADamagedFile)
{
    // Here make gets the path of core.xml.bad, not the directory, and creates whatever already
    // occupies that name before Config() runs.
    struct Case {
        const char* what;
        std::function<void(const std::string& bad)> make;
        const char* warning;
    } cases[] = {
        {"an earlier file", [](const std::string& bad) { zotest::WriteFile(bad, "older damage"); },
         "core.xml is damaged (not well-formed XML); kept as core.xml.bad, throttling enabled"},
        {"an empty directory", [](const std::string& bad) { zotest::MakeDir(bad); },
         "core.xml is damaged (not well-formed XML); kept as core.xml.bad, throttling enabled"},
        {"a directory with content, which is never removed", [](const std::string& bad) { zotest::MakeDir(bad + "/kept"); },
         "core.xml is damaged (not well-formed XML); could not keep it as core.xml.bad (Directory not empty), "
         "throttling enabled"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        zotest::TestCore c;
        zotest::LogCapture log;
        // An unclosed root element, the shortest way here to a file that is not well-formed. The
        // same text identifies the kept copy further down.
        zotest::WriteFile(c.dir / "core.xml", "<zoDVR>");
        k.make(c.dir / "core.xml.bad");

        EXPECT_TRUE(c.core.Config());
        // Expected in all three cases: failing to keep the damaged file aside stops neither the
        // rewrite of core.xml nor the broadcast.
        ExpectAnnounced(c, true);
        EXPECT_EQ(Logged(log, wxLOG_Warning), std::vector<std::string>{k.warning});
        // True only for the directory with content, which is still in place, so there is no newer
        // copy to read under that name.
        if (zotest::FileExists(c.dir / "core.xml.bad/kept"))
            continue;
        EXPECT_EQ(zotest::ReadFile(c.dir / "core.xml.bad"), "<zoDVR>") << "The newest damaged file should be kept.";
    }
}

// The installed service's core.xml is a link to a file in another directory.
TEST(Config, KeepsADamagedFileBehindALinkBesideItselfAndTheLinkStays)
{
    // link is relative to "opt", where core.xml stands. When it is empty the loop uses the
    // absolute target instead, since the temporary directory's path is known only at run time.
    struct Case {
        const char* name;
        std::string link;  // what core.xml leads to, relative to the working directory
    } cases[] = {{"an absolute link", ""}, {"a relative link", "../etc/core.xml"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zotest::TestCore c;
        zotest::LogCapture log;
        zotest::TempDir outside;
        zotest::MakeDir(outside / "etc");
        zotest::MakeDir(outside / "opt");
        const std::string target = outside / "etc/core.xml";
        zotest::WriteFile(target, "<zoDVR>");
        ASSERT_EQ(symlink((k.link.empty() ? target : k.link).c_str(), (outside / "opt/core.xml").c_str()), 0);
        // Config() looks for core.xml in the working directory, so this makes it find the link and
        // not the core's own directory. Being declared after outside, it is destroyed before the
        // directory it stands in.
        zotest::ScopedWorkingDir inside(outside / "opt");

        EXPECT_TRUE(c.core.Config());
        // ExpectAnnounced would look in c.dir, which plays no part here, so the event is counted
        // directly and the file is checked through target below.
        EXPECT_EQ(zotest::TakeQueuedEvents(c.core).size(), 1u);
        // The warning names the copy the way the link spells its target: "../etc/core.xml.bad" for
        // the relative link, the full path for the absolute one.
        const std::string kept = (k.link.empty() ? target : k.link) + ".bad";
        EXPECT_EQ(Logged(log, wxLOG_Warning), std::vector<std::string>{"core.xml is damaged (not well-formed XML); "
                                                                        "kept as " + kept + ", throttling enabled"});
        EXPECT_EQ(Logged(log, wxLOG_Error), std::vector<std::string>{});
        EXPECT_EQ(zotest::ReadFile(target + ".bad"), "<zoDVR>") << "The damaged file must be kept beside itself.";
        EXPECT_EQ(zotest::ReadFile(target), CanonicalFile(true)) << "The link's target must be rewritten.";
        struct stat st;
        ASSERT_EQ(lstat((outside / "opt/core.xml").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "core.xml must stay a link.";
        // Neither the kept copy nor a temporary file may appear beside the link; both would belong
        // in "etc" with the target.
        EXPECT_EQ(DirectoryEntries(outside / "opt"), std::vector<std::string>{"core.xml"});
    }
}

// Relies on hard links: both names start on one inode. A rename over core.xml moves only that name
// to a new inode, so old.xml keeps the old bytes, whereas writing in place would change both.
TEST(Config, ReplacesTheFileAsAWholeSoAReaderNeverSeesAHalfWrittenOne)
{
    zotest::TestCore c;
    const std::string old = "<zoDVR><Memory Throttling=\"0\" Note=\"kept by the operator\"/></zoDVR>";
    zotest::WriteFile(c.dir / "core.xml", old);
    // A second name for the old file: a rewrite in place would show through it.
    ASSERT_EQ(link((c.dir / "core.xml").c_str(), (c.dir / "old.xml").c_str()), 0);

    // The file is valid, so it is not damage that causes the rewrite. The operator's extra "Note"
    // attribute is not carried over, because the result must equal the canonical text.
    EXPECT_FALSE(c.core.Config());
    ExpectAnnounced(c, false);
    EXPECT_EQ(zotest::ReadFile(c.dir / "old.xml"), old)
        << "The new file should be renamed over the old one, never written into it.";
    struct stat st;
    ASSERT_EQ(stat((c.dir / "core.xml").c_str(), &st), 0);
    // The replacement is a new inode and does not inherit the old file's mode, so the mode has to
    // be checked. The mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "core.xml should stay readable by everyone.";
}

TEST(Config, AnnouncesTheSettingEvenWhenTheFileCannotBeWritten)
{
    zotest::TestCore c;
    zotest::LogCapture log;
    // A working directory that no longer exists: nothing can be read or created there.
    zotest::MakeDir(c.dir / "gone");
    // Entered before it is removed: Linux lets a process stay in a deleted directory, where
    // opening or creating a relative name then fails with ENOENT.
    zotest::ScopedWorkingDir gone(c.dir / "gone");
    ASSERT_EQ(rmdir((c.dir / "gone").c_str()), 0);

    EXPECT_TRUE(c.core.Config()) << "An unreadable file means throttling is enabled.";
    const auto events = zotest::TakeQueuedEvents(c.core);
    ASSERT_EQ(events.size(), 1u) << "A failed save should not stop the broadcast.";
    EXPECT_EQ(events[0].flags, EVENT_BROADCAST);
    EXPECT_EQ(events[0].payload, CanonicalMessage(true));
    // The same ENOENT is silent when reading, where it means there is no file yet, but must be
    // reported as an error when saving.
    EXPECT_EQ(Logged(log, wxLOG_Warning), std::vector<std::string>{}) << "A missing file is not damaged.";
    const auto errors = Logged(log, wxLOG_Error);
    ASSERT_EQ(errors.size(), 1u) << "The operator should hear that core.xml could not be written.";
    EXPECT_NE(errors[0].find("Could not write core.xml"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(strerror(ENOENT)), std::string::npos) << "The system's reason should be named: " << errors[0];
}

// Permission bits do not stop root, so the directory is made read-only by a mount. Two separate
// steps then fail with EROFS: moving the damaged file aside gives the warning, and writing the new
// one gives the error.
TEST(Config, TellsTheOperatorWhyADamagedFileInAReadOnlyDirectoryStays)
{
    if (!zotest::PrivateMountsAvailable())
        GTEST_SKIP() << "A directory that refuses root's writes needs a private mount namespace (root and unshare -m).";
    zotest::TestCore c;
    zotest::LogCapture log;
    // Has to be written before the directory becomes read-only on the next line.
    zotest::WriteFile(c.dir / "core.xml", "<zoDVR><Memory Throttling=\"no\"/></zoDVR>");
    zotest::ReadOnlyDir readOnly(c.dir.path());
    ASSERT_EQ(readOnly.Error(), "");
    // Entered only after the mount, since a working directory taken earlier would still refer to
    // the directory beneath it and stay writable.
    zotest::ScopedWorkingDir inside(c.dir.path());

    EXPECT_TRUE(c.core.Config());
    const auto events = zotest::TakeQueuedEvents(c.core);
    ASSERT_EQ(events.size(), 1u) << "A failed save should not stop the broadcast.";
    EXPECT_EQ(events[0].payload, CanonicalMessage(true));
    const std::string reason = strerror(EROFS);
    EXPECT_EQ(Logged(log, wxLOG_Warning),
              std::vector<std::string>{"core.xml is damaged (Throttling is not an integer); could not keep it as "
                                       "core.xml.bad (" + reason + "), throttling enabled"});
    const auto errors = Logged(log, wxLOG_Error);
    ASSERT_EQ(errors.size(), 1u) << "The operator should hear that core.xml could not be written.";
    EXPECT_NE(errors[0].find("Could not write core.xml"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(reason), std::string::npos) << "The failing step's reason should be named: " << errors[0];
    // Neither a kept copy nor a temporary file could be created, and the line below checks that
    // the damaged bytes are untouched.
    EXPECT_EQ(DirectoryEntries(c.dir.path()), std::vector<std::string>{"core.xml"});
    EXPECT_EQ(zotest::ReadFile(c.dir / "core.xml"), "<zoDVR><Memory Throttling=\"no\"/></zoDVR>");
}

// The alarm document carries a "Time" attribute and has no "Delta", unlike the configuration
// message, so CanonicalMessage cannot serve here and the full text is listed per case.
TEST(Alarm, StampsTheThrottlingStateAndTheGivenTimeAsSigned32BitDecimals)
{
    struct Case {
        bool throttling;
        long time;
        const char* text;
    } cases[] = {
        {true, 1700000000L, "<?xml ?><zoDVR><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"1700000000\" /></zoDVR>"},
        {false, 130L, "<?xml ?><zoDVR><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"130\" /></zoDVR>"},
        {false, 0L, "<?xml ?><zoDVR><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"0\" /></zoDVR>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        zotest::TestCore core;
        // Sets the state directly instead of going through Config(), which would write core.xml
        // and queue a message of its own, breaking both the event count and the file check below.
        CCoreTestPeer(core.core).m_bThrottling = c.throttling;
        // The time is passed in, not taken from a clock, which is what lets the whole payload be
        // compared exactly, down to a time of 0.
        core.core.Alarm(c.time);
        const auto events = zotest::TakeQueuedEvents(core.core);
        ASSERT_EQ(events.size(), 1u) << "Exactly one alarm should be sent.";
        EXPECT_EQ(events[0].sourceId, CORE_ID);
        EXPECT_EQ(events[0].flags, EVENT_ROUTE_2) << "Alarms go by route 2 only.";
        EXPECT_EQ(events[0].type, EVENT_TYPE_XML);
        EXPECT_EQ(events[0].payload, c.text);
        EXPECT_FALSE(zotest::FileExists(core.dir / "core.xml")) << "An alarm is never written to a file.";
    }
}

}  // namespace
