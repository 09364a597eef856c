// Plugin threads: the records the worker, asynchronous reader, writer and read
// threads receive, their own copies of the request data, and what happens when a
// copy or a thread cannot be had.
// test-labels: unit, threaded
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <wx/dynlib.h>
#include <wx/log.h>

#include "pt/thread.h"
#include "support/core_fixture.h"
#include "support/captured_log.h"
#include "threads/plugin_thread.h"
#include "threads/stored_provider.h"

namespace {

using zotest::MakeEvent;
using zotest::ProbeCalls;
using zotest::Send;
using zotest::TestCore;
using zotest::CapturedLog;
using zotest::WaitUntil;


// Runs f on a thread of its own on which the system refuses to create threads.
void WithThreadsRefused(const std::function<void()>& f)
{
    // The filter binds the thread that installs it for the rest of that thread's life and cannot
    // be removed, so a throwaway thread carries it. This thread itself is created before the
    // filter exists, and other threads of the process can still create threads.
    std::thread t([&] {
#ifndef __NR_clone3
// Headers that predate clone3 lack its number, yet the C library may still issue the call at run
// time, so the filter has to know it either way.
#define __NR_clone3 435
#endif
        // Jump offsets count from the next instruction. A clone at index 1 skips 2 and a clone3 at
        // index 2 skips 1, so both land on index 4, which fails the call with EAGAIN. Any other
        // call falls through to index 3 and is allowed. An instruction added in between needs new
        // offsets.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        };
        sock_fprog prog = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
        // Without this flag the kernel refuses a filter from an unprivileged process. A failed
        // ASSERT leaves only the lambda: f is then skipped, and the calling test goes on after the
        // join.
        ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog), 0)
            << "The test needs a seccomp filter to make the system refuse threads.";
        f();
    });
    t.join();
}

template <class T> T Zeroed()
{
    T t;
    // Clears the padding between fields too, which ExpectRecord compares along with the fields. It
    // has to come before size and version are set.
    memset(&t, 0, sizeof t);
    t.size = sizeof t;
    t.version = 1;
    return t;
}

template <class T> void ExpectRecord(const std::vector<uint8_t>& actual, const T& expected, const char* what)
{
    // The size is checked first so that memcmp cannot read past a short record. A failure returns
    // from this helper only, and the calling test continues.
    ASSERT_EQ(actual.size(), sizeof expected) << what << " should be a whole record.";
    EXPECT_EQ(memcmp(actual.data(), &expected, sizeof expected), 0)
        << what << " should match the expected record byte for byte.";
}

size_t ReaderCount(dvrcore& core)
{
    return CCoreTestPeer(core).m_readers.Readers().size();
}

