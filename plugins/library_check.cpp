// The checks a plugin file passes before the dynamic loader maps it. The loader
// believes the file's headers: a segment said to reach past the end of the file is
// mapped all the same, and the first touch of it kills the process with SIGBUS.
#include "plugins/library_check.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace fs = boost::filesystem;

namespace {

using zo::LibraryCheck;
using zo::LibraryFault;

#if defined(__x86_64__)
// These definitions go together for each target: the header records are read with the layout of
// this process's own class, so a file of the other class is turned away before its later fields
// are used.
typedef Elf64_Ehdr ElfHeader;
typedef Elf64_Phdr ElfProgramHeader;
const unsigned char kElfClass = ELFCLASS64;
const unsigned kElfMachine = EM_X86_64;
const char kWrongClassText[] = "not a 64-bit library";
#elif defined(__i386__)
typedef Elf32_Ehdr ElfHeader;
typedef Elf32_Phdr ElfProgramHeader;
const unsigned char kElfClass = ELFCLASS32;
const unsigned kElfMachine = EM_386;
const char kWrongClassText[] = "not a 32-bit library";
#else
#error "the plugin interface is defined for i386 and x86_64 only"
#endif

// Owns one descriptor and closes it on whichever return leaves CheckLibrary. A failed open leaves
// a negative number here, which is not closed. Copying is disabled because two owners would close
// the same number twice, and the second close could hit a descriptor opened in between.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

LibraryCheck Fault(LibraryFault fault, unsigned long value = 0, const std::string& subject = std::string())
{
    LibraryCheck check;
    check.fault = fault;
    check.value = value;
    check.subject = subject;
    return check;
}

// Whether length bytes at offset lie inside a file of size bytes; cannot overflow.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// Reads exactly length bytes at offset; answers 0 or the error (EIO for a file that
// shrank meanwhile).
int ReadAt(int fd, void* buffer, size_t length, off_t offset)
{
    char* at = static_cast<char*>(buffer);
    while (length > 0) {
        // pread takes its own offset and may deliver fewer bytes than asked, so the loop moves on
        // by what arrived until length reaches 0.
        const ssize_t n = pread(fd, at, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file gives n == 0 without setting errno, hence the substitute EIO.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        at += n;
        length -= n;
        offset += n;
    }
    return 0;
}

// The order of the checks matters, since each relies on the earlier ones: magic before class,
// class before the fields whose position depends on it, byte order before any multi-byte number,
// entry size before the table is read as an array.
LibraryCheck CheckElf(int fd, uint64_t size)
{
    if (size == 0)
        return Fault(LibraryFault::kEmpty);
    ElfHeader header;
    memset(&header, 0, sizeof header);
    // Only the bytes the file has are read, so short files still get a precise verdict: 3 bytes
    // are kNotElf, while 20 bytes starting with the magic are kShortHeader.
    const size_t headerBytes = size < sizeof header ? size : sizeof header;
    if (const int error = ReadAt(fd, &header, headerBytes, 0))
        return Fault(LibraryFault::kUnreadable, error);
    if (headerBytes < SELFMAG || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return Fault(LibraryFault::kNotElf);
    if (headerBytes < sizeof header)
        return Fault(LibraryFault::kShortHeader);
    if (header.e_ident[EI_CLASS] != kElfClass)
        return Fault(LibraryFault::kWrongClass);
    if (header.e_ident[EI_DATA] != ELFDATA2LSB)
        return Fault(LibraryFault::kWrongByteOrder);
    if (header.e_machine != kElfMachine)
        return Fault(LibraryFault::kWrongMachine, header.e_machine);
    if (header.e_type != ET_DYN)
        return Fault(LibraryFault::kNotSharedObject, header.e_type);
    // The table is read below straight into an array of ElfProgramHeader; with another entry size,
    // every entry after the first would be read from the wrong place.
    if (header.e_phentsize != sizeof(ElfProgramHeader))
        return Fault(LibraryFault::kProgramHeaderSize, header.e_phentsize);

    // e_phnum has 16 bits, so the product cannot overflow and the vector below stays small: at
    // most 65535 * 56 = 3669960 bytes with 64-bit headers. In a file of 1000 bytes, two such
    // entries at offset 900 need 112 bytes where 100 are left, so the table is reported as
    // outside.
    const uint64_t tableBytes = uint64_t(header.e_phnum) * sizeof(ElfProgramHeader);
    if (!Inside(header.e_phoff, tableBytes, size))
        return Fault(LibraryFault::kProgramHeadersOutside);
    std::vector<ElfProgramHeader> table(header.e_phnum);
    if (const int error = ReadAt(fd, table.data(), tableBytes, header.e_phoff))
        return Fault(LibraryFault::kUnreadable, error);
    // p_filesz is compared, not p_memsz: a segment may rightly be larger in memory than in the
    // file, the rest being filled with zeros. Segments of every type are held to this, not just
    // the mapped ones.
    for (const ElfProgramHeader& segment : table)
        if (!Inside(segment.p_offset, segment.p_filesz, size))
            return Fault(LibraryFault::kSegmentOutside);
    return LibraryCheck();
}

// Only root may change what st describes.
LibraryCheck CheckOwnership(const struct stat& st, const std::string& subject)
{
    // The first fault found is the one reported: owner, then others, then group. The mask drops
    // the file type bits, so a root-owned file with st_mode 0100775 gives kWritableByGroup with
    // 0775, and one with 0100777 gives kWritableByOthers.
    if (st.st_uid != 0)
        return Fault(LibraryFault::kForeignOwner, st.st_uid, subject);
    if (st.st_mode & S_IWOTH)
        return Fault(LibraryFault::kWritableByOthers, st.st_mode & 07777, subject);
    if (st.st_mode & S_IWGRP)
        return Fault(LibraryFault::kWritableByGroup, st.st_mode & 07777, subject);
    return LibraryCheck();
}

LibraryCheck CheckDirectory(const std::string& directory)
{
    struct stat st;
    // stat follows links, so the verdict is on the real directory even when the name given is a
    // link to it.
    if (stat(directory.c_str(), &st) != 0)
        return Fault(LibraryFault::kUnexamined, errno, directory);
    return CheckOwnership(st, directory);
}

// file is the status of the opened file, a link's target. Whoever may write to a
// directory may replace the files in it, so the directories count as much as the file.
LibraryCheck CheckTrust(const fs::path& path, const struct stat& file)
{
    struct stat entry;
    // lstat looks at the name itself, which is the only way to learn that it is a link; file
    // already describes the target.
    if (lstat(path.c_str(), &entry) != 0)
        return Fault(LibraryFault::kUnexamined, errno, path.string());
    std::string target = path.string();
    const bool isLink = S_ISLNK(entry.st_mode);
    if (isLink) {
        // Given a null buffer, realpath allocates the result, which has to be freed once copied
        // into target.
        char* real = realpath(path.c_str(), nullptr);
        if (!real)
            return Fault(LibraryFault::kUnexamined, errno, path.string());
        target = real;
        free(real);
    }
    LibraryCheck check = CheckOwnership(file, target);
    // A bare file name has no parent path, and stat on an empty string would fail, so the current
    // directory is named explicitly.
    if (check.Loadable())
        check = CheckDirectory(path.has_parent_path() ? path.parent_path().string() : ".");
    // For a link /a/x.so to /b/y.so this makes three checks in all: y.so itself, then /a, then /b.
    // The result of realpath is absolute, so a parent is always there.
    if (check.Loadable() && isLink)
        check = CheckDirectory(fs::path(target).parent_path().string());
    return check;
}

std::string Octal(unsigned long mode)
{
    char text[16];
    // Callers pass a mode masked with 07777, so four digits are enough: 0775 prints as "0775" and
    // 04755 as "4755".
    snprintf(text, sizeof text, "%04lo", mode);
    return text;
}

}  // namespace

namespace zo {

LibraryCheck CheckLibrary(const fs::path& path, bool strict)
{
    // Non-blocking, so that a FIFO without a writer or a device does not hold up the
    // start; no controlling terminal is taken from a terminal device either.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // errno is copied into the verdict before the destructor of file runs, so close cannot
    // overwrite it.
    if (file.fd() < 0)
        return Fault(LibraryFault::kUnreadable, errno);
    // The status comes from the open descriptor rather than the path, so the type, the owner and
    // the ELF contents all belong to the same file even if the name is replaced meanwhile.
    struct stat st;
    if (fstat(file.fd(), &st) != 0)
        return Fault(LibraryFault::kUnreadable, errno);
    if (!S_ISREG(st.st_mode))
        return Fault(LibraryFault::kNotRegular);
    // Trust is judged before the contents, so under strict a file that is both damaged and
    // untrusted is reported as untrusted.
    if (strict) {
        const LibraryCheck trust = CheckTrust(path, st);
        if (!trust.Loadable())
            return trust;
    }
    return CheckElf(file.fd(), st.st_size);
}

std::string LibraryFaultText(const LibraryCheck& check)
{
    const std::string& subject = check.subject;
    // What value means depends on the fault, so each case formats it in its own way; kNone leaves
    // the switch and yields an empty text.
    switch (check.fault) {
    case LibraryFault::kNone:
        break;
    case LibraryFault::kUnreadable:
        return std::string("cannot be read (") + strerror(static_cast<int>(check.value)) + ")";
    case LibraryFault::kNotRegular:
        return "not a regular file";
    case LibraryFault::kEmpty:
        return "the file is empty";
    case LibraryFault::kShortHeader:
        return "the file ends inside the ELF header";
    case LibraryFault::kNotElf:
        return "not an ELF file";
    case LibraryFault::kWrongClass:
        return kWrongClassText;
    case LibraryFault::kWrongByteOrder:
        return "not little-endian";
    case LibraryFault::kWrongMachine:
        return "built for another machine (ELF machine " + std::to_string(check.value) + ")";
    case LibraryFault::kNotSharedObject:
        return "not a shared object (ELF type " + std::to_string(check.value) + ")";
    case LibraryFault::kProgramHeaderSize:
        return "program headers of " + std::to_string(check.value) + " bytes";
    case LibraryFault::kProgramHeadersOutside:
        return "program header table past the end of the file";
    case LibraryFault::kSegmentOutside:
        return "segment past the end of the file";
    case LibraryFault::kUnexamined:
        return subject + " cannot be examined (" + strerror(static_cast<int>(check.value)) + ")";
    case LibraryFault::kForeignOwner:
        return subject + " is owned by uid " + std::to_string(check.value);
    case LibraryFault::kWritableByGroup:
        return subject + " is writable by group (mode " + Octal(check.value) + ")";
    case LibraryFault::kWritableByOthers:
        return subject + " is writable by others (mode " + Octal(check.value) + ")";
    }
    return std::string();
}

}  // namespace zo
