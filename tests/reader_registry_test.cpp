// The reader-thread registry: entries of read threads, halted requests, the
// handoff that gives each reader one buffer in flight, the wake, and readers
// released once dispatch has ended so that a plugin's Close can end its Read.
// test-labels: unit, threaded
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/alloc_fault.h"
#include "pt/thread.h"
#include "support/core_fixture.h"
#include "support/loader_core.h"
#include "support/reader_handoff.h"
#include "threads/reader_registry.h"
#include "threads/stored_provider.h"

namespace {

using zotest::MakeEvent;
using zotest::ProbeCalls;
using zotest::Send;
using zotest::TestCore;
using zotest::WaitUntil;

size_t ReaderCount(dvrcore& core) { return CCoreTestPeer(core).m_readers.Readers().size(); }

// A thread registered as a reader that hands off buffers when asked to.
class TestReader {
public:
    explicit TestReader(CReaderRegistry& registry, bool registered = true)
        : m_registry(registry), m_registered(registered), m_thread([this] { Run(); })
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_cond.wait(lock, [&] { return m_started; });
    }
    // A reader stuck in a handoff ends the test binary rather than stalling the run.
    ~TestReader()
    {
        Post(0, nullptr, true);
        if (!WaitUntil([&] { return m_finished.load(); }, zotest::kHangDeadline))
            zotest::EndHungBinary("A test reader is stuck in a handoff.");
        m_thread.join();
    }

    // Asks the reader to hand off buffer for requestId; returns at once.
    void HandOff(uint32_t requestId, char* buffer) { Post(requestId, buffer, false); }
    // Waits until n handoffs returned; false at the deadline.
    bool WaitDone(size_t n)
    {
        return WaitUntil([&] {
            std::lock_guard<std::mutex> lock(m_lock);
            return m_answers.size() >= n;
        });
    }
    size_t Done()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_answers.size();
    }
    bool Answer(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_answers.at(i);
    }
    // Whether the flag was set when handoff i returned.
    bool FlagAtReturn(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_flagAtReturn.at(i);
    }
    // True once the reader sleeps in a handoff while done handoffs have returned;
    // false when one more returned instead.
    bool WaitsInHandOff(size_t done)
    {
        WaitUntil([&] { return zotest::ReaderWaitsInHandOff(m_registry, m_id) || Done() > done; });
        return Done() == done && zotest::ReaderWaitsInHandOff(m_registry, m_id);
    }
    char* Pending()
    {
        const auto readers = m_registry.Readers();
        auto it = readers.find(m_id);
        return it == readers.end() ? nullptr : it->second;
    }

    std::atomic<bool> flag{false};

private:
    struct Job {
        uint32_t requestId;
        char* buffer;
        bool quit;
    };
    void Post(uint32_t requestId, char* buffer, bool quit)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_jobs.push_back({requestId, buffer, quit});
        m_cond.notify_all();
    }
    void Run()
    {
        m_id = pt::pthrself();
        if (m_registered)
            m_registry.Add(m_id);
        std::unique_lock<std::mutex> lock(m_lock);
        m_started = true;
        m_cond.notify_all();
        for (;;) {
            m_cond.wait(lock, [&] { return !m_jobs.empty(); });
            const Job job = m_jobs.front();
            m_jobs.pop_front();
            if (job.quit)
                break;
            lock.unlock();
            const bool answer = m_registry.HandOff(job.requestId, job.buffer);
            const bool flagNow = flag.load();
            lock.lock();
            m_answers.push_back(answer);
            m_flagAtReturn.push_back(flagNow);
        }
        lock.unlock();
        if (m_registered)
            m_registry.Remove(m_id);
        m_finished = true;
    }

    CReaderRegistry& m_registry;
    const bool m_registered;
    unsigned long m_id = 0;
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_cond;
    bool m_started = false;
    std::atomic<bool> m_finished{false};
    std::deque<Job> m_jobs;
    std::vector<bool> m_answers, m_flagAtReturn;
    std::thread m_thread;  // last: starts once the members above exist
};

