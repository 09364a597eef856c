// test-labels: unit, threaded
// The bridge's export ring: its bound, records kept whole across the end of the
// ring, and a producer and a consumer on two threads that lose no record and no
// wake-up, however often the consumer falls asleep.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "export_queue.h"
#include "support/test_support.h"

namespace {

using zobridge::CExportQueue;

// Record n: its type n, its size from n, byte k = n + k.
size_t SizeOf(uint32_t n) { return (n * 37) % 613; }

void Fill(uint8_t* out, uint32_t n)
{
    for (size_t k = 0; k < SizeOf(n); ++k)
        out[k] = static_cast<uint8_t>(n + k);
}

bool Holds(const uint8_t* data, size_t size, uint32_t n)
{
    if (size != SizeOf(n))
        return false;
    for (size_t k = 0; k < size; ++k)
        if (data[k] != static_cast<uint8_t>(n + k))
            return false;
    return true;
}

// Pushes record n of size bytes and takes it back at once, as a consumer that keeps
// up does; where it lay in the ring, or null when it did not come back as pushed.
const uint8_t* PushAndTake(CExportQueue& q, size_t bytes, uint32_t n)
{
    uint8_t* out = q.Reserve(bytes);
    if (!out)
        return nullptr;
    q.Commit(n);
    uint32_t type;
    const uint8_t* data;
    size_t size;
    if (!q.Front(type, data, size) || type != n || data != out || size != bytes)
        return nullptr;
    q.Pop();
    return out;
}

TEST(ExportQueue, RecordsReadButNotLetGoKeepTheirRoomAndAreReadAgainInOrder)
{
    // Five records of 1000 bytes fill most of a 6000-byte ring; the sixth starts a
    // new lap behind a skip mark once the first two are let go.
    const size_t kRecord = 1000;
    CExportQueue q(6000);
    const auto push = [&](uint32_t n) {
        uint8_t* out = q.Reserve(kRecord);
        if (!out)
            return false;
        memset(out, static_cast<int>(n), kRecord);
        q.Commit(n);
        return true;
    };
    const auto next = [&](uint32_t n, uint64_t& end) {
        uint32_t type;
        const uint8_t* data;
        size_t size;
        return q.Next(type, data, size, end) && type == n && size == kRecord && data[0] == n && data[kRecord - 1] == n;
    };
    for (uint32_t n = 1; n <= 5; ++n)
        ASSERT_TRUE(push(n)) << "record " << n;
    uint64_t end[6];
    for (uint32_t n = 1; n <= 5; ++n)
        ASSERT_TRUE(next(n, end[n])) << "record " << n;
    uint64_t none;
    EXPECT_FALSE(next(6, none));
    EXPECT_FALSE(push(6)) << "Records read but not let go should still hold their room.";

    q.Release(end[2]);
    q.Reread();
    ASSERT_TRUE(next(3, end[3])) << "Reading again should start at the first record not let go.";
    ASSERT_TRUE(next(4, end[4]));
    ASSERT_TRUE(next(5, end[5]));
    EXPECT_FALSE(next(6, none));
    ASSERT_TRUE(push(6)) << "The room of the records let go should be free again.";
    ASSERT_TRUE(next(6, end[5]));
    q.Reread();
    for (uint32_t n = 3; n <= 6; ++n)
        ASSERT_TRUE(next(n, none)) << "record " << n << " should come again, the one past the skip mark too";
    q.Release(none);
    EXPECT_FALSE(next(7, none));
    for (uint32_t n = 7; n <= 11; ++n)
        ASSERT_TRUE(push(n)) << "Letting go of everything should free the whole ring: record " << n;
}

TEST(ExportQueue, UsesTheStartOfTheRingWhileTheConsumerKeepsUpAndAllOfItWhenItLags)
{
    const size_t kBound = 1 << 20, kRecord = 400;
    CExportQueue q(kBound);
    uint32_t type;
    const uint8_t* data;
    size_t size;
    const uint8_t* first = PushAndTake(q, kRecord, 0);
    ASSERT_NE(first, nullptr);
    // Taken as soon as written: every record lies near the ring's start.
    const uint8_t* highest = first;
    for (uint32_t n = 1; n < 20000; ++n) {
        const uint8_t* out = PushAndTake(q, kRecord, n);
        ASSERT_NE(out, nullptr) << "record " << n;
        highest = std::max(highest, out);
    }
    EXPECT_LE(static_cast<size_t>(highest - first), CExportQueue::kRewindAt + 4096 + kRecord)
        << "A ring whose consumer keeps up should not cycle through all its bytes.";

    // Nothing taken: the ring fills to its bound and gives every record back whole.
    uint32_t pushed = 0;
    size_t used = 0;  // headers and records rounded up to 8
    for (uint8_t* out; (out = q.Reserve(SizeOf(pushed))) != nullptr; ++pushed) {
        Fill(out, pushed);
        q.Commit(pushed);
        used += 8 + ((SizeOf(pushed) + 7) & ~size_t(7));
    }
    EXPECT_GT(used, kBound - 2 * 620) << "A lagging consumer should have the whole bound, less a skip at the end.";
    for (uint32_t n = 0; n < pushed; ++n) {
        ASSERT_TRUE(q.Front(type, data, size)) << "record " << n;
        EXPECT_EQ(type, n);
        ASSERT_TRUE(Holds(data, size, n)) << "record " << n << " should come back whole.";
        q.Pop();
    }
    EXPECT_FALSE(q.Front(type, data, size));
}

// The consumer takes everything, then stops (asleep, or held up by the server) just
// as the producer goes back to the beginning: the records that follow must have the
// whole bound, not only the bytes before the point where it went back.
TEST(ExportQueue, GoingBackToTheBeginningLeavesTheWholeBoundFree)
{
    const size_t kBound = 1 << 20, kRecord = 4096;
    CExportQueue q(kBound);
    const uint8_t* start = PushAndTake(q, kRecord, 0);
    ASSERT_NE(start, nullptr);
    // Taken as written, until the next record would start past the point of return.
    uint32_t n = 1;
    for (const uint8_t* out = start; out + kRecord + 8 < start + CExportQueue::kRewindAt; ++n) {
        out = PushAndTake(q, kRecord, n);
        ASSERT_NE(out, nullptr) << "record " << n;
    }
    uint32_t held = 0, type;
    const uint8_t* data;
    size_t size;
    for (uint8_t* out; (out = q.Reserve(kRecord)) != nullptr; ++held) {
        memset(out, static_cast<int>(held), kRecord);
        q.Commit(held);
    }
    EXPECT_EQ(held, kBound / (8 + kRecord)) << "The ring went back to its beginning and should then hold a full bound.";
    for (uint32_t i = 0; i < held; ++i) {
        ASSERT_TRUE(q.Front(type, data, size)) << "record " << i;
        ASSERT_EQ(type, i);
        ASSERT_EQ(size, kRecord);
        ASSERT_EQ(data[0], static_cast<uint8_t>(i));
        ASSERT_EQ(data[kRecord - 1], static_cast<uint8_t>(i));
        q.Pop();
    }
    EXPECT_FALSE(q.Front(type, data, size));
}

TEST(ExportQueue, HoldsRecordsUpToItsBoundAndKeepsEachWholeAcrossTheEnd)
{
    struct Step {
        bool push;  // false: take the oldest
        size_t size;
        bool ok;  // pushed, or a record was there
    };
    struct Case {
        const char* what;
        size_t bound;
        std::vector<Step> steps;
    } cases[] = {
        // A record takes 8 header bytes and its size rounded up to 8.
        {"fills to the byte", 64, {{true, 24, true}, {true, 24, true}, {true, 1, false}, {false, 24, true}, {true, 24, true}}},
        {"larger than the ring", 64, {{true, 57, false}, {true, 56, true}}},
        {"empty record", 16, {{true, 0, true}, {true, 0, true}, {true, 0, false}, {false, 0, true}, {false, 0, true},
                              {false, 0, false}}},
        // 40 bytes used from 0, 40 freed; the next 40 do not fit before the end at 64,
        // so they start at the ring's beginning behind a skip mark, whose 24 bytes
        // leave no room until the record is taken.
        {"wraps behind a skip mark", 64,
         {{true, 32, true}, {false, 32, true}, {true, 32, true}, {true, 8, false}, {false, 32, true}, {true, 8, true},
          {false, 8, true}, {false, 0, false}}},
        {"a skip mark needs room too", 64, {{true, 32, true}, {true, 8, true}, {false, 32, true}, {true, 40, false},
                                            {true, 24, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CExportQueue q(c.bound);
        uint32_t pushed = 0, taken = 0;
        std::vector<size_t> sizes;
        for (const Step& s : c.steps) {
            if (s.push) {
                uint8_t* out = q.Reserve(s.size);
                EXPECT_EQ(out != nullptr, s.ok) << "push of " << s.size;
                if (out) {
                    memset(out, static_cast<int>(pushed), s.size);
                    q.Commit(pushed++);
                    sizes.push_back(s.size);
                }
            } else {
                uint32_t type;
                const uint8_t* data;
                size_t size;
                const bool there = q.Front(type, data, size);
                EXPECT_EQ(there, s.ok);
                if (there) {
                    EXPECT_EQ(type, taken);
                    EXPECT_EQ(size, sizes[taken]);
                    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size),
                              std::string(size, static_cast<char>(taken)));
                    q.Pop();
                    ++taken;
                }
            }
        }
    }
}

TEST(ExportQueue, AProducerAndAConsumerLoseNoRecordAndNoWakeUp)
{
    const uint32_t kRecords = 200000;
    CExportQueue q(16384);
    std::atomic<uint32_t> consumed{0};
    std::atomic<uint32_t> faults{0};
    std::atomic<pid_t> consumerId{0};
    std::thread consumer([&] {
        consumerId = static_cast<pid_t>(syscall(SYS_gettid));
        unsigned notes = 0;
        while (q.Wait(notes)) {
            uint32_t type;
            const uint8_t* data;
            size_t size;
            while (q.Front(type, data, size)) {
                if (type != consumed.load() || !Holds(data, size, type))
                    faults.fetch_add(1);
                q.Pop();
                consumed.fetch_add(1);
            }
        }
    });
    bool delivered = true, slept = true;
    for (uint32_t n = 0; n < kRecords && delivered && slept; ++n) {
        // Full: the test waits where the bridge would drop, until a consumer that
        // lost its wake-up would have shown it.
        uint8_t* out = q.Reserve(SizeOf(n));
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); !out;
             out = q.Reserve(SizeOf(n))) {
            if (std::chrono::steady_clock::now() >= end) {
                delivered = false;
                break;
            }
            std::this_thread::yield();
        }
        if (!out)
            break;
        Fill(out, n);
        q.Commit(n);
        // Now and then until the consumer took everything, so that it dozes; at
        // times until its doze found nothing and it sleeps past its second look,
        // without a time-out: nothing but the next commit's wake-up brings it back.
        if (n % 997 == 0)
            delivered = zotest::WaitUntil([&] { return consumed.load() == n + 1; });
        if (delivered && n % (997 * 10) == 0)
            slept = zotest::WaitUntil([&] { return zotest::SleepsOnRange(&q, sizeof q, consumerId, true); });
    }
    EXPECT_TRUE(slept) << "A consumer that found nothing should sleep until a commit wakes it.";
    EXPECT_TRUE(delivered && zotest::WaitUntil([&] { return consumed.load() == kRecords; }))
        << "The consumer took " << consumed.load() << " records; one was left behind without a wake-up.";
    q.Stop();
    consumer.join();
    EXPECT_EQ(consumed.load(), kRecords);
    EXPECT_EQ(faults.load(), 0u) << "Every record should arrive whole and in order.";
}

TEST(ExportQueue, NotesWakeTheConsumerAndStopEndsIt)
{
    CExportQueue q(4096);
    std::atomic<unsigned> seen{0};
    std::atomic<bool> ended{false};
    std::thread consumer([&] {
        unsigned notes = 0;
        while (q.Wait(notes)) {
            seen.fetch_or(notes);
            notes = 0;
        }
        ended.store(true);
    });
    q.Note(2);
    EXPECT_TRUE(zotest::WaitUntil([&] { return seen.load() == 2; })) << "A note should wake the consumer.";
    q.Note(4);
    EXPECT_TRUE(zotest::WaitUntil([&] { return seen.load() == 6; }));
    q.Stop();
    EXPECT_TRUE(zotest::WaitUntil([&] { return ended.load(); })) << "Stop should end the consumer's wait.";
    consumer.join();
}

}  // namespace
