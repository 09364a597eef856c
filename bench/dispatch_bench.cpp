// Events per second through admission (PluginEvent) and the dispatch drain
// (ProcessEvents) to receivers in a real plugin library.
#include <benchmark/benchmark.h>

#include <string.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <wx/dynlib.h>

#include "core/core_test_peer.h"
#include "core/dvrcore.h"
#include "plugins/library.h"
#include "plugins/records.h"
#include "pt/sync.h"

namespace {

typedef unsigned long (*SinkCount)();

// A core that is not started, with n receivers of the sink library in its table.
// The library belongs to this object; the core never unloads it.
class Bench {
public:
    Bench(int receivers, bool writers) : core(wxFileName("/nonexistent/zodvrserver"))
    {
        if (!zo::LoadLibrary(ZO_BENCH_SINK, sink))
            throw std::runtime_error("cannot load the sink plugin");
        CCoreTestPeer(core).m_eventQueue.CreateTrigger();
        deliveries = reinterpret_cast<SinkCount>(sink.library->GetSymbol("SinkDeliveries"));
        for (int i = 0; i < receivers; ++i) {
            PLUGININFO p = sink;
            p.loadParms = zo::NewRecord<_LoadParmsOut>();
            p.loadParms.id = 1 + i;
            p.loadParms.routeMasks[1] = 0xFFFFFFFF;
            p.loadParms.supportsWrite = writers;
            CCoreTestPeer(core).m_plugins.Append(p);
        }
    }
    ~Bench()
    {
        CCoreTestPeer(core).m_plugins.Clear();
        CCoreTestPeer(core).m_eventQueue.Discard();
        CCoreTestPeer(core).m_eventQueue.DeleteTrigger();
        zo::ReleaseLibrary(sink.library);
    }

    void Send(uint32_t flags, const std::vector<char>& payload)
    {
        _EventParmsIn in;
        memset(&in, 0, sizeof in);
        in.size = sizeof in;
        in.version = 1;
        in.payloadSize = static_cast<uint32_t>(payload.size());
        in.payload = payload.empty() ? nullptr : const_cast<char*>(payload.data());
        in.sourceId = 1000;
        in.flags = flags;
        in.type = 0x00000101;
        _EventParmsOut out = {sizeof out, 1, 0};
        core.PluginEvent(&in, &out);
    }

    dvrcore core;
    PLUGININFO sink;  // the sink library and its entry points as resolved
    SinkCount deliveries = nullptr;
};

// Batches of events sent and then drained on one thread: args are the number of
// receivers and the payload size in bytes.
void BM_WriteDrain(benchmark::State& state)
{
    Bench b(static_cast<int>(state.range(0)), true);
    const std::vector<char> payload(static_cast<size_t>(state.range(1)), 'v');
    const int kBatch = 64;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            b.Send(EVENT_ROUTE_1, payload);
        b.core.ProcessEvents();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["deliveries/s"] = benchmark::Counter(double(state.iterations()) * kBatch * state.range(0), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteDrain)->Args({1, 188})->Args({4, 0})->Args({4, 188})->Args({4, 1316})->Args({4, 65536})->Args({16, 188});

// The same through IOCTL code 2 to receivers without Write, as the core's
// documents travel.
void BM_BroadcastDrain(benchmark::State& state)
{
    Bench b(static_cast<int>(state.range(0)), false);
    const std::vector<char> payload(1024, 'x');
    const int kBatch = 64;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            b.Send(EVENT_BROADCAST, payload);
        b.core.ProcessEvents();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BroadcastDrain)->Arg(4);

// One sender thread against the real dispatch thread: each iteration admits a
// batch and waits until the dispatch thread delivered all of it.
void BM_SenderToDispatchThread(benchmark::State& state)
{
    Bench b(4, true);
    const std::vector<char> payload(188, 'v');
    const int kBatch = 1024;
    b.core.InitEventHandler();
    unsigned long expected = b.deliveries();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            b.Send(EVENT_ROUTE_1, payload);
        expected += kBatch * 4;
        while (b.deliveries() < expected)
            std::this_thread::yield();
    }
    b.core.CleanupEventHandler();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SenderToDispatchThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