TEST(ReaderRegistry, ReadThreadAddsAndRemovesOneEntryPerThread)
{
    TestCore pc;
    const unsigned long t = 0x12345678UL;
    struct Step {
        unsigned long requestId;
        bool add;
        size_t entries;
    } steps[] = {{0, true, 0}, {5, true, 1}, {5, true, 1}, {0, false, 1}, {5, false, 0}, {5, false, 0}};
    for (const auto& s : steps) {
        SCOPED_TRACE("ReadThread(" + std::to_string(s.requestId) + ", t, " + (s.add ? "true" : "false") + ")");
        pc.core.ReadThread(s.requestId, t, s.add);
        EXPECT_EQ(ReaderCount(pc.core), s.entries);
        if (s.entries) {
            EXPECT_EQ(CCoreTestPeer(pc.core).m_readers.Readers().begin()->first, t) << "The entry should be keyed by the full thread id.";
            EXPECT_EQ(CCoreTestPeer(pc.core).m_readers.Readers().begin()->second, nullptr);
        }
    }
}

TEST(ReaderRegistry, HandOffWaitsUntilThePreviousBufferIsWoken)
{
    CReaderRegistry registry;
    char a[4], b[4];
    TestReader r(registry);
    r.HandOff(1, a);
    ASSERT_TRUE(r.WaitDone(1));
    EXPECT_TRUE(r.Answer(0));
    EXPECT_EQ(r.Pending(), a) << "The first buffer should pass at once and become pending.";

    r.HandOff(1, nullptr);
    ASSERT_TRUE(r.WaitDone(2)) << "An event without payload should never wait.";
    EXPECT_TRUE(r.Answer(1));
    EXPECT_EQ(r.Pending(), a) << "An event without payload should leave the pending buffer alone.";

    r.HandOff(1, b);
    ASSERT_TRUE(r.WaitsInHandOff(2)) << "The second buffer should wait while the first is pending.";
    EXPECT_EQ(r.Done(), 2u);
    r.flag = true;
    registry.Wake(a);
    ASSERT_TRUE(r.WaitDone(3));
    EXPECT_TRUE(r.FlagAtReturn(2)) << "The second buffer should wait until the first one was woken.";
    EXPECT_EQ(r.Pending(), b);
    registry.Wake(b);
    EXPECT_EQ(r.Pending(), nullptr);
}

TEST(ReaderRegistry, TwoReadersAreWokenSeparately)
{
    CReaderRegistry registry;
    char a[4], b[4], c[4], d[4];
    TestReader r1(registry), r2(registry);
    r1.HandOff(1, a);
    r2.HandOff(2, b);
    ASSERT_TRUE(r1.WaitDone(1) && r2.WaitDone(1));

    registry.Wake(a);
    EXPECT_EQ(r1.Pending(), nullptr) << "The wake of A should free the reader holding A.";
    EXPECT_EQ(r2.Pending(), b) << "The wake of A should not touch the reader holding B.";
    // Wakes of no buffer or of a buffer nobody holds change nothing.
    registry.Wake(nullptr);
    registry.Wake(d);
    EXPECT_EQ(r2.Pending(), b);

    r1.HandOff(1, c);
    ASSERT_TRUE(r1.WaitDone(2)) << "A woken reader should hand off again at once.";
    r2.HandOff(2, d);
    ASSERT_TRUE(r2.WaitsInHandOff(1)) << "The reader holding B should wait while B is pending.";
    r2.flag = true;
    registry.Wake(b);
    ASSERT_TRUE(r2.WaitDone(2));
    EXPECT_TRUE(r2.FlagAtReturn(1)) << "The reader holding B should wait for the wake of B.";
    EXPECT_EQ(r1.Pending(), c);
    EXPECT_EQ(r2.Pending(), d);
}

TEST(ReaderRegistry, HaltedRequestsAndOtherThreadsAreRefused)
{
    CReaderRegistry registry;
    char a[4];
    TestReader reader(registry);
    TestReader stranger(registry, false);
    registry.Halt(7);
    registry.Halt(7);
    EXPECT_EQ(registry.HaltedIds().size(), 1u) << "A halted id should be kept once.";
    struct Case {
        TestReader* who;
        uint32_t requestId;
        char* buffer;
        bool accepted;
    } cases[] = {
        {&reader, 7, nullptr, false}, {&reader, 7, a, false}, {&stranger, 3, nullptr, false},
        {&stranger, 3, a, false},     {&reader, 3, nullptr, true},
    };
    size_t doneReader = 0, doneStranger = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.who == &reader ? "registered reader" : "other thread") + ", requestId " +
                     std::to_string(c.requestId) + (c.buffer ? ", with buffer" : ", without buffer"));
        size_t& done = c.who == &reader ? doneReader : doneStranger;
        c.who->HandOff(c.requestId, c.buffer);
        ASSERT_TRUE(c.who->WaitDone(done + 1)) << "A refused handoff should never wait.";
        EXPECT_EQ(c.who->Answer(done), c.accepted);
        ++done;
        EXPECT_EQ(reader.Pending(), nullptr) << "A refused or payload-less handoff should record nothing.";
    }
    registry.Resume(7);
    reader.HandOff(7, a);
    ASSERT_TRUE(reader.WaitDone(doneReader + 1));
    EXPECT_TRUE(reader.Answer(doneReader)) << "A resumed id should pass again.";
    EXPECT_EQ(reader.Pending(), a);
    registry.Wake(a);
}

