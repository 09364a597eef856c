// The counters segment of a running service: a file on tmpfs, made at the start,
// updated by one writer, removed at a clean stop (see base/stat_layout.h).
#pragma once

#include <stdint.h>

#include <string>

#include "base/stat_layout.h"

namespace zo {
namespace stat {

// The segment's file name for the service whose program lives in serviceDir: the
// folder's path with '/' as '-' (and '-', '%' and every byte outside [A-Za-z0-9._]
// as %XX), so that two services in two folders never share one.
std::string SegmentName(const std::string& serviceDir);
// Where a service looks for the folder of its segment: the unit's RuntimeDirectory
// (the first of $RUNTIME_DIRECTORY), else /dev/shm.
std::string SegmentFolder(const char* runtimeDirectory);
// Where zodvr-stat looks, in order: the installed unit's RuntimeDirectory, then /dev/shm.
extern const char* const kReaderFolders[2];

// The writer's side. One thread writes (the scheduler); Create and Remove run on
// the main thread while it does not.
class CStatSegment {
public:
    CStatSegment() = default;
    ~CStatSegment();
    CStatSegment(const CStatSegment&) = delete;
    CStatSegment& operator=(const CStatSegment&) = delete;

    // Makes a new segment at path (mode 0640, whatever the umask) in place of any
    // left there, and holds an exclusive lock on it for as long as it is open, so
    // that a reader tells the segment of a crashed service from a live one. False,
    // logged, when it cannot.
    bool Create(const std::string& path, uint32_t sampleEvery);
    bool IsOpen() const { return m_pSegment != nullptr; }
    const std::string& Path() const { return m_path; }

    // Writes the body under the sequence protocol.
    void Publish(const Core& core, const Row* rows, uint32_t count);
    // The clean stop: marks the segment stopped for readers that still have it and
    // removes the file.
    void Remove();

private:
    void Close();

    std::string m_path;
    int m_fd = -1;
    Segment* m_pSegment = nullptr;
};

}  // namespace stat
}  // namespace zo
