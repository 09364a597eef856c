// The verdicts on plugin files before loading: the headers of damaged copies of a
// real plugin, and files that are no regular files.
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
        const zo::LibraryCheck check = zo::CheckLibrary(path);
        EXPECT_EQ(check.fault, c.fault) << zo::LibraryFaultText(check);
        EXPECT_EQ(check.value, c.value);
        EXPECT_EQ(check.Loadable(), c.fault == LibraryFault::kNone);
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
        auto verdict = std::async(std::launch::async, [&] { return zo::CheckLibrary(c.path); });
        if (verdict.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // A writer releases an open that waits, so that the test can end.
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            FAIL() << "The check must not wait for a writer.";
        }
        const zo::LibraryCheck check = verdict.get();
        EXPECT_EQ(check.fault, c.fault) << zo::LibraryFaultText(check);
        EXPECT_EQ(check.value, c.value);
    }
}

}  // namespace