TEST(PluginThread, WorkerReaderAndWriterReceiveTheirRecordsOnThreadsOfTheirOwn)
{
    TestCore pc;
    const std::string path = pc.Add("p.so", {{"id", "5"}, {"block", "1"}, {"supportsRead", "1"}});
    PLUGININFO& plugin = pc.Plugin(path);

    // A result of 1 does not prove that a thread started: the tests below get the same 1 for a
    // missing entry point and for a refused thread. The handles and the plugin's log are therefore
    // checked as well.
    EXPECT_EQ(pc.core.ProvideWorkerThread(plugin), 1);
    EXPECT_EQ(pc.core.StartAsyncReader(plugin), 1);
    EXPECT_EQ(pc.core.StartAsyncWriter(plugin), 1);
    EXPECT_TRUE(plugin.workerThread && plugin.readerThread && plugin.writerThread)
        << "Each start operation should record its thread in the plugin's record.";
    // The log must hold four entries, one more than the three calls compared below. Waiting for
    // them is needed because the start operations return without waiting for the plugin to be
    // called.
    ASSERT_TRUE(WaitUntil([&] { return zotest::ReadProbeLog(path).size() == 4; }))
        << "The worker, the reader and the writer should each have called the plugin once.";

    // Fields not set on these expected records must arrive as zero, since the comparison covers
    // whole records. For the asynchronous reader this means no payload and request id 0.
    _IOCTLParmsIn ioctlIn = Zeroed<_IOCTLParmsIn>();
    ioctlIn.code = IOCTL_WORKER_THREAD;
    ioctlIn.argSize = 8;
    ioctlIn.argVersion = 1;
    _IOCTLParmsOut ioctlOut = Zeroed<_IOCTLParmsOut>();
    ioctlOut.code = IOCTL_WORKER_THREAD;
    ioctlOut.retSize = 8;
    ioctlOut.retVersion = 1;
    _ReadParmsIn readIn = Zeroed<_ReadParmsIn>();
    readIn.async = 1;
    _ReadParmsOut readOut = Zeroed<_ReadParmsOut>();
    _WriteParmsIn writeIn = Zeroed<_WriteParmsIn>();
    writeIn.async = 1;
    _WriteParmsOut writeOut = Zeroed<_WriteParmsOut>();

    const auto ioctl = ProbeCalls(path, "IOCTL");
    const auto read = ProbeCalls(path, "Read");
    const auto write = ProbeCalls(path, "Write");
    // These sizes are asserted, not merely expected, because the lines below index element 0.
    ASSERT_EQ(ioctl.size(), 1u);
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(write.size(), 1u);
    ExpectRecord(ioctl[0].in, ioctlIn, "The worker's IOCTL input");
    ExpectRecord(ioctl[0].out, ioctlOut, "The worker's IOCTL output");
    ExpectRecord(read[0].in, readIn, "The asynchronous reader's Read input");
    ExpectRecord(read[0].out, readOut, "The asynchronous reader's Read output");
    ExpectRecord(write[0].in, writeIn, "The writer's Write input");
    ExpectRecord(write[0].out, writeOut, "The writer's Write output");

    const unsigned long self = pt::pthrself();
    EXPECT_NE(ioctl[0].tid, self);
    EXPECT_NE(read[0].tid, self);
    EXPECT_NE(write[0].tid, self);
    // A thread id may be reused once its thread has ended. The worker and the reader are still
    // held inside the plugin, so neither of their ids can have passed to a later thread.
    EXPECT_NE(ioctl[0].tid, read[0].tid) << "Each call should run on a thread of its own.";
    EXPECT_NE(read[0].tid, write[0].tid) << "Each call should run on a thread of its own.";
    EXPECT_EQ(ReaderCount(pc.core), 0u) << "The asynchronous reader should never enter the reader registry.";

    // Forgetting a thread does not stop it: the plugin ends its calls at Close.
    EXPECT_EQ(pc.core.DeleteWorkerThread(plugin), 1);
    EXPECT_EQ(pc.core.StopAsyncReader(plugin), 1);
    EXPECT_EQ(pc.core.StopAsyncWriter(plugin), 1);
    EXPECT_FALSE(plugin.workerThread || plugin.readerThread || plugin.writerThread);
    // The plugin itself is asked, because the core's record no longer holds the threads. The
    // writer is not counted, as its Write has already returned.
    auto active = pc.Hook<int (*)()>(path, "ProbeActiveCalls");
    EXPECT_EQ(active(), 2) << "The worker and the reader should still be inside the plugin.";
}

