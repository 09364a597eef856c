// The verdicts on plugin files before loading: the headers of damaged copies of a
// real plugin, files that are no regular files, and, for root, owners and modes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <string>

#include <boost/filesystem.hpp>

#include "plugins/library_check.h"
#include "support/elf_image.h"
#include "support/test_support.h"

namespace fs = boost::filesystem;

namespace {

using zo::LibraryFault;
using zotest::ElfImage;

// Feeds files and folders built in temporary directories to CheckLibrary and compares the fault,
// its value and, for ownership faults, the path blamed. The first three tests are driven by tables
// whose rows each name an arrangement and the expected verdict. Damage is made by editing a copy
// of a real plugin's image, kinds of file by creating them, and owners and modes by altering a
// fresh TrustTree per row. The last test needs no files: it fills in verdicts by hand and checks
// their wording.
TEST(LibraryCheck, HeadersOfEveryKindOfDamageAreNamed)
{
    const ElfImage plugin(zotest::PluginPath("loadonly"));
    const size_t whole = plugin.bytes.size(), header = sizeof(zotest::ElfHeader);
    // The offset type is taken from the header structure itself, so kMaxOffset is the largest
    // value that field can hold whatever the ELF class of the build, and adding to it wraps
    // around.
    typedef decltype(zotest::ElfProgramHeader().p_offset) Offset;
    const Offset kMaxOffset = std::numeric_limits<Offset>::max();
    // A null change leaves the image as it is apart from its length. The value is the offending
    // header field where the fault carries one, such as EM_ARM for another machine, and 0
    // otherwise.
    struct Case {
        const char* what;
        size_t length;  // of the changed image
        std::function<void(ElfImage&)> change;
        LibraryFault fault;
        unsigned long value;
    } cases[] = {
        {"an intact library", whole, nullptr, LibraryFault::kNone, 0},
        {"an empty file", 0, nullptr, LibraryFault::kEmpty, 0},
        {"three bytes of the magic", 3, nullptr, LibraryFault::kNotElf, 0},
        {"the identification only", 16, nullptr, LibraryFault::kShortHeader, 0},
        {"one byte short of the header", header - 1, nullptr, LibraryFault::kShortHeader, 0},
        {"the header only", header, nullptr, LibraryFault::kProgramHeadersOutside, 0},
        {"cut after 3000 bytes", 3000, nullptr, LibraryFault::kSegmentOutside, 0},
        {"cut in half", whole / 2, nullptr, LibraryFault::kSegmentOutside, 0},
        {"another magic", whole, [](ElfImage& e) { e.Header().e_ident[EI_MAG1] = 'e'; }, LibraryFault::kNotElf, 0},
        {"the other class", whole, [](ElfImage& e) { e.Header().e_ident[EI_CLASS] = zotest::kOtherElfClass; },
         LibraryFault::kWrongClass, 0},
        {"big-endian", whole, [](ElfImage& e) { e.Header().e_ident[EI_DATA] = ELFDATA2MSB; },
         LibraryFault::kWrongByteOrder, 0},
        {"another machine", whole, [](ElfImage& e) { e.Header().e_machine = EM_ARM; }, LibraryFault::kWrongMachine,
         EM_ARM},
        {"an executable", whole, [](ElfImage& e) { e.Header().e_type = ET_EXEC; }, LibraryFault::kNotSharedObject,
         ET_EXEC},
        {"program headers of another size", whole, [](ElfImage& e) { e.Header().e_phentsize += 4; },
         LibraryFault::kProgramHeaderSize, sizeof(zotest::ElfProgramHeader) + 4},
        {"more program headers than the file holds", whole, [](ElfImage& e) { e.Header().e_phnum = 0xFFFF; },
         LibraryFault::kProgramHeadersOutside, 0},
        {"a program header table whose end wraps around", whole,
         [&](ElfImage& e) { e.Header().e_phoff = kMaxOffset - 8; }, LibraryFault::kProgramHeadersOutside, 0},
        {"a segment ending exactly at the end of the file", whole,
         [&](ElfImage& e) {
             // Offset plus size comes to exactly the file's length, the largest end that is still
             // accepted; the next row goes one byte further.
             auto& load = e.ProgramHeader(e.FindProgramHeader(PT_LOAD));
             load.p_filesz = whole - load.p_offset;
         },
         LibraryFault::kNone, 0},
        {"a segment one byte past the end", whole,
         [&](ElfImage& e) {
             // The end is now whole + 1. Together with the row above this pins the comparison, so
             // that neither an off-by-one refusal nor an off-by-one acceptance goes unnoticed.
             auto& load = e.ProgramHeader(e.FindProgramHeader(PT_LOAD));
             load.p_filesz = whole - load.p_offset + 1;
         },
         LibraryFault::kSegmentOutside, 0},
        {"a segment whose end wraps around", whole,
         [&](ElfImage& e) {
             // The sum wraps: the maximum less 0xFF, plus 0x200, comes out as 0x100. A check that
             // merely compared this sum with the file's length would find the segment well inside
             // the file.
             auto& load = e.ProgramHeader(e.FindProgramHeader(PT_LOAD));
             load.p_offset = kMaxOffset - 0xFF;
             load.p_filesz = 0x200;
         },
         LibraryFault::kSegmentOutside, 0},
        // The dynamic loader reads more than the loadable segments.
        {"the dynamic section past the end", whole,
         [&](ElfImage& e) { e.ProgramHeader(e.FindProgramHeader(PT_DYNAMIC)).p_offset = whole; },
         LibraryFault::kSegmentOutside, 0},
    };
    zotest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row damages its own copy, so changes do not add up from one row to the next.
        ElfImage image = plugin;
        // Calling an empty std::function throws, so rows that only shorten the file are skipped
        // here.
        if (c.change)
            c.change(image);
        const std::string path = dir / "x.so";
        // The cut comes after the change, and the same path is written anew for each row.
        image.Truncated(c.length).Write(path);
        // A default rule leaves owners and modes out of the verdict, so where the temporary
        // directory lies and who runs the test make no difference.
        const zo::LibraryCheck check = zo::CheckLibrary(path, zo::TrustRule());
        EXPECT_EQ(check.fault, c.fault) << zo::LibraryFaultText(check);
        EXPECT_EQ(check.value, c.value);
        EXPECT_EQ(check.Loadable(), c.fault == LibraryFault::kNone);
        EXPECT_FALSE(check.Untrusted()) << "Damage is not a question of trust.";
    }
}

