/*
 * Finds the counters segment of a service directory, maps it read-only and copies a consistent
 * snapshot out of it. Open resolves the directory, looks for the segment by name and validates its
 * header; Check tells a running service from a stopped or crashed one; Read copies under a
 * sequence number and retries when an update got in between. Read and Check use the mapping and
 * descriptor that Open stores, so Read may be called only after Open returned kLive. Close
 * releases both.
 */
#include "tools/stat/segment_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/stat_segment.h"

namespace zostat {

using zo::stat::Segment;

Found CSegmentReader::Open(const std::string& directory, std::string& message)
{
    Close();
    char real[PATH_MAX];
    if (!realpath(directory.c_str(), real)) {
        message = "no service directory " + directory + ": " + strerror(errno);
        return Found::kNoService;
    }
    m_directory = real;
    const std::string name = zo::stat::SegmentName(m_directory);
    std::string tried;
    for (const char* folder : zo::stat::kReaderFolders) {
        const std::string path = std::string(folder) + "/" + name;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Ends the search here, so the user hears of the permission and not of a missing
            // service. Other errors, such as a missing file, move on to the next folder.
            if (errno == EACCES) {
                message = "no permission to read " + path +
                          ": the counters are readable by the service's user and group only";
                return Found::kNoPermission;
            }
            tried += (tried.empty() ? "" : " or ") + path;
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(zo::stat::Header)) {
            close(fd);
            message = path + " is no counters segment";
            return Found::kDamaged;
        }
        // A file shorter than the layout is mapped by its header only, which is enough to report
        // its version; the size test below then refuses it before anything past the header is
        // read.
        const size_t size = static_cast<size_t>(st.st_size) < sizeof(Segment) ? sizeof(zo::stat::Header) : sizeof(Segment);
        void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            close(fd);
            message = "could not map " + path + ": " + strerror(errno);
            return Found::kDamaged;
        }
        // Stored before the checks that follow, so that after a refusal the next Close still finds
        // them to release.
        m_fd = fd;
        m_mapSize = size;
        m_path = path;
        m_pSegment = static_cast<const Segment*>(map);
        const zo::stat::Header& h = m_pSegment->header;
        if (memcmp(h.magic, zo::stat::kMagic, sizeof(h.magic)) != 0) {
            message = path + " is no counters segment";
            return Found::kDamaged;
        }
        if (h.version != zo::stat::kLayoutVersion || h.segmentSize != sizeof(Segment) || size != sizeof(Segment)) {
            message = path + " has counters of layout version " + std::to_string(h.version) +
                      "; this zodvr-stat reads version " + std::to_string(zo::stat::kLayoutVersion) +
                      ": use the zodvr-stat installed with the running service";
            return Found::kOtherVersion;
        }
        return Check(message);
    }
    message = "no service runs in " + m_directory + " (no counters segment at " + tried +
              "; the service publishes them when started with --counters)";
    return Found::kNoService;
}

Found CSegmentReader::Check(std::string& message)
{
    const zo::stat::Header& h = m_pSegment->header;
    const std::string pid = std::to_string(h.pid);
    // Tested before the lock, because a process that ended in good order holds no lock either and
    // would be reported as crashed.
    if (__atomic_load_n(&h.state, __ATOMIC_ACQUIRE) == zo::stat::kStopped) {
        message = "the service in " + m_directory + " (process " + pid + ") has stopped";
        return Found::kStopped;
    }
    // The service holds an exclusive lock for as long as it runs.
    if (flock(m_fd, LOCK_SH | LOCK_NB) == 0) {
        // Given back at once: while held, a shared lock would keep a starting service from its
        // exclusive one.
        flock(m_fd, LOCK_UN);
        message = "no service runs in " + m_directory + ": " + m_path + " was left by process " + pid +
                  ", which ended without stopping (a crash or a kill)";
        return Found::kStale;
    }
    return Found::kLive;
}

// Copies a part of the segment in 32-bit words, each an acquire load: the read of the
// sequence that follows cannot pass them, and each is a plain load on x86.
static void Copy(void* to, const void* from, size_t bytes)
{
    uint32_t* out = static_cast<uint32_t*>(to);
    const uint32_t* in = static_cast<const uint32_t*>(from);
    for (size_t i = 0; i < bytes / 4; ++i)
        out[i] = __atomic_load_n(&in[i], __ATOMIC_ACQUIRE);
}

Found CSegmentReader::Read(Snapshot& snapshot, std::string& message)
{
    const zo::stat::Header& h = m_pSegment->header;
    const uint64_t generation = __atomic_load_n(&h.generation, __ATOMIC_RELAXED);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Repeated in each round, so a service that dies in the middle of an update ends the wait
        // as kStale.
        const Found found = Check(message);
        if (found != Found::kLive)
            return found;
        // Zero or an odd number means there is no complete update to copy. With 8 before the copy
        // and 10 after it, the parts may mix two updates, so the copy is discarded and tried
        // again.
        const uint64_t before = __atomic_load_n(&h.sequence, __ATOMIC_ACQUIRE);
        if (before != 0 && !(before & 1)) {
            Copy(&snapshot.header, &h, sizeof(h));
            Copy(&snapshot.core, &m_pSegment->core, sizeof(snapshot.core));
            // The sequence has not confirmed this count yet, so it is clamped before it sizes the
            // copy.
            uint32_t rows = snapshot.header.rows;
            if (rows > zo::stat::kMaxRows)
                rows = zo::stat::kMaxRows;
            snapshot.rows.resize(rows);
            Copy(snapshot.rows.data(), m_pSegment->rows, rows * sizeof(zo::stat::Row));
            if (__atomic_load_n(&h.sequence, __ATOMIC_RELAXED) == before &&
                __atomic_load_n(&h.generation, __ATOMIC_RELAXED) == generation)
                return Found::kLive;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Compares whole seconds only, so the limit lies between one and two seconds: a start at
        // 10.9 gives up from 12.0 on.
        if (now.tv_sec - start.tv_sec > 1) {
            message = m_path + " was not updated within a second";
            return Found::kDamaged;
        }
        if (before == 0 || (before & 1)) {
            const struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        } else {
            sched_yield();
        }
    }
}

void CSegmentReader::Close()
{
    if (m_pSegment)
        munmap(const_cast<Segment*>(m_pSegment), m_mapSize);
    m_pSegment = nullptr;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

}  // namespace zostat