TEST(PluginThread, ReadThreadsWorkOnTheirOwnCopyOfTheRequest)
{
    struct Case {
        uint32_t requestId;
        // A read thread is counted in the registry only when its request has a nonzero id: request
        // 7 gives 1 while Read is blocked, and request 0 gives 0 although its thread runs just the
        // same.
        size_t readersWhileReading;
    } cases[] = {{7, 1}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("requestId " + std::to_string(c.requestId));
        TestCore pc;
        const std::string path =
            pc.Add("r.so", {{"id", "5"}, {"supportsRead", "1"}, {"mask3", "0x00800010"}, {"block", "1"}});

        char* request = static_cast<char*>(malloc(40));
        for (int i = 0; i < 40; ++i)
            request[i] = (char)('a' + i % 26);
        // Kept for comparing addresses only. A copy made before Send returns is allocated while
        // the request is still alive, so the two cannot share an address.
        const void* callerPointer = request;
        EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_3, 0x01000010, request, 40, c.requestId)), EVENT_RESULT_OK);
        // The requester may reuse and free its buffer as soon as the callback returns.
        memset(request, 'X', 40);
        // Overwriting before freeing makes a copy taken too late show up as X bytes, where freed
        // memory alone might still hold the old letters.
        free(request);

        ASSERT_TRUE(WaitUntil([&] { return ProbeCalls(path, "Read").size() == 1; }))
            << "The matching plugin should have been called on a read thread.";
        const auto call = ProbeCalls(path, "Read")[0];
        const auto in = call.In<_ReadParmsIn>();
        EXPECT_NE(in.payload, callerPointer) << "The read thread should pass its own copy of the request.";
        // A null payload would pass the comparison above, so it is ruled out separately.
        ASSERT_NE(in.payload, nullptr);
        _ReadParmsIn expected = Zeroed<_ReadParmsIn>();
        expected.async = 1;
        expected.payloadSize = 40;
        // The address of the copy cannot be predicted, so it is taken from the record itself. The
        // checks above cover the pointer and the one below its content.
        expected.payload = in.payload;
        expected.requestId = c.requestId;
        ExpectRecord(call.in, expected, "The read thread's Read input");
        ExpectRecord(call.out, Zeroed<_ReadParmsOut>(), "The read thread's Read output");
        std::string content;
        for (int i = 0; i < 40; ++i)
            content += (char)('a' + i % 26);
        // The bytes come from what the plugin recorded during the call, so the test need not read
        // through in.payload, whose memory belongs to the read thread.
        EXPECT_EQ(std::string(call.payload.begin(), call.payload.end()), content)
            << "Read should see the request as it was sent.";
        // The block setting keeps Read from returning, so this count cannot drop to 0 before it is
        // read.
        EXPECT_EQ(ReaderCount(pc.core), c.readersWhileReading);

        pc.Shutdown();
        EXPECT_EQ(ReaderCount(pc.core), 0u) << "A read thread should leave the registry when Read returns.";
    }
}

TEST(PluginThread, RequestWithoutDataOrWithoutMatchingReadersStartsWhatItShould)
{
    TestCore pc;
    const std::string a = pc.Add("a.so", {{"id", "1"}, {"supportsRead", "1"}, {"mask3", "0x00800010"}});
    const std::string b = pc.Add("b.so", {{"id", "2"}, {"supportsRead", "1"}, {"mask8", "0x00800010"}});
    // From here on each plugin misses one condition for being read: c.so does not announce
    // reading, d.so loses its Read entry, e.so has a mask that does not select type 0x01000010,
    // and f.so loses its library.
    const std::string notReading = pc.Add("c.so", {{"id", "3"}, {"mask3", "0x00800010"}});
    const std::string noRead = pc.Add("d.so", {{"id", "4"}, {"supportsRead", "1"}, {"mask3", "0x00800010"}});
    const std::string dispatchKey = pc.Add("e.so", {{"id", "6"}, {"supportsRead", "1"}, {"mask3", "0x02000010"}});
    const std::string unloaded = pc.Add("f.so", {{"id", "7"}, {"supportsRead", "1"}, {"mask3", "0x00800010"}});
    pc.Plugin(noRead).Read = nullptr;
    // The pointer is saved before the record is cleared, since the core can no longer find the
    // library and the test must delete it.
    wxDynamicLibrary* library = pc.Plugin(unloaded).library;
    pc.Plugin(unloaded).library = nullptr;

    // A null request pointer with a length is passed on as it stands.
    EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_3 | EVENT_ROUTE_8, 0x01000010, nullptr, 12, 0)), EVENT_RESULT_OK);
    ASSERT_TRUE(WaitUntil([&] { return ProbeCalls(a, "Read").size() == 1 && ProbeCalls(b, "Read").size() == 1; }))
        << "Both matching readers should have been called.";
    for (const auto& path : {a, b}) {
        _ReadParmsIn expected = Zeroed<_ReadParmsIn>();
        expected.async = 1;
        expected.payloadSize = 12;
        ExpectRecord(ProbeCalls(path, "Read")[0].in, expected, "A Read input without request data");
    }
    // That a plugin was not called can be judged only after shutdown, when no late read thread can
    // still add to its log.
    pc.Shutdown();
    for (const auto& path : {notReading, noRead, dispatchKey, unloaded})
        EXPECT_TRUE(ProbeCalls(path, "Read").empty()) << path << " should not have been asked to read.";
    delete library;
}

