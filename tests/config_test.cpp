// The configuration file "core.xml": how it is read, rewritten and announced, and
// the memory alarm document.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "support/idle_core.h"
#include "support/test_support.h"

namespace {

std::string CanonicalFile(bool enabled)
{
    return std::string("<?xml ?>\n<zoDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"") +
           (enabled ? "1" : "0") + "\" />\n</zoDVR>\n";
}

std::string CanonicalMessage(bool enabled)
{
    return std::string("<?xml ?><zoDVR Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"") +
           (enabled ? "1" : "0") + "\" /></zoDVR>";
}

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
    return names;
}

// Config() returned `enabled`, left the canonical file and sent exactly its
// compact form as a broadcast from the core.
void ExpectAnnounced(zotest::IdleCore& c, bool enabled)
{
    EXPECT_EQ(zotest::ReadFile(c.dir / "core.xml"), CanonicalFile(enabled))
        << "core.xml should be rewritten in its canonical four-line form.";
    const auto events = zotest::TakeQueuedEvents(c.core);
    ASSERT_EQ(events.size(), 1u) << "Exactly one configuration message should be sent.";
    EXPECT_EQ(events[0].sourceId, CORE_ID);
    EXPECT_EQ(events[0].flags, EVENT_BROADCAST) << "The configuration goes to every plugin.";
    EXPECT_EQ(events[0].type, EVENT_TYPE_XML);
    EXPECT_EQ(events[0].payload, CanonicalMessage(enabled))
        << "The message should be the compact document without a trailing zero byte.";
}

TEST(Config, ReadsTheSettingTheWaySscanfReadsAnIntegerAndEnablesOnEveryFailure)
{
    struct Case {
        const char* what;
        const char* file;  // null: no core.xml at all
        bool enabled;
    } cases[] = {
        {"no file", nullptr, true},
        {"empty file", "", true},
        {"canonical, disabled", "<?xml ?>\n<zoDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</zoDVR>\n", false},
        {"canonical, enabled", "<?xml ?>\n<zoDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</zoDVR>\n", true},
        {"2", "<zoDVR><Memory Throttling=\"2\"/></zoDVR>", true},
        {"-1", "<zoDVR><Memory Throttling=\"-1\"/></zoDVR>", true},
        {"leading blank before 1", "<zoDVR><Memory Throttling=\" 1\"/></zoDVR>", true},
        {"leading blank before 0", "<zoDVR><Memory Throttling=\" 0\"/></zoDVR>", false},
        {"no", "<zoDVR><Memory Throttling=\"no\"/></zoDVR>", true},
        {"0abc", "<zoDVR><Memory Throttling=\"0abc\"/></zoDVR>", false},
        {"empty text", "<zoDVR><Memory Throttling=\"\"/></zoDVR>", true},
        {"no Throttling attribute", "<zoDVR><Memory ID=\"5\"/></zoDVR>", true},
        {"another root name", "<?xml version=\"1.0\"?><settings><Memory Throttling=\"0\"/></settings>", false},
        {"comment before the root", "<!-- kept by hand --><cfg><Memory Throttling=\"0\"/></cfg>", false},
        {"no Memory element", "<zoDVR Delta=\"0\"><memory Throttling=\"0\"/></zoDVR>", true},
        {"Memory only deeper down", "<zoDVR><Group><Memory Throttling=\"0\"/></Group></zoDVR>", true},
        {"Memory after another element", "<zoDVR><Other Throttling=\"1\"/><Memory Throttling=\"0\"/></zoDVR>", false},
        {"only the first Memory counts", "<zoDVR><Memory Throttling=\"1\"/><Memory Throttling=\"0\"/></zoDVR>", true},
        {"malformed XML", "<zoDVR><Memory Throttling=\"0\"></zoDVR>", true},
        {"not XML at all", "Throttling=0\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zotest::IdleCore core;
        if (c.file)
            zotest::WriteFile(core.dir / "core.xml", c.file);
        EXPECT_EQ(core.core.Config(), c.enabled) << "The returned setting is wrong.";
        ExpectAnnounced(core, c.enabled);
        EXPECT_EQ(DirectoryEntries(core.dir.path()), std::vector<std::string>{"core.xml"})
            << "Saving should leave no temporary file behind.";
    }
}

TEST(Config, ReplacesTheFileAsAWholeSoAReaderNeverSeesAHalfWrittenOne)
{
    zotest::IdleCore c;
    const std::string old = "<zoDVR><Memory Throttling=\"0\" Note=\"kept by the operator\"/></zoDVR>";
    zotest::WriteFile(c.dir / "core.xml", old);
    // A second name for the old file: a rewrite in place would show through it.
    ASSERT_EQ(link((c.dir / "core.xml").c_str(), (c.dir / "old.xml").c_str()), 0);

    EXPECT_FALSE(c.core.Config());
    ExpectAnnounced(c, false);
    EXPECT_EQ(zotest::ReadFile(c.dir / "old.xml"), old)
        << "The new file should be renamed over the old one, never written into it.";
    struct stat st;
    ASSERT_EQ(stat((c.dir / "core.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "core.xml should stay readable by everyone.";
}

TEST(Config, AnnouncesTheSettingEvenWhenTheFileCannotBeWritten)
{
    zotest::IdleCore c;
    // A working directory that no longer exists: nothing can be read or created there.
    zotest::MakeDir(c.dir / "gone");
    zotest::ScopedWorkingDir gone(c.dir / "gone");
    ASSERT_EQ(rmdir((c.dir / "gone").c_str()), 0);

    EXPECT_TRUE(c.core.Config()) << "An unreadable file means throttling is enabled.";
    const auto events = zotest::TakeQueuedEvents(c.core);
    ASSERT_EQ(events.size(), 1u) << "A failed save should not stop the broadcast.";
    EXPECT_EQ(events[0].flags, EVENT_BROADCAST);
    EXPECT_EQ(events[0].payload, CanonicalMessage(true));
}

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
        zotest::IdleCore core;
        core.core.m_bThrottling = c.throttling;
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
