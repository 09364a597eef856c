// Saving the core's XML files through symbolic links: the link's target is
// replaced in its own directory and the link stays a link.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "base/xml_file.h"
#include "support/test_support.h"

using namespace zotest;

namespace {

TiXmlDocument Document(int throttling)
{
    TiXmlElement memory("Memory");
    memory.SetAttribute("Throttling", throttling);
    TiXmlElement root("zoDVR");
    root.InsertEndChild(memory);
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    document.InsertEndChild(root);
    return document;
}

// The text a save of Document(throttling) leaves in a plain file.
std::string Saved(int throttling)
{
    TempDir dir;
    EXPECT_TRUE(zo::SaveXmlFile(Document(throttling), dir / "plain.xml"));
    return ReadFile(dir / "plain.xml");
}

void Link(const std::string& to, const std::string& at) { ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at; }

// Layout of each case: the link at "opt/core.xml", its chain through "etc" and "var".
struct Layout {
    TempDir root;
    std::string opt = root / "opt", etc = root / "etc", var = root / "var";
    Layout()
    {
        MakeDir(opt);
        MakeDir(etc);
        MakeDir(var);
    }
};

TEST(XmlFile, SavingThroughALinkReplacesTheLinksTargetAndKeepsTheLink)
{
    struct Case {
        const char* name;
        std::function<void(Layout&)> make;
        std::vector<std::string> links;  // the links of the chain, each to stay as it was
        std::string target;              // the file replaced, under the root
        bool existed;                    // the target stood before the save
    } cases[] = {
        {"no link", [](Layout& l) { WriteFile(l.opt + "/core.xml", "old"); }, {}, "opt/core.xml", true},
        {"an absolute link",
         [](Layout& l) {
             WriteFile(l.etc + "/core.xml", "old");
             Link(l.etc + "/core.xml", l.opt + "/core.xml");
         },
         {"opt/core.xml"}, "etc/core.xml", true},
        {"a relative link",
         [](Layout& l) {
             WriteFile(l.etc + "/core.xml", "old");
             Link("../etc/core.xml", l.opt + "/core.xml");
         },
         {"opt/core.xml"}, "etc/core.xml", true},
        {"a relative link to an absolute one to a relative one",
         [](Layout& l) {
             WriteFile(l.var + "/real.xml", "old");
             Link("real.xml", l.var + "/step.xml");
             Link(l.var + "/step.xml", l.etc + "/core.xml");
             Link("../etc/core.xml", l.opt + "/core.xml");
         },
         {"opt/core.xml", "etc/core.xml", "var/step.xml"}, "var/real.xml", true},
        {"a dangling absolute link: the first start",
         [](Layout& l) { Link(l.var + "/core.xml", l.opt + "/core.xml"); }, {"opt/core.xml"}, "var/core.xml", false},
        {"a dangling relative link",
         [](Layout& l) { Link("../var/core.xml", l.opt + "/core.xml"); }, {"opt/core.xml"}, "var/core.xml", false},
    };
    const std::string expected = Saved(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        c.make(l);
        std::vector<std::string> before;
        for (const auto& link : c.links)
            before.push_back(LinkText(l.root / link));
        const auto listings = [&] {
            return std::vector<std::vector<std::string>>{Listing(l.opt), Listing(l.etc), Listing(l.var)};
        };
        const auto listed = listings();

        ASSERT_TRUE(zo::SaveXmlFile(Document(0), l.opt + "/core.xml")) << strerror(errno);
        EXPECT_EQ(ReadFile(l.root / c.target), expected) << "The chain's end must hold the new document.";
        struct stat st;
        ASSERT_EQ(lstat((l.root / c.target).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "The chain's end must be a regular file.";
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "The file is meant to be read by all.";
        for (size_t i = 0; i < c.links.size(); ++i)
            EXPECT_EQ(LinkText(l.root / c.links[i]), before[i]) << c.links[i] << " must stay the same link.";
        if (c.existed) {
            EXPECT_EQ(listings(), listed) << "No file may be added or left behind in any directory.";
        } else {
            EXPECT_TRUE(FileExists(l.root / c.target)) << "A dangling link's target must be created.";
            EXPECT_EQ(Listing(l.var), std::vector<std::string>{"core.xml"}) << "No temporary file may stay.";
        }
    }
}

TEST(XmlFile, ALinkThatCannotBeFollowedFailsTheSaveWithItsError)
{
    struct Case {
        const char* name;
        std::function<void(Layout&)> make;
        int error;
    } cases[] = {
        {"a link into a missing directory",
         [](Layout& l) { Link(l.root / "missing/core.xml", l.opt + "/core.xml"); }, ENOENT},
        {"a loop of two links",
         [](Layout& l) {
             Link(l.etc + "/core.xml", l.opt + "/core.xml");
             Link(l.opt + "/core.xml", l.etc + "/core.xml");
         },
         ELOOP},
        {"a link through a file", [](Layout& l) {
             WriteFile(l.etc + "/file", "");
             Link(l.etc + "/file/core.xml", l.opt + "/core.xml");
         },
         ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        c.make(l);
        const std::string link = LinkText(l.opt + "/core.xml");
        const auto opt = Listing(l.opt), etc = Listing(l.etc);
        errno = 0;
        EXPECT_FALSE(zo::SaveXmlFile(Document(1), l.opt + "/core.xml"));
        EXPECT_EQ(errno, c.error) << "The error must be the one that stopped the save: " << strerror(errno);
        EXPECT_EQ(LinkText(l.opt + "/core.xml"), link) << "The link must stay as it was.";
        EXPECT_EQ(Listing(l.opt), opt) << "Nothing may be left behind.";
        EXPECT_EQ(Listing(l.etc), etc) << "Nothing may be left behind.";
    }
}

}  // namespace
