// The layout of the counters segment: the file on tmpfs in which a running service
// publishes its counters and from which zodvr-stat reads them without calling into
// the service. Both ABIs write and read the same bytes: only fixed-width fields,
// every 64-bit field at an offset that is a multiple of 8, no pointers.
//
// Reader protocol: the one writer (the scheduler thread) makes Header::sequence odd,
// writes the body, then makes it even again. A reader copies the body between two
// reads of an even, unchanged sequence, and retries otherwise; it compares
// generation before and after too, so that it never mixes two instances' values.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zo {
namespace stat {

// The first eight bytes of every segment, whatever its version.
static const char kMagic[8] = {'Z', 'O', 'D', 'V', 'R', 'S', 'T', 0};
// Raised whenever the layout below changes.
static const uint32_t kLayoutVersion = 1;
// Rows: the core's own (first) and the plugins in table order, at most this many.
static const uint32_t kMaxRows = 64;
static const uint32_t kMaxOwnCounters = 16;
static const uint32_t kFileBytes = 128;
static const uint32_t kCounterNameBytes = 48;

enum State : uint32_t { kRunning = 1, kStopped = 2 };

struct Header {
    char magic[8];          // 0x00  kMagic
    uint32_t version;       // 0x08  kLayoutVersion
    uint32_t headerSize;    // 0x0C  sizeof(Header)
    uint64_t segmentSize;   // 0x10  sizeof(Segment)
    uint64_t generation;    // 0x18  new at every start of the service
    uint64_t sequence;      // 0x20  odd while the writer is mid-update
    uint32_t pid;           // 0x28  the service's process
    uint32_t state;         // 0x2C  State
    int64_t startTime;      // 0x30  microseconds since the epoch
    uint32_t sampleEvery;   // 0x38  about one Write/IOCTL call in this many is timed
    uint32_t rows;          // 0x3C  rows in use
};

// Refusals by result code, in this order.
enum Refusal { kHalted, kNoStream, kStreamLimit, kThrottled, kNoMemory, kRefusalKinds };

struct Core {
    int64_t updatedTime;          // 0x00  microseconds since the epoch, at the last update
    uint64_t uptimeUs;            // 0x08
    uint64_t admitted;            // 0x10  events queued
    uint64_t refused[kRefusalKinds];  // 0x18  by result code 1, 3, 4, 5, -1
    uint64_t refusedFullQueue;    // 0x40  -1: the queue's bound was reached
    uint64_t refusedCopyFailed;   // 0x48  -1: no memory (payload copy, record, stream, halt)
    uint64_t refusedStopping;     // 0x50  -1: sent after the stop began
    uint64_t delivered;           // 0x58  Write and IOCTL calls of dispatch
    uint64_t skipped;             // 0x60  deliveries skipped for want of memory
    uint64_t queueEvents;         // 0x68  queued now
    uint64_t queueBytes;          // 0x70  held by the queued events now
    uint64_t queueBound;          // 0x78  the bound on those bytes
    uint64_t queuePeakEvents;     // 0x80  the most queued at once since the start
    uint64_t queuePeakBytes;      // 0x88
    uint64_t wakeUps;             // 0x90  dispatch thread
    uint64_t dispatched;          // 0x98  events taken by dispatch
    uint64_t streamsOpen;         // 0xA0
    uint64_t throttling;          // 0xA8  1 while memory is short
    uint64_t throttleEpisodes;    // 0xB0
    uint64_t readersActive;       // 0xB8  read threads registered now
    uint64_t readThreadsStarted;  // 0xC0
    uint64_t readThreadsRefused;  // 0xC8
    uint64_t keptBuffers;         // 0xD0  payload buffers plugins hold past their call
    uint64_t keptBytes;           // 0xD8
};

struct OwnCounter {
    char name[kCounterNameBytes];  // 0x00  NUL-terminated
    uint64_t value;                // 0x30
};

struct Row {
    uint32_t id;                  // 0x00  plugin id; CORE_ID for the core's row
    int32_t openCode;             // 0x04  Open's result
    uint32_t ownCount;            // 0x08  own counters in use
    uint32_t reserved;            // 0x0C
    char file[kFileBytes];        // 0x10  library file name, NUL-terminated
    uint64_t sent;                // 0x90  events of this sender dispatch has taken
    uint64_t refused;             // 0x98  events of this sender refused
    uint64_t writeCalls;          // 0xA0
    uint64_t ioctlCalls;          // 0xA8
    uint64_t sampledCalls;        // 0xB0  calls timed
    uint64_t sampledNs;           // 0xB8  time inside the timed calls
    uint64_t slowestNs;           // 0xC0  the slowest timed call
    int64_t slowestTime;          // 0xC8  when it ended, microseconds since the epoch
    uint64_t keptBuffers;         // 0xD0  buffers it holds now
    uint64_t keptBytes;           // 0xD8
    OwnCounter own[kMaxOwnCounters];  // 0xE0
};

struct Segment {
    Header header;
    Core core;
    Row rows[kMaxRows];
};

static_assert(sizeof(Header) == 64, "the header is laid out alike on both ABIs");
static_assert(sizeof(Core) == 0xE0, "the core's counters are laid out alike on both ABIs");
static_assert(sizeof(OwnCounter) == 56, "a plugin counter is laid out alike on both ABIs");
static_assert(offsetof(Row, own) == 0xE0 && sizeof(Row) == 0xE0 + 56 * kMaxOwnCounters,
              "a row is laid out alike on both ABIs");
static_assert(offsetof(Segment, rows) == 64 + 0xE0, "the rows follow the core's counters");

}  // namespace stat
}  // namespace zo