// The rows cover files that exist but hold no library, and one that does not exist. Each check
// runs on a thread of its own under a deadline, because opening a FIFO for reading normally blocks
// until somebody opens it for writing.
TEST(LibraryCheck, WhatIsNoRegularFileIsRefusedWithoutWaitingOnIt)
{
    zotest::TempDir dir;
    const std::string fifo = dir / "fifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    zotest::MakeDir(dir / "directory.so");
    // The link itself is harmless; what it leads to decides the verdict, as the check must look at
    // the target.
    fs::create_symlink("/dev/null", dir / "device.so");
    struct Case {
        const char* what;
        std::string path;
        LibraryFault fault;
        unsigned long value;
    } cases[] = {
        {"a FIFO without a writer", fifo, LibraryFault::kNotRegular, 0},
        {"a directory", dir / "directory.so", LibraryFault::kNotRegular, 0},
        {"a link to a character device", dir / "device.so", LibraryFault::kNotRegular, 0},
        {"a file that is gone", dir / "gone.so", LibraryFault::kUnreadable, ENOENT},
    };
    // The rule is switched on with the test's own user, who also owns what was created above, yet
    // the expected fault is still the kind of file.
    zo::TrustRule trust;
    trust.checked = true;
    trust.user = geteuid();
    trust.serviceDirectory = dir.path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // launch::async forces a real thread; a deferred call would not start until get(), and the
        // wait below would never report it ready. The future's destructor also waits for the
        // thread, so leaving the loop early needs the check to have ended.
        auto verdict = std::async(std::launch::async, [&] { return zo::CheckLibrary(c.path, trust); });
        if (verdict.wait_for(zotest::kHangDeadline) != std::future_status::ready) {
            // A writer releases an open that waits, so that the test can end.
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            FAIL() << "The check must not wait for a writer.";
        }
        const zo::LibraryCheck check = verdict.get();
        EXPECT_EQ(check.fault, c.fault) << zo::LibraryFaultText(check);
        EXPECT_EQ(check.value, c.value);
    }
}

