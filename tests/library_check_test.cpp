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

TEST(LibraryCheck, HeadersOfEveryKindOfDamageAreNamed)
{
    const ElfImage plugin(zotest::PluginPath("loadonly"));
    const size_t whole = plugin.bytes.size(), header = sizeof(zotest::ElfHeader);
    typedef decltype(zotest::ElfProgramHeader().p_offset) Offset;
    const Offset kMaxOffset = std::numeric_limits<Offset>::max();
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
             auto& load = e.ProgramHeader(e.FindProgramHeader(PT_LOAD));
             load.p_filesz = whole - load.p_offset;
         },
         LibraryFault::kNone, 0},
        {"a segment one byte past the end", whole,
         [&](ElfImage& e) {
             auto& load = e.ProgramHeader(e.FindProgramHeader(PT_LOAD));
             load.p_filesz = whole - load.p_offset + 1;
         },
         LibraryFault::kSegmentOutside, 0},
        {"a segment whose end wraps around", whole,
         [&](ElfImage& e) {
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
        ElfImage image = plugin;
        if (c.change)
            c.change(image);
        const std::string path = dir / "x.so";
        image.Truncated(c.length).Write(path);
        const zo::LibraryCheck check = zo::CheckLibrary(path, false);
        EXPECT_EQ(check.fault, c.fault) << zo::LibraryFaultText(check);
        EXPECT_EQ(check.value, c.value);
        EXPECT_EQ(check.Loadable(), c.fault == LibraryFault::kNone);
        EXPECT_FALSE(check.Untrusted()) << "Damage is not a question of trust.";
    }
}

TEST(LibraryCheck, WhatIsNoRegularFileIsRefusedWithoutWaitingOnIt)
{
    zotest::TempDir dir;
    const std::string fifo = dir / "fifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    zotest::MakeDir(dir / "directory.so");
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto verdict = std::async(std::launch::async, [&] { return zo::CheckLibrary(c.path, true); });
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

TEST(LibraryCheck, StrictChecksNameTheFileOrDirectoryAnybodyButRootCouldChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "Owners and modes can only be set as root.";
    struct Case {
        const char* what;
        mode_t fileMode, dirMode, targetDirMode;
        uid_t fileOwner, dirOwner;
        bool viaLink;  // "plugins/x.so" links to "real/x.so"
        LibraryFault fault;
        const char* subject;  // under the test's directory
        unsigned long value;
    } cases[] = {
        {"root's, mode 0755", 0755, 0755, 0755, 0, 0, false, LibraryFault::kNone, "", 0},
        {"root's, mode 0644", 0644, 0755, 0755, 0, 0, false, LibraryFault::kNone, "", 0},
        {"writable by others", 0646, 0755, 0755, 0, 0, false, LibraryFault::kWritableByOthers, "plugins/x.so", 0646},
        {"writable by group", 0664, 0755, 0755, 0, 0, false, LibraryFault::kWritableByGroup, "plugins/x.so", 0664},
        {"writable by both, others named", 0666, 0755, 0755, 0, 0, false, LibraryFault::kWritableByOthers,
         "plugins/x.so", 0666},
        {"another owner", 0644, 0755, 0755, 12345, 0, false, LibraryFault::kForeignOwner, "plugins/x.so", 12345},
        {"a directory writable by others", 0644, 0777, 0755, 0, 0, false, LibraryFault::kWritableByOthers,
         "plugins", 0777},
        {"a sticky directory writable by others", 0644, 01777, 0755, 0, 0, false, LibraryFault::kWritableByOthers,
         "plugins", 01777},
        {"a directory writable by group", 0644, 0775, 0755, 0, 0, false, LibraryFault::kWritableByGroup, "plugins",
         0775},
        {"a directory of another owner", 0644, 0755, 0755, 0, 12345, false, LibraryFault::kForeignOwner, "plugins",
         12345},
        {"the file before its directory", 0666, 0777, 0755, 0, 0, false, LibraryFault::kWritableByOthers,
         "plugins/x.so", 0666},
        {"a link to root's file", 0644, 0755, 0755, 0, 0, true, LibraryFault::kNone, "", 0},
        {"a link to a file writable by others", 0666, 0755, 0755, 0, 0, true, LibraryFault::kWritableByOthers,
         "real/x.so", 0666},
        {"a link into a directory writable by others", 0644, 0755, 0777, 0, 0, true,
         LibraryFault::kWritableByOthers, "real", 0777},
        {"a link in a directory writable by others", 0644, 0777, 0755, 0, 0, true, LibraryFault::kWritableByOthers,
         "plugins", 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zotest::TempDir top;
        const std::string base = fs::canonical(top.path()).string();
        const std::string plugins = base + "/plugins", real = base + "/real";
        zotest::MakeDir(plugins);
        zotest::MakeDir(real);
        const std::string file = (c.viaLink ? real : plugins) + "/x.so";
        zotest::CopyFile(zotest::PluginPath("loadonly"), file);
        if (c.viaLink)
            fs::create_symlink(file, plugins + "/x.so");
        ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
        ASSERT_EQ(chown(file.c_str(), c.fileOwner, 0), 0);
        ASSERT_EQ(chmod(plugins.c_str(), c.dirMode), 0);
        ASSERT_EQ(chown(plugins.c_str(), c.dirOwner, 0), 0);
        ASSERT_EQ(chmod(real.c_str(), c.targetDirMode), 0);

        const zo::LibraryCheck check = zo::CheckLibrary(plugins + "/x.so", true);
        EXPECT_EQ(check.fault, c.fault) << zo::LibraryFaultText(check);
        EXPECT_EQ(check.Untrusted(), c.fault != LibraryFault::kNone);
        if (c.fault != LibraryFault::kNone) {
            EXPECT_EQ(check.subject, base + "/" + c.subject);
            EXPECT_EQ(check.value, c.value);
        }
        EXPECT_TRUE(zo::CheckLibrary(plugins + "/x.so", false).Loadable()) << "Without strict checks only the file counts.";
    }
}

TEST(LibraryCheck, TextsNameTheSubjectAndTheModeInOctal)
{
    zo::LibraryCheck check;
    check.fault = LibraryFault::kWritableByGroup;
    check.subject = "/opt/x/plugins";
    check.value = 01775;
    EXPECT_EQ(zo::LibraryFaultText(check), "/opt/x/plugins is writable by group (mode 1775)");
    check.fault = LibraryFault::kUnexamined;
    check.value = EACCES;
    EXPECT_EQ(zo::LibraryFaultText(check), "/opt/x/plugins cannot be examined (Permission denied)");
    check = zo::LibraryCheck();
    EXPECT_EQ(zo::LibraryFaultText(check), "") << "A loadable file has nothing wrong to tell.";
}

}  // namespace