TEST(ReaderRegistry, WithoutRoomAHaltIsNotRecordedAndCopiesLeaveTheLockFree)
{
    CReaderRegistry registry;
    TestReader reader(registry);
    zo::CAllocFault::Arm(1, false);
    EXPECT_FALSE(registry.Halt(7)) << "A halt without room should say that it was not recorded.";
    zo::CAllocFault::Disarm();
    EXPECT_EQ(zo::CAllocFault::Failures(), 1u);

    const struct {
        const char* name;
        std::function<void()> copy;
    } copies[] = {{"readers", [&] { registry.Readers(); }},
                  {"halted ids", [&] { registry.HaltedIds(); }},
                  {"handoff semaphores", [&] { registry.HandOffs(); }}};
    for (const auto& c : copies) {
        SCOPED_TRACE(c.name);
        zo::CAllocFault::Arm(1, false);
        EXPECT_THROW(c.copy(), std::bad_alloc) << "A copy without room should fail as an allocation does.";
        zo::CAllocFault::Disarm();
    }

    // Each failure above left the lock free, or this handoff would never return.
    reader.HandOff(7, nullptr);
    ASSERT_TRUE(reader.WaitDone(1)) << "The registry's lock should be free after its allocations failed.";
    EXPECT_TRUE(reader.Answer(0)) << "A request whose halt was not recorded should still pass.";
    EXPECT_TRUE(registry.HaltedIds().empty());
}

TEST(ReaderRegistry, OnceDispatchEndedReadersNoLongerWait)
{
    TestCore pc;
    ASSERT_TRUE(pc.StartDispatch());
    char a[4], b[4], c[4], d[4], e[4];
    TestReader r(CCoreTestPeer(pc.core).m_readers);
    r.HandOff(1, a);
    r.HandOff(1, b);
    ASSERT_TRUE(r.WaitDone(1));
    ASSERT_TRUE(r.WaitsInHandOff(1)) << "The second buffer should wait while dispatch runs.";
    EXPECT_EQ(r.Done(), 1u);

    // Nothing will free A any more: the waiting reader is let through.
    r.flag = true;
    pc.StopDispatch();
    ASSERT_TRUE(r.WaitDone(2)) << "The end of dispatch should release a reader waiting in a handoff.";
    EXPECT_TRUE(r.Answer(1));
    EXPECT_EQ(r.Pending(), nullptr) << "A buffer that will be discarded unwoken must not stay pending.";
    r.HandOff(1, c);
    ASSERT_TRUE(r.WaitDone(3)) << "Handoffs after the end of dispatch should not wait.";
    EXPECT_EQ(r.Pending(), nullptr);

    TestReader late(CCoreTestPeer(pc.core).m_readers);
    late.HandOff(2, d);
    late.HandOff(2, e);
    ASSERT_TRUE(late.WaitDone(2)) << "A reader that starts after dispatch ended should never wait.";
    EXPECT_TRUE(late.Answer(0) && late.Answer(1));
    EXPECT_EQ(late.Pending(), nullptr);
}

