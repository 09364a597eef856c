/*
 * Names, creates, updates and removes the shared file through which a running service shows its
 * counters. Create fills in the header under a temporary name, locks the file and renames it into
 * place; Publish then rewrites the body between two steps of a sequence number, and Remove marks
 * the segment stopped before unlinking it. The open descriptor carries the lock and the mapping
 * carries the data, so both last until Close.
 */
#include "core/stat_segment.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>

#include <wx/log.h>

namespace zo {
namespace stat {

const char* const kReaderFolders[2] = {"/run/zodvr", "/dev/shm"};

// "/opt/my dvr/" becomes "zodvr-opt-my%20dvr.stat". A '-' in the path itself turns into %2D, so
// each '-' in the name stands for a slash and stripping them at the end cannot eat into a folder's
// name. The strip stops at 5, the length of "zodvr".
std::string SegmentName(const std::string& serviceDir)
{
    std::string name = "zodvr";
    for (unsigned char c : serviceDir) {
        if (c == '/') {
            name += '-';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_') {
            name += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 15];
        }
    }
    // "/" and "" alike name the root; a trailing '/' names the folder it ends.
    while (name.size() > 5 && name.back() == '-')
        name.pop_back();
    return name + ".stat";
}

// "/run/a:/run/b" gives "/run/a"; without a colon, find answers npos and substr keeps the whole
// string.
std::string SegmentFolder(const char* runtimeDirectory)
{
    if (runtimeDirectory && *runtimeDirectory) {
        const std::string all = runtimeDirectory;
        return all.substr(0, all.find(':'));
    }
    return "/dev/shm";
}

static int64_t NowUs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

CStatSegment::~CStatSegment() { Close(); }

bool CStatSegment::Create(const std::string& path, uint32_t sampleEvery)
{
    Close();
    // Made under a name of its own and renamed into place whole, so that a reader
    // finds either the old segment or the complete new one.
    const std::string temporary = path + ".new." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        wxLogError("Could not make the counters segment '%s': %s.", temporary, strerror(errno));
        return false;
    }
    void* map = MAP_FAILED;
    const char* failed = nullptr;
    // The first failing step skips the rest. Sizing the truncated file fills it with zero bytes,
    // so the sequence, the row count and the body start at 0. The lock comes before the rename, so
    // the file is already locked when it appears at path.
    if (fchmod(fd, 0640) != 0)
        failed = "set its mode";
    else if (ftruncate(fd, sizeof(Segment)) != 0)
        failed = "size it";
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        failed = "lock it";
    else if ((map = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED)
        failed = "map it";
    if (!failed) {
        Segment* const segment = static_cast<Segment*>(map);
        Header& h = segment->header;
        memcpy(h.magic, kMagic, sizeof(h.magic));
        h.version = kLayoutVersion;
        h.headerSize = sizeof(Header);
        h.segmentSize = sizeof(Segment);
        std::random_device random;
        h.generation = (static_cast<uint64_t>(random()) << 32) ^ random() ^ static_cast<uint64_t>(NowUs());
        h.pid = static_cast<uint32_t>(getpid());
        h.state = kRunning;
        h.startTime = NowUs();
        h.sampleEvery = sampleEvery;
        if (rename(temporary.c_str(), path.c_str()) != 0) {
            failed = "put it in place";
            // Only this failure comes after a successful mmap, so only here is there something to
            // unmap.
            munmap(map, sizeof(Segment));
        } else {
            m_pSegment = segment;
        }
    }
    if (failed) {
        wxLogError("Could not %s, the counters segment '%s': %s.", failed, path, strerror(errno));
        unlink(temporary.c_str());
        close(fd);
        return false;
    }
    // Kept open because closing it would give up the lock, and Remove needs it to recognise its
    // own file.
    m_fd = fd;
    m_path = path;
    return true;
}

void CStatSegment::Publish(const Core& core, const Row* rows, uint32_t count)
{
    if (!m_pSegment)
        return;
    Header& h = m_pSegment->header;
    // Odd first: the read-modify-write orders the stores of the body after it.
    const uint64_t sequence = __atomic_fetch_add(&h.sequence, 1, __ATOMIC_ACQ_REL);
    m_pSegment->core = core;
    if (count > kMaxRows)
        count = kMaxRows;
    memcpy(m_pSegment->rows, rows, count * sizeof(Row));
    h.rows = count;
    // From sequence 8 the body is written under 9 and ends at 10. A reader that meets an odd
    // number, or different numbers before and after its copy, has to read again; the release order
    // keeps the body's stores ahead of the even number.
    __atomic_store_n(&h.sequence, sequence + 2, __ATOMIC_RELEASE);
}

void CStatSegment::Remove()
{
    if (!m_pSegment)
        return;
    __atomic_store_n(&m_pSegment->header.state, static_cast<uint32_t>(kStopped), __ATOMIC_RELEASE);
    // Only our own: a later instance may have put its segment in place meanwhile.
    struct ::stat mine, there;
    // The open descriptor keeps the inode in use, so its number cannot have passed to another
    // file: equal inode and device mean that path still leads to this segment.
    if (fstat(m_fd, &mine) == 0 && ::stat(m_path.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
        mine.st_dev == there.st_dev)
        unlink(m_path.c_str());
    Close();
}

// Resetting both members makes a second call harmless. The file and its state stay as they are, so
// destruction without Remove leaves a segment that reads as running but is no longer locked.
void CStatSegment::Close()
{
    if (m_pSegment)
        munmap(m_pSegment, sizeof(Segment));
    m_pSegment = nullptr;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

}  // namespace stat
}  // namespace zo
