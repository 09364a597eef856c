#include "base/xml_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml.h>
#include <vector>

#include "base/xml_depth.h"

namespace zo {
namespace {

std::string SystemError(const char* what, int error) { return std::string(what) + ": " + strerror(error); }

// Reads up to limit + 1 bytes of fd, enough to tell that a file is too big.
bool ReadAtMost(int fd, size_t limit, std::string& bytes)
{
    bytes.resize(limit + 1);
    size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = read(fd, &bytes[have], bytes.size() - have);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    return true;
}

// Ends a failed save: the temporary file goes, errno stays what the failing step set.
bool SaveFailed(const char* temporary, int error)
{
    unlink(temporary);
    errno = error;
    return false;
}

// At most as many links as the kernel follows in one path.
const int kMaxLinks = 40;

}  // namespace

bool SaveTarget(const std::string& path, std::string& target)
{
    target = path;
    for (int links = 0;; ++links) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(st.st_mode))
            return true;
        if (links == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        char to[PATH_MAX];
        const ssize_t n = readlink(target.c_str(), to, sizeof to);
        if (n < 0)
            return false;
        if (n == sizeof to) {
            errno = ENAMETOOLONG;
            return false;
        }
        // A relative target is taken from the link's own directory.
        const size_t slash = target.rfind('/');
        if (to[0] == '/' || slash == std::string::npos)
            target.assign(to, n);
        else
            target = target.substr(0, slash + 1) + std::string(to, n);
    }
}

bool LoadXmlFile(TiXmlDocument& document, const std::string& path, std::string& problem)
{
    problem.clear();
    // Not blocking: opening a FIFO would otherwise wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            problem = SystemError("cannot be opened", errno);
        return false;
    }
    struct stat st;
    std::string text;
    if (fstat(fd, &st) != 0)
        problem = SystemError("cannot be read", errno);
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if (!ReadAtMost(fd, kMaxXmlFileBytes, text))
        problem = SystemError("cannot be read", errno);
    else if (text.size() > kMaxXmlFileBytes)
        problem = "larger than " + std::to_string(kMaxXmlFileBytes) + " bytes";
    close(fd);
    if (!problem.empty())
        return false;

    // Parsed in the library's single-byte mode: in its UTF-8 mode a broken
    // multi-byte sequence swallows the markup after it, which the depth scan could
    // not follow. That mode is otherwise chosen only by a byte order mark, which
    // therefore goes first. Both read the text up to its first zero byte.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    const int depth = XmlDepth(text.c_str(), kMaxXmlDepth);
    if (depth > kMaxXmlDepth) {
        problem = "nested deeper than " + std::to_string(kMaxXmlDepth) + " levels";
        return false;
    }
    // The scan also refuses markup that the text ends inside, after which the
    // parser would read past the end.
    if (depth < 0) {
        problem = "not well-formed XML";
        return false;
    }
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (document.Error()) {
        // The parser calls any text without markup empty; only a blank one is.
        const char* blank = text.c_str() + strspn(text.c_str(), " \t\n\r");
        problem = *blank ? "not well-formed XML" : "empty";
        return false;
    }
    return true;
}

bool SaveXmlFile(const TiXmlDocument& document, const std::string& path)
{
    // Renamed over a link, the new file would replace the link itself.
    std::string target;
    if (!SaveTarget(path, target))
        return false;
    std::string tmpl = target + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file 0600; the report and the setting are meant to be read.
    fchmod(fd, 0644);
    FILE* fp = fdopen(fd, "w");
    if (!fp) {
        const int error = errno;
        close(fd);
        return SaveFailed(name.data(), error);
    }
    // The library reports a failed print only through the stream's error flag.
    errno = 0;
    bool ok = document.SaveFile(fp) && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    int error = errno;
    if (fclose(fp) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok)
        return SaveFailed(name.data(), error ? error : EIO);
    if (rename(name.data(), target.c_str()) != 0)
        return SaveFailed(name.data(), errno);
    return true;
}

}  // namespace zo