// A service directory "svc" inside the test's directory, with "plugins" and "real"
// in it and root's plugin "plugins/x.so", every one root's and of mode 0755 but the
// plugin (0644). The test's directory stands for the folders above the service's.
struct TrustTree {
    // The path is made canonical first because the subjects are compared as text: a link somewhere
    // in the temporary path would otherwise make an expected subject differ from the resolved one.
    TrustTree()
        : top(fs::canonical(dir.path()).string()), service(top + "/svc"), plugins(service + "/plugins"),
          real(service + "/real"), file(plugins + "/x.so")
    {
        for (const std::string& d : {service, plugins, real})
            zotest::MakeDir(d);
        // Modes are set explicitly, since chmod is not subject to the umask as the creation of a
        // directory is. The top folder is included, so no row depends on how TempDir made it.
        for (const std::string& d : {top, service, plugins, real})
            Own(d, 0, 0755);
        zotest::CopyFile(zotest::PluginPath("loadonly"), file);
        Own(file, 0, 0644);
    }
    // Owners are plain numbers and need no account on the machine. Both calls follow links, so
    // once the plugin has moved behind a link, a path through that link would change the target.
    static void Own(const std::string& path, uid_t owner, mode_t mode)
    {
        EXPECT_EQ(chown(path.c_str(), owner, 0), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
    // Moves the plugin to path and leaves a link with this text in its place.
    void MoveBehindLink(const std::string& path, const std::string& text) const
    {
        // The rename must come first, as a link cannot be created under a name still in use. It
        // keeps the file's owner and mode, so the moved plugin is still root's and 0644.
        fs::rename(file, path);
        fs::create_symlink(text, file);
    }

    // Members are initialized in the order declared here, and each path is built from an earlier
    // one, beginning with dir; reordering them would read strings not yet constructed.
    zotest::TempDir dir;
    const std::string top, service, plugins, real, file;
};

// Each row starts from a tree that passes and changes what it needs to, so the expected subject
// points at the one place that tips the verdict. Rows with two faults settle which of them is
// reported.
TEST(LibraryCheck, TheTrustRuleNamesTheFileOrFolderSomebodyElseCouldChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "Owners and modes can only be set as root.";
    // Root and the service user are both accepted as owners; the second number stands for anybody
    // else.
    const uid_t kServiceUser = 999, kOtherUser = 12345;
    typedef TrustTree T;
    struct Case {
        const char* what;
        std::function<void(const TrustTree&)> arrange;
        LibraryFault fault;
        const char* subject;  // under the test's directory
        unsigned long value;
    } cases[] = {
        {"root's, mode 0644", nullptr, LibraryFault::kNone, "", 0},
        {"root's, mode 0755", [](const T& t) { T::Own(t.file, 0, 0755); }, LibraryFault::kNone, "", 0},
        {"the service user's file and folders",
         [&](const T& t) {
             // The service directory changes hands along with the plugin folder and the file,
             // showing that the service user is accepted at every level examined.
             for (const std::string& path : {t.service, t.plugins})
                 T::Own(path, kServiceUser, 0755);
             T::Own(t.file, kServiceUser, 0644);
         },
         LibraryFault::kNone, "", 0},
        {"writable by others", [](const T& t) { T::Own(t.file, 0, 0646); }, LibraryFault::kWritableByOthers,
         "svc/plugins/x.so", 0646},
        {"writable by group", [](const T& t) { T::Own(t.file, 0, 0664); }, LibraryFault::kWritableByGroup,
         "svc/plugins/x.so", 0664},
        {"writable by both, others named", [](const T& t) { T::Own(t.file, 0, 0666); },
         LibraryFault::kWritableByOthers, "svc/plugins/x.so", 0666},
        {"another owner", [&](const T& t) { T::Own(t.file, kOtherUser, 0644); }, LibraryFault::kForeignOwner,
         "svc/plugins/x.so", kOtherUser},
        {"a plugin folder writable by others", [](const T& t) { T::Own(t.plugins, 0, 0777); },
         LibraryFault::kWritableByOthers, "svc/plugins", 0777},
        {"a sticky plugin folder writable by others", [](const T& t) { T::Own(t.plugins, 0, 01777); },
         LibraryFault::kWritableByOthers, "svc/plugins", 01777},
        {"a plugin folder writable by group", [](const T& t) { T::Own(t.plugins, 0, 0775); },
         LibraryFault::kWritableByGroup, "svc/plugins", 0775},
        {"a plugin folder of another owner", [&](const T& t) { T::Own(t.plugins, kOtherUser, 0755); },
         LibraryFault::kForeignOwner, "svc/plugins", kOtherUser},
        {"the service directory writable by group", [](const T& t) { T::Own(t.service, 0, 0775); },
         LibraryFault::kWritableByGroup, "svc", 0775},
        {"the service directory of another owner", [&](const T& t) { T::Own(t.service, kOtherUser, 0755); },
         LibraryFault::kForeignOwner, "svc", kOtherUser},
        {"a folder above the service directory, writable by others", [](const T& t) { T::Own(t.top, 0, 0777); },
         LibraryFault::kNone, "", 0},
        {"the file before its folder",
         [](const T& t) {
             // Both the file and its folder are at fault here, and the file is the one to be
             // named.
             T::Own(t.file, 0, 0666);
             T::Own(t.plugins, 0, 0777);
         },
         LibraryFault::kWritableByOthers, "svc/plugins/x.so", 0666},
        {"an absolute link to root's file", [](const T& t) { t.MoveBehindLink(t.real + "/x.so", t.real + "/x.so"); },
         LibraryFault::kNone, "", 0},
        {"a link to a file writable by others",
         [](const T& t) {
             // A relative link is resolved from the folder it lies in, so from svc/plugins this
             // text leads to svc/real/x.so. The subject is that target, not the link.
             t.MoveBehindLink(t.real + "/x.so", "../real/x.so");
             T::Own(t.real + "/x.so", 0, 0666);
         },
         LibraryFault::kWritableByOthers, "svc/real/x.so", 0666},
        {"a link into a folder writable by group",
         [](const T& t) {
             // The file stays 0644, so only the folder holding the link's target can cause the
             // refusal.
             t.MoveBehindLink(t.real + "/x.so", "../real/x.so");
             T::Own(t.real, 0, 0775);
         },
         LibraryFault::kWritableByGroup, "svc/real", 0775},
        {"a link in a folder writable by others",
         [](const T& t) {
             // Here the target and its folder are in order. The folder holding the link counts as
             // well, since whoever can write there could point the link elsewhere.
             t.MoveBehindLink(t.real + "/x.so", "../real/x.so");
             T::Own(t.plugins, 0, 0777);
         },
         LibraryFault::kWritableByOthers, "svc/plugins", 0777},
        {"a link to a link that lies in a folder writable by group",
         [](const T& t) {
             // The chain runs from plugins/x.so to real/y.so to last/x.so. Only the middle folder
             // is writable by group, so a check of just the first and last stops would miss it.
             zotest::MakeDir(t.service + "/last");
             T::Own(t.service + "/last", 0, 0755);
             t.MoveBehindLink(t.service + "/last/x.so", "../real/y.so");
             fs::create_symlink("../last/x.so", t.real + "/y.so");
             T::Own(t.real, 0, 0775);
         },
         LibraryFault::kWritableByGroup, "svc/real", 0775},
        {"a plugin folder that is a link to a folder writable by group",
         [](const T& t) {
             // The plugin has to move out first, because fs::remove refuses a folder that is not
             // empty. Afterwards plugins/x.so still names the file, now by way of svc/real, which
             // is the folder blamed.
             fs::rename(t.file, t.real + "/x.so");
             fs::remove(t.plugins);
             fs::create_symlink("real", t.plugins);
             T::Own(t.real, 0, 0775);
         },
         LibraryFault::kWritableByGroup, "svc/real", 0775},
        {"a link out of the service directory into a folder writable by others",
         [](const T& t) {
             // This folder is no parent of the service directory but holds the plugin itself, so
             // its mode counts, unlike that of the top folder in the row where that one is 0777.
             zotest::MakeDir(t.top + "/outside");
             T::Own(t.top + "/outside", 0, 0777);
             t.MoveBehindLink(t.top + "/outside/x.so", "../../outside/x.so");
         },
         LibraryFault::kWritableByOthers, "outside", 0777},
        {"a link out of the service directory to root's file beside it",
         [](const T& t) { t.MoveBehindLink(t.top + "/x.so", "../../x.so"); }, LibraryFault::kNone, "", 0},
        {"a link that leads to itself", [](const T& t) { t.MoveBehindLink(t.real + "/x.so", "x.so"); },
         LibraryFault::kUnreadable, "", ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each row keeps one row's owners, modes and links from reaching the next.
        const TrustTree tree;
        if (c.arrange)
            c.arrange(tree);
        zo::TrustRule trust;
        trust.checked = true;
        trust.user = kServiceUser;
        // The service directory is svc, not the test's directory, which puts the latter above the
        // boundary.
        trust.serviceDirectory = tree.service;

        const zo::LibraryCheck check = zo::CheckLibrary(tree.file, trust);
        EXPECT_EQ(check.fault, c.fault) << zo::LibraryFaultText(check);
        // Being unable to read the file is a fault but no question of ownership, so the looping
        // link must not count as untrusted.
        EXPECT_EQ(check.Untrusted(), c.fault != LibraryFault::kNone && c.fault != LibraryFault::kUnreadable);
        EXPECT_EQ(check.value, c.value);
        if (check.Untrusted()) {
            EXPECT_EQ(check.subject, tree.top + "/" + c.subject);
        }
        // The same arrangement is checked again without the rule and must be loadable, proving
        // that the refusal came from owners or modes alone. The looping link is left out, as it
        // leads to no file under either rule.
        if (c.fault != LibraryFault::kUnreadable) {
            EXPECT_TRUE(zo::CheckLibrary(tree.file, zo::TrustRule()).Loadable())
                << "Without the trust rule only the file counts.";
        }
    }
}

TEST(LibraryCheck, TextsNameTheSubjectAndTheModeInOctal)
{
    zo::LibraryCheck check;
    check.fault = LibraryFault::kWritableByGroup;
    check.subject = "/opt/x/plugins";
    // The leading 01 is the sticky bit, which the text must keep: 01775 is printed as 1775, not
    // 775.
    check.value = 01775;
    EXPECT_EQ(zo::LibraryFaultText(check), "/opt/x/plugins is writable by group (mode 1775)");
    check.fault = LibraryFault::kUnexamined;
    // The fault decides how the value is read: a mode above, an errno here, which becomes the
    // system's message for EACCES.
    check.value = EACCES;
    EXPECT_EQ(zo::LibraryFaultText(check), "/opt/x/plugins cannot be examined (Permission denied)");
    // Starting over from a default verdict clears the subject and value too, so the empty text is
    // not owed to leftovers.
    check = zo::LibraryCheck();
    EXPECT_EQ(zo::LibraryFaultText(check), "") << "A loadable file has nothing wrong to tell.";
}

}  // namespace