TEST(PluginThread, MissingEntryPointsGetNoThread)
{
    TestCore pc;
    const std::string path = pc.Add("p.so", {{"id", "5"}, {"supportsRead", "1"}});
    PLUGININFO& plugin = pc.Plugin(path);
    plugin.IOCTL = nullptr;
    plugin.Read = nullptr;
    plugin.Write = nullptr;
    const std::set<pid_t> threads = zotest::ThreadIds();
    EXPECT_EQ(pc.core.ProvideWorkerThread(plugin), 1);
    EXPECT_EQ(pc.core.StartAsyncReader(plugin), 1);
    EXPECT_EQ(pc.core.StartAsyncWriter(plugin), 1);
    EXPECT_FALSE(plugin.workerThread || plugin.readerThread || plugin.writerThread);
    EXPECT_TRUE(zotest::NewThreadIds(threads).empty()) << "No thread should start for a call the plugin cannot take.";
}

// Takes the place of the core's allocator for request copies, so that only those copies fail and
// other allocations go on working.
void* NoMemory(size_t) { return nullptr; }

TEST(PluginThread, RequestDataThatCannotBeCopiedStartsNoThreadAndIsLogged)
{
    CapturedLog log;
    TestCore pc;
    const std::string path = pc.Add("r.so", {{"id", "5"}, {"supportsRead", "1"}, {"mask0", "0"}});
    CCoreTestPeer(pc.core).m_pfnAllocPayload = &NoMemory;
    char request[16] = "request";
    EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_0, 0, request, sizeof request, 3)), EVENT_RESULT_OK);
    EXPECT_NE(log.Errors().find("Could not start a read thread for request 3 of the plugin with id 5."),
              std::string::npos)
        << "The lost read should be logged; got: " << log.Errors();
    // The asynchronous reader has no request data and still starts.
    EXPECT_EQ(pc.core.StartAsyncReader(pc.Plugin(path)), 1);
    EXPECT_NE(pc.Plugin(path).readerThread, nullptr);
    pc.Shutdown();
    const auto reads = ProbeCalls(path, "Read");
    ASSERT_EQ(reads.size(), 1u) << "Only the asynchronous reader should have read.";
    EXPECT_EQ(reads[0].In<_ReadParmsIn>().requestId, 0u);
}

TEST(PluginThread, ThreadsTheSystemRefusesAreLoggedAndLeaveNothingBehind)
{
    CapturedLog log;
    TestCore pc;
    const std::string path = pc.Add("p.so", {{"id", "5"}, {"supportsRead", "1"}, {"mask0", "0"}});
    PLUGININFO& plugin = pc.Plugin(path);
    char request[40] = "request data the thread would copy";
    // The core is built before this point, so its own start-up is unaffected. The calls must be
    // made inside the lambda, because the refusal applies to the thread that asks for a new one.
    WithThreadsRefused([&] {
        EXPECT_EQ(pc.core.ProvideWorkerThread(plugin), 1);
        EXPECT_EQ(pc.core.StartAsyncReader(plugin), 1);
        EXPECT_EQ(pc.core.StartAsyncWriter(plugin), 1);
        EXPECT_EQ(Send(MakeEvent(0, EVENT_ROUTE_0, 0, request, sizeof request, 9)), EVENT_RESULT_OK);
    });
    EXPECT_FALSE(plugin.workerThread || plugin.readerThread || plugin.writerThread)
        << "A thread that never started must not be recorded.";
    const std::string errors = log.Errors();
    for (const char* text : {"Could not start the worker thread of the plugin \"p.so\".",
                             "Could not start the reader thread of the plugin \"p.so\".",
                             "Could not start the writer thread of the plugin \"p.so\".",
                             "Could not start a read thread for request 9 of the plugin with id 5."})
        EXPECT_NE(errors.find(text), std::string::npos) << "Expected the error \"" << text << "\"; got: " << errors;
    // Shutdown also has to cope with a plugin that has no recorded threads, and it makes the check
    // for calls below final.
    pc.Shutdown();
    for (const char* entry : {"Read", "Write", "IOCTL"})
        EXPECT_TRUE(ProbeCalls(path, entry).empty()) << entry << " should never have been called.";
}

}  // namespace
