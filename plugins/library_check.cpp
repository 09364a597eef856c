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

#include <algorithm>
#include <deque>
#include <set>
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

// Only root and the trusted user may change what st describes.
LibraryCheck CheckOwnership(const struct stat& st, const std::string& subject, uid_t user)
{
    if (st.st_uid != 0 && st.st_uid != user)
        return Fault(LibraryFault::kForeignOwner, st.st_uid, subject);
    if (st.st_mode & S_IWOTH)
        return Fault(LibraryFault::kWritableByOthers, st.st_mode & 07777, subject);
    if (st.st_mode & S_IWGRP)
        return Fault(LibraryFault::kWritableByGroup, st.st_mode & 07777, subject);
    return LibraryCheck();
}

// Whether the real path dir lies above the real path top.
bool Above(const std::string& dir, const std::string& top)
{
    if (dir == "/")
        return !top.empty() && top != "/";
    return top.size() > dir.size() && top.compare(0, dir.size(), dir) == 0 && top[dir.size()] == '/';
}

std::string Join(const std::string& dir, const std::string& name) { return (dir == "/" ? "" : dir) + "/" + name; }

std::string Parent(const std::string& dir)
{
    const size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Puts the names of text ahead of those still to be looked up.
void PushNames(std::deque<std::string>& names, const std::string& text)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at < text.size();) {
        const size_t slash = std::min(text.find('/', at), text.size());
        if (slash > at)
            parts.push_back(text.substr(at, slash - at));
        at = slash + 1;
    }
    names.insert(names.begin(), parts.begin(), parts.end());
}

// What the link at path holds; false with errno set when it cannot be read.
bool ReadLink(const std::string& path, std::string& text)
{
    for (size_t size = 256;; size *= 2) {
        std::vector<char> buffer(size);
        const ssize_t n = readlink(path.c_str(), buffer.data(), size);
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) < size) {
            text.assign(buffer.data(), n);
            return true;
        }
    }
}

// The kernel's own limit on links followed in one lookup.
const int kMostLinks = 40;

// How a lookup of the path went: the folders it looked names up in, each once and in
// the order met, and the real path of the file it ended at.
struct PathWalk {
    std::vector<std::string> folders;
    std::string end;
};

// Looks path up one name at a time, as the kernel does, following every link. The
// folders above top, the service directory's real path, are left out.
LibraryCheck WalkPath(const fs::path& path, const std::string& top, PathWalk& walk)
{
    std::string dir = "/";
    if (!path.is_absolute()) {
        char* const cwd = getcwd(nullptr, 0);
        if (!cwd)
            return Fault(LibraryFault::kUnexamined, errno, path.string());
        dir = cwd;
        free(cwd);
    }
    std::deque<std::string> names;
    PushNames(names, path.string());
    std::set<std::string> seen;
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".")
            continue;
        if (!Above(dir, top) && seen.insert(dir).second)
            walk.folders.push_back(dir);
        if (name == "..") {
            dir = Parent(dir);
            continue;
        }
        const std::string next = Join(dir, name);
        struct stat st;
        if (lstat(next.c_str(), &st) != 0)
            return Fault(LibraryFault::kUnexamined, errno, next);
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (++links > kMostLinks)
                return Fault(LibraryFault::kUnexamined, ELOOP, path.string());
            if (!ReadLink(next, target))
                return Fault(LibraryFault::kUnexamined, errno, next);
            if (target[0] == '/')
                dir = "/";
            PushNames(names, target);
            continue;
        }
        if (names.empty()) {
            walk.end = next;
            return LibraryCheck();
        }
        if (!S_ISDIR(st.st_mode))
            return Fault(LibraryFault::kUnexamined, ENOTDIR, next);
        dir = next;
    }
    // Only a folder ends a path this way, and the file opened was none.
    return Fault(LibraryFault::kUnexamined, EISDIR, path.string());
}

// file is the status of the opened file, a link's target. Whoever may write to a
// folder may replace what it holds, so every folder on the way counts as much as the
// file.
LibraryCheck CheckTrust(const fs::path& path, const struct stat& file, const zo::TrustRule& trust)
{
    std::string top;
    if (char* const real = realpath(trust.serviceDirectory.c_str(), nullptr)) {
        top = real;
        free(real);
    }
    PathWalk walk;
    LibraryCheck check = WalkPath(path, top, walk);
    if (check.Loadable())
        check = CheckOwnership(file, walk.end, trust.user);
    for (const std::string& folder : walk.folders) {
        if (!check.Loadable())
            break;
        struct stat st;
        check = stat(folder.c_str(), &st) == 0 ? CheckOwnership(st, folder, trust.user)
                                               : Fault(LibraryFault::kUnexamined, errno, folder);
    }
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

LibraryCheck CheckLibrary(const fs::path& path, const TrustRule& trust)
{
    // Non-blocking, so that a FIFO without a writer or a device does not hold up the
    // start; no controlling terminal is taken from a terminal device either.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd() < 0)
        return Fault(LibraryFault::kUnreadable, errno);
    struct stat st;
    if (fstat(file.fd(), &st) != 0)
        return Fault(LibraryFault::kUnreadable, errno);
    if (!S_ISREG(st.st_mode))
        return Fault(LibraryFault::kNotRegular);
    if (trust.checked) {
        const LibraryCheck verdict = CheckTrust(path, st, trust);
        if (!verdict.Loadable())
            return verdict;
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
