// zodvr-stat's side of the counters segment: finding a service's segment from its
// directory, telling why there is none to read, and consistent copies of it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "base/stat_layout.h"

namespace zostat {

// What opening found; the exit status of the tool for each is in main.cpp.
enum class Found { kLive, kNoService, kStopped, kStale, kOtherVersion, kNoPermission, kDamaged };

struct Snapshot {
    zo::stat::Header header;
    zo::stat::Core core;
    std::vector<zo::stat::Row> rows;
};

class CSegmentReader {
public:
    CSegmentReader() = default;
    ~CSegmentReader() { Close(); }
    CSegmentReader(const CSegmentReader&) = delete;
    CSegmentReader& operator=(const CSegmentReader&) = delete;

    // Finds the segment of the service in directory and maps it; message says what
    // is wrong otherwise.
    Found Open(const std::string& directory, std::string& message);
    // A consistent copy; waits up to a second for the first update of a service
    // that just started. False, with message, when the segment stopped being live.
    Found Read(Snapshot& snapshot, std::string& message);
    const std::string& Path() const { return m_path; }
    const std::string& Directory() const { return m_directory; }

private:
    Found Check(std::string& message);
    void Close();

    std::string m_directory;
    std::string m_path;
    int m_fd = -1;
    size_t m_mapSize = 0;
    const zo::stat::Segment* m_pSegment = nullptr;
};

}  // namespace zostat