TEST(ReaderRegistry, StopDoesNotHangOnAReaderWhoseBufferIsNeverFreed)
{
    struct Case {
        const char* name;
        bool dispatchRunning;  // while the reader sends
    } cases[] = {{"reader waiting when dispatch ends", true}, {"reader sending after dispatch ended", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestCore pc;
        // The reader comes first in closing order, so its Close has to end its
        // Read while the holder still keeps the first buffer.
        const std::string reader = pc.Add("reader.so", {{"id", "1"}, {"supportsRead", "1"}, {"mask2", "0"},
                                                        {"send", "Read"}, {"sendCount", "2"},
                                                        {"sendPayload", "16"}, {"sendFlags", "0x0002"},
                                                        {"closeJoins", "1"}});
        const std::string holder = pc.Add("holder.so", {{"id", "2"}, {"supportsWrite", "1"}, {"mask1", "0"},
                                                        {"keep", "1"}, {"releaseAtClose", "1"}});
        ASSERT_TRUE(pc.StartDispatch());
        if (!c.dispatchRunning)
            pc.StopDispatch();
        EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_2, 0, nullptr, 0, 9)), EVENT_RESULT_OK);
        if (c.dispatchRunning) {
            EXPECT_TRUE(WaitUntil([&] {
                return ProbeCalls(holder, "Write").size() == 1 && ProbeCalls(reader, "Sending").size() == 2;
            })) << "The holder should keep the first buffer while the reader sends the second.";
            EXPECT_TRUE(WaitUntil([&] {
                return zotest::ReaderWaitsInHandOff(CCoreTestPeer(pc.core).m_readers) || ProbeCalls(reader, "Sent").size() == 2;
            })) << "The reader should reach its second handoff.";
            EXPECT_EQ(ProbeCalls(reader, "Sent").size(), 1u) << "The second buffer should wait for the first.";
        } else {
            EXPECT_TRUE(WaitUntil([&] { return ProbeCalls(reader, "Sent").size() == 2; }))
                << "With dispatch ended the reader should never wait.";
        }
        // The reader's Close joins its Read, which must not be stuck in a handoff.
        pc.Shutdown();
        const auto sent = ProbeCalls(reader, "Sent");
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].Out<_EventParmsOut>().result, EVENT_RESULT_OK) << "The first event should have been queued.";
        // The stop seals the queue before it ends dispatch, which lets the waiting
        // reader go on: its event is then refused, never queued and lost.
        EXPECT_EQ(sent[1].Out<_EventParmsOut>().result, c.dispatchRunning ? EVENT_RESULT_NO_MEMORY : EVENT_RESULT_OK)
            << (c.dispatchRunning ? "An event that waited through the stop's seal should be refused."
                                  : "An event sent before the stop should have been queued.");
        EXPECT_EQ(ReaderCount(pc.core), 0u);
        for (const auto& r : ProbeCalls(holder, "Released"))
            EXPECT_EQ(r.Out<_EventParmsOut>().result, EVENT_RESULT_OK);
    }
}

// The whole stop of a core whose plugins the loader loaded: each reader waits in its
// second handoff when the stop begins, its first answer kept by a plugin until that
// plugin's Close or Unload, still queued, or kept by a reader that waits in turn for
// its own answer. Every reader also sends once more from its Read while its Close
// runs, in either closing order, and ends its Read at Close or only before the core
// releases its library.
TEST(ReaderRegistry, NoReaderHoldsTheStopWhateverHoldsItsPreviousAnswer)
{
    enum Holder { kKeptUntilClose, kKeptUntilUnload, kQueued, kEachOther };
    struct Case {
        const char* name;
        Holder holder;
        bool readerClosesFirst;
        bool closeEndsRead;  // the reader's Close waits for its Read
    } cases[] = {
        {"kept until the holder's Close, reader closed first", kKeptUntilClose, true, true},
        {"kept until the holder's Close, holder closed first", kKeptUntilClose, false, true},
        {"kept until the holder's Unload, reader closed first", kKeptUntilUnload, true, true},
        {"kept until the holder's Unload, holder closed first", kKeptUntilUnload, false, true},
        {"kept until the holder's Unload, Read ended before release", kKeptUntilUnload, true, false},
        {"queued when dispatch ends", kQueued, true, true},
        {"queued when dispatch ends, Read ended before release", kQueued, false, false},
        {"two readers keeping each other's answers", kEachOther, true, true},
        {"two readers keeping each other's answers, the other closed first", kEachOther, false, true},
        {"two readers keeping each other's answers, Reads ended before release", kEachOther, true, false},
    };
    const uint32_t kTypeA = 0x101, kTypeB = 0x102;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zotest::LoaderCore host;
        // A reader held for good would keep the stop until its deadline.
        CCoreTestPeer(host.core).m_stopWatchdog.SetDeadline(zotest::kHangDeadline.count());
        CCoreTestPeer(host.core).m_stopWatchdog.SetDeadlineHandler(
            [] { zotest::EndHungBinary("A reader held the stop until its deadline."); });
        // Answers on route 1 with a payload: the first is handed off at once, the
        // second waits for it; the third is sent from Read while Close runs.
        const auto reader = [&](uint32_t id, uint32_t type, uint32_t keepsType, bool first) {
            zotest::ProbeConfig config = {{"id", std::to_string(id)}, {"supportsRead", "1"}, {"mask2", "0"},
                                  {"send", "Read"}, {"sendCount", "2"}, {"sendPayload", "16"},
                                  {"sendFlags", "0x0002"}, {"sendType", std::to_string(type)},
                                  {"closeSends", "1"}, {"closeJoins", c.closeEndsRead ? "1" : "0"},
                                  {"mask5", first ? "1" : "0"}};
            if (keepsType) {
                config.insert(config.end(), {{"supportsWrite", "1"}, {"keep", "1"}, {"releaseAtClose", "1"},
                                             {"mask1", std::to_string(EventMaskForType(keepsType))}});
            }
            return zotest::InstallProbe(host.plugins, id == 1 ? "a.so" : "b.so", config);
        };
        std::vector<std::string> readers, holders;
        if (c.holder == kEachOther) {
            readers = {reader(1, kTypeA, kTypeB, c.readerClosesFirst), reader(2, kTypeB, kTypeA, !c.readerClosesFirst)};
            holders = readers;
        } else {
            readers = {reader(1, kTypeA, 0, c.readerClosesFirst)};
            holders = {zotest::InstallProbe(
                host.plugins, "b.so",
                {{"id", "2"}, {"supportsWrite", "1"}, {"keep", "1"}, {"mask1", std::to_string(EventMaskForType(kTypeA))},
                 {"releaseAtClose", c.holder == kKeptUntilClose ? "1" : "0"}, {"mask5", c.readerClosesFirst ? "0" : "1"}})};
        }
        ASSERT_TRUE(host.core.LoadPlugins());
        host.core.InitPlugins();
        ASSERT_TRUE(host.core.InitEventHandler());
        // The dispatch thread runs but takes nothing, as when a stop asked it to end
        // while it was still inside a delivery.
        if (c.holder == kQueued)
            CCoreTestPeer(host.core).m_eventQueue.StopDispatch();
        ASSERT_EQ(Send(MakeEvent(0, EVENT_ROUTE_2, 0, nullptr, 0, 9)), EVENT_RESULT_OK);
        const size_t delivered = c.holder == kQueued ? 0 : 1;
        EXPECT_TRUE(WaitUntil([&] {
            for (const std::string& h : holders)
                if (ProbeCalls(h, "Write").size() != delivered)
                    return false;
            const auto waiting = CCoreTestPeer(host.core).m_readers.HandOffs();
            if (waiting.size() != readers.size())
                return false;
            for (const auto& r : waiting)
                if (!zotest::ReaderWaitsInHandOff(CCoreTestPeer(host.core).m_readers, r.first))
                    return false;
            return true;
        })) << "Every reader should wait in its second handoff while its first answer is held.";
        for (const std::string& r : readers)
            EXPECT_EQ(ProbeCalls(r, "Sent").size(), 1u) << "The second answer should wait for the first.";

        host.core.Stop();
        for (const std::string& r : readers) {
            const auto sent = ProbeCalls(r, "Sent");
            ASSERT_EQ(sent.size(), 3u) << r << ": the Read should have sent all its answers.";
            // The second waited for its handoff until the holder let the first go,
            // after the last delivery; the third came from Close.
            EXPECT_EQ(sent[0].Out<_EventParmsOut>().result, EVENT_RESULT_OK) << r << ": the first answer is queued.";
            for (size_t i = 1; i < sent.size(); ++i)
                EXPECT_EQ(sent[i].Out<_EventParmsOut>().result, EVENT_RESULT_NO_MEMORY)
                    << r << ": answer " << i << " came after the stop began and must be refused.";
            EXPECT_FALSE(zotest::IsMapped(r)) << r << ": the library is released once its Read has ended.";
        }
        for (const std::string& h : holders)
            EXPECT_EQ(ProbeCalls(h, "Write").size(), delivered) << h << ": nothing is delivered once dispatch ended.";
        for (const auto& m : host.log.Messages())
            EXPECT_EQ(m.text.find("did not end its calls"), std::string::npos) << m.text;
        EXPECT_EQ(ReaderCount(host.core), 0u);
        // Under AddressSanitizer a buffer freed twice, or never, fails the test.
    }
}

}  // namespace
