// Events per second through the NATS bridge beside the raw client on the same
// server, and the cost of exporting to local delivery. The bench starts its own
// nats-server on a free port of 127.0.0.1 and ends it by its process id.
//
// BM_RawClient: one connection publishes, an asynchronous subscription on another
//   counts; a batch of 1024 messages per iteration, waited for in full.
// BM_BridgeAToB: events enter core A (admission and the dispatch drain) whose table
//   holds bridge A alone; bridge B, a second copy of the library, imports them into a
//   callback that counts and reads the payload, as a core's admission would.
// BM_LocalDelivery: core A's drain to four sinks without and with bridge A in its
//   table exporting every event or one in 16, with a fifth sink instead, and with a
//   bridge that is not connected.
// BM_PacedLatency: events sent at a steady rate to core A's own dispatch thread, with
//   and without bridge A before four receivers; the time from the send to the last
//   receiver's Write, its median and 99th percentile in microseconds.
// BM_PacedExport: the same stream exported by bridge A alone, or by bridge D, which
//   sends each run at once; the time from the send to bridge B's import.
// BM_RawJetStream: one connection publishes a batch of 1024 messages asynchronously to
//   a JetStream stream in memory and waits for every acknowledgement.
// BM_DurableExport: events enter core A whose table holds bridge E alone, durable on a
//   stream in memory; an iteration ends once the stream holds them all.
// BM_DurableAToB: the same, imported by bridge G through its durable consumer and
//   acknowledged once its delivery marks came back.
// BM_FloodVsRaw: a sender floods core A, whose dispatch thread serves bridge P and
//   two receivers; bridge Q imports into core B and its two receivers; beside it a
//   raw publisher floods a raw subscriber. Windows of the two alternate.
// BM_FloodExportVsRaw, BM_FloodImportVsRaw: each half of that path alone beside the
//   same raw pair: bridge X's exports to a raw subscriber, a raw publisher's
//   envelopes through bridge Q into core B.
// BM_DurableFloodVsRaw: the same sender with bridge F, durable on a stream of its
//   own, beside a raw asynchronous JetStream publisher with the bridge's window.
// The server runs with JetStream; the durable bridges use their own prefix, so that
// the stream takes none of the plain bridges' messages.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>
#include <wx/dynlib.h>

#include "bridge/envelope.h"
#include "core/core_test_peer.h"
#include "core/dvrcore.h"
#include "plugins/library.h"
#include "plugins/records.h"

namespace {

const uint32_t kType = 0x123;
const int kBatch = 1024;

std::atomic<unsigned long> g_imported{0};
std::atomic<unsigned> g_lastByte{0};
std::atomic<bool> g_subscribed{false};  // bridge B's line says the server holds its subscription
std::atomic<bool> g_consuming{false};   // bridge G's line says its consumer stands
PI_Write g_markWrite = nullptr;         // bridge G's Write, which takes its delivery marks
const uint32_t kDeliveryMark = 0x00800000;
std::atomic<bool> g_floodSubscribed{false};  // bridge Q's line says the server holds its subscription
dvrcore* g_coreB = nullptr;                  // the flood benches' receiving core, behind bridge Q

// The paced benches' events: the send time and the run in the payload's first 16
// bytes. Bridge B stamps those of run g_stampRun, the paced export bench's, into
// g_exportLatencies up to g_exportCount; events of earlier runs may still be on
// their way.
const uint32_t kStampedType = 0x122;  // within bridge A's mask
std::vector<int64_t> g_exportLatencies;
std::atomic<size_t> g_exportCount{0};
std::atomic<int64_t> g_stampRun{-1};

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Records the time since the send stamped in payload; one thread calls it.
void Stamp(std::vector<int64_t>& latencies, std::atomic<size_t>& count, const void* payload)
{
    int64_t sent;
    memcpy(&sent, payload, sizeof sent);
    const size_t n = count.load(std::memory_order_relaxed);
    if (n < latencies.size())
        latencies[n] = NowNs() - sent;
    count.store(n + 1, std::memory_order_release);
}

// Whether in is a log line that starts with text. The bridges' callbacks look at
// every imported event, so this allocates nothing: a string made there would cost
// the import thread more than the bridge's own work per event.
bool LogStartsWith(const _EventParmsIn* in, const char* text)
{
    const size_t n = strlen(text);
    return in->type == EVENT_TYPE_LOG && in->payloadSize >= n && memcmp(in->payload, text, n) == 0;
}

// Bridge B's callback: counts imported events and reads their payload; bridge A's
// log lines and B's land here too and are not counted.
int Imported(_EventParmsIn* in, _EventParmsOut* out)
{
    out->result = 0;
    if (LogStartsWith(in, "NATS bridge B connected"))
        g_subscribed.store(true);
    if (LogStartsWith(in, "NATS bridge G imports"))
        g_consuming.store(true);
    if (in->type == kDeliveryMark && g_markWrite) {
        // What a core's dispatch would do: the mark reaches the bridge's Write.
        _WriteParmsIn w;
        memset(&w, 0, sizeof w);
        w.size = sizeof w;
        w.version = 1;
        w.sourceId = in->sourceId;
        w.flags = in->flags;
        w.type = in->type;
        memcpy(w.body, in->body, sizeof w.body);
        _WriteParmsOut o;
        memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.version = 1;
        g_markWrite(&w, &o);
        return 0;
    }
    if (in->type == kStampedType) {
        int64_t run;
        memcpy(&run, static_cast<const char*>(in->payload) + sizeof(int64_t), sizeof run);
        if (run == g_stampRun.load(std::memory_order_relaxed))
            Stamp(g_exportLatencies, g_exportCount, in->payload);
        return 0;
    }
    if (in->type != kType)
        return 0;
    if (in->payload && in->payloadSize)
        g_lastByte.store(static_cast<const uint8_t*>(in->payload)[in->payloadSize - 1], std::memory_order_relaxed);
    g_imported.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Bridge Q's callback: core B's admission, as a core gives its plugins.
int FloodImport(_EventParmsIn* in, _EventParmsOut* out)
{
    if (LogStartsWith(in, "NATS bridge Q connected"))
        g_floodSubscribed.store(true);
    return g_coreB->PluginEvent(in, out);
}

// The flood benches' counting receivers: each reads the payload and counts the
// events of kType it got, on a line of its own. Not the sink plugin, whose count
// every core's sinks share: one dispatch thread would pull its line away from the
// other's at every event.
struct alignas(64) FloodCount {
    std::atomic<unsigned long> n{0};
    unsigned char last = 0;
};
FloodCount g_floodLocal;     // core A's second receiver
FloodCount g_floodRemote;    // core B's second receiver
FloodCount g_floodOther;     // core B's first receiver, which only reads

// ZO_FLOOD_CPUS (a list such as "13-14"), when set: the processors of the flood's
// own source, the sender into core A and core A's dispatch thread, which the raw
// client has no counterpart of; the bench's other threads, the bridges', the
// client's and the server's, run on the rest of its processors. Both sides then
// have the same processors beyond the flood's. Unset, all share them.
cpu_set_t g_floodCpus;
bool g_floodPinned = false;

// Parses ZO_FLOOD_CPUS into g_floodCpus and moves the calling thread, and so every
// thread and process it makes later, to the bench's processors without them.
void SetFloodCpus()
{
    const char* list = getenv("ZO_FLOOD_CPUS");
    if (!list || !*list)
        return;
    CPU_ZERO(&g_floodCpus);
    for (const char* at = list; *at;) {
        char* end;
        const long first = strtol(at, &end, 10);
        long last = first;
        if (end != at && *end == '-')
            last = strtol(end + 1, &end, 10);
        if (end == at || (*end && *end != ','))
            throw std::runtime_error("ZO_FLOOD_CPUS is no list of processors");
        for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu)
            CPU_SET(static_cast<int>(cpu), &g_floodCpus);
        at = *end ? end + 1 : end;
    }
    cpu_set_t rest;
    if (sched_getaffinity(0, sizeof rest, &rest) != 0)
        throw std::runtime_error("cannot read the bench's processors");
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &g_floodCpus))
            CPU_CLR(cpu, &rest);
    if (CPU_COUNT(&rest) == 0 || sched_setaffinity(0, sizeof rest, &rest) != 0)
        throw std::runtime_error("ZO_FLOOD_CPUS leaves the bench no processor");
    g_floodPinned = true;
}

// Moves the calling thread to the flood's processors, once, when they are set.
void PinToFloodCpus()
{
    thread_local bool pinned = false;
    if (g_floodPinned && !pinned)
        pinned = pthread_setaffinity_np(pthread_self(), sizeof g_floodCpus, &g_floodCpus) == 0;
}

template <FloodCount& count>
int FloodWrite(_WriteParmsIn* in, _WriteParmsOut*)
{
    if (&count == &g_floodLocal)
        PinToFloodCpus();  // core A's dispatch thread
    if (in->type != kType)
        return 0;
    if (in->payload && in->payloadSize)
        count.last = static_cast<const uint8_t*>(in->payload)[in->payloadSize - 1];
    count.n.store(count.n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return 0;
}

// The paced bench's last receiver: the time since the send stamped in the payload.
std::vector<int64_t> g_latencies;  // written by the dispatch thread up to g_latencyCount
std::atomic<size_t> g_latencyCount{0};

int LatencyWrite(_WriteParmsIn* in, _WriteParmsOut*)
{
    Stamp(g_latencies, g_latencyCount, in->payload);
    return 0;
}

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(addr.sin_port);
}

// The server, a folder with two configured copies of the bridge, and a core that
// is not started, for the whole run.
struct World {
    World()
    {
        SetFloodCpus();  // before the server and the client's threads start
        char temp[] = "/tmp/zodvr-bridge-bench-XXXXXX";
        dir = mkdtemp(temp);
        const std::string store = dir + "/js";
        port = FreePort();
        url = "nats://127.0.0.1:" + std::to_string(port);
        server = fork();
        if (server == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // a bench that dies takes its server along
            execlp("nats-server", "nats-server", "-a", "127.0.0.1", "-p", std::to_string(port).c_str(), "-js", "-sd",
                   store.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        WaitForServer();
        a = LoadBridge("A", "export_mask1 = 0x123\n", reinterpret_cast<PI_EventCallback>(Imported));
        b = LoadBridge("B", "import = zodvr.A.>\nimport = zodvr.D.>\nimport_pending = 1000000\n", Imported);
        d = LoadBridge("D", "export_mask1 = 0x123\nexport_flush = yes\n", reinterpret_cast<PI_EventCallback>(Imported));
        // Bridge C's server never listens: it drops every event at once.
        c = LoadBridge("C", "export_mask1 = 0x123\n", Imported, "nats://127.0.0.1:" + std::to_string(FreePort()));
        const std::string durable = "prefix = dur\ndurable = yes\nstream = BENCH\nstream_storage = memory\n"
                                    "stream_max_age_s = 0\n";
        g = LoadBridge("G", durable + "import = dur.E.>\n", Imported);
        g_markWrite = g.Write;
        e = LoadBridge("E", durable + "export_mask1 = 0x123\n", reinterpret_cast<PI_EventCallback>(Imported));
        // The flood benches' own: P exports from core A, Q imports into core B, F
        // exports durably to a stream of its own that nothing consumes.
        g_coreB = &coreB;
        CCoreTestPeer(coreB).m_eventQueue.CreateTrigger();
        p = LoadBridge("P", "export_mask1 = 0x123\n", reinterpret_cast<PI_EventCallback>(Imported));
        // Exports under a prefix of its own, which only a raw subscriber takes.
        x = LoadBridge("X", "prefix = xp\nexport_mask1 = 0x123\n", reinterpret_cast<PI_EventCallback>(Imported));
        q = LoadBridge("Q", "import = zodvr.P.>\n", FloodImport);
        f = LoadBridge("F", "prefix = fl\ndurable = yes\nstream = FLOOD\nstream_storage = memory\nstream_max_age_s = 0\n"
                            "export_mask1 = 0x123\n",
                       reinterpret_cast<PI_EventCallback>(Imported));
        for (int i = 0; i < 500 && !g_consuming.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!g_consuming.load())
            throw std::runtime_error("bridge G did not take its consumer");
        // Events that A sends before the server holds B's subscription reach no one.
        for (int i = 0; i < 500 && !g_subscribed.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!g_subscribed.load())
            throw std::runtime_error("bridge B did not subscribe");
        for (int i = 0; i < 500 && !g_floodSubscribed.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!g_floodSubscribed.load())
            throw std::runtime_error("bridge Q did not subscribe");
        CCoreTestPeer(core).m_eventQueue.CreateTrigger();
        if (!zo::LoadLibrary(ZO_BENCH_SINK, sink))
            throw std::runtime_error("cannot load the sink plugin");
    }
    ~World()
    {
        CCoreTestPeer(core).m_plugins.Clear();
        CCoreTestPeer(coreB).m_plugins.Clear();
        for (PLUGININFO* bridge : {&a, &b, &c, &d, &e, &g, &p, &q, &f, &x}) {
            _CloseParmsIn in = zo::NewRecord<_CloseParmsIn>();
            _CloseParmsOut out = zo::NewRecord<_CloseParmsOut>();
            bridge->Close(&in, &out);
        }
        g_markWrite = nullptr;
        for (PLUGININFO* bridge : {&a, &b, &c, &d, &e, &g, &p, &q, &f, &x}) {
            _UnloadParmsIn in = zo::NewRecord<_UnloadParmsIn>();
            _UnloadParmsOut out = zo::NewRecord<_UnloadParmsOut>();
            bridge->Unload(&in, &out);
        }
        // Only now: bridge Q posts its last lines into core B while it closes.
        for (dvrcore* c : {&core, &coreB}) {
            CCoreTestPeer(*c).m_eventQueue.Discard();
            CCoreTestPeer(*c).m_eventQueue.DeleteTrigger();
        }
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        system(("rm -rf '" + dir + "'").c_str());
    }

    void WaitForServer()
    {
        for (int i = 0; i < 500; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            if (up)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("nats-server did not start");
    }

    PLUGININFO LoadBridge(const std::string& node, const std::string& config, PI_EventCallback callback)
    {
        return LoadBridge(node, config, callback, url);
    }

    PLUGININFO LoadBridge(const std::string& node, const std::string& config, PI_EventCallback callback,
                          const std::string& server)
    {
        const std::string path = dir + "/qDVRpiBridge" + node + ".so";
        std::ifstream from(ZO_BRIDGE_SO, std::ios::binary);
        std::ofstream(path, std::ios::binary) << from.rdbuf();
        std::ofstream(dir + "/qDVRpiBridge" + node + ".conf") << "node = " << node << "\nurl = " << server << "\n"
                                                              << config;
        PLUGININFO p;
        if (!zo::LoadLibrary(path, p))
            throw std::runtime_error("cannot load the bridge");
        _LoadParmsIn in = zo::NewRecord<_LoadParmsIn>(3);
        in.callback = callback;
        p.loadParms = zo::NewRecord<_LoadParmsOut>();
        _OpenParmsIn oin = zo::NewRecord<_OpenParmsIn>();
        _OpenParmsOut oout = zo::NewRecord<_OpenParmsOut>();
        if (p.Load(&in, &p.loadParms) != 0 || p.Open(&oin, &oout) != 0)
            throw std::runtime_error("the bridge refused to start");
        return p;
    }

    // The bridge first, as its name loads it, then sinks receivers.
    void Table(const PLUGININFO* bridge, int sinks) { Table(core, bridge, sinks); }

    void Table(dvrcore& into, const PLUGININFO* bridge, int sinks)
    {
        CCoreTestPeer(into).m_plugins.Clear();
        if (bridge)
            CCoreTestPeer(into).m_plugins.Append(*bridge);
        for (int i = 0; i < sinks; ++i)
            CCoreTestPeer(into).m_plugins.Append(Receiver(1 + i, sink.Write));
    }

    PLUGININFO Receiver(uint32_t id, PI_Write write) const
    {
        PLUGININFO p = sink;
        p.Write = write;
        p.loadParms = zo::NewRecord<_LoadParmsOut>();
        p.loadParms.id = id;
        p.loadParms.routeMasks[1] = 0xFFFFFFFF;
        p.loadParms.supportsWrite = 1;
        return p;
    }

    // The bridge first, as its name loads it, three sinks, then the receiver that
    // measures.
    void LatencyTable(bool withBridge)
    {
        Table(withBridge ? &a : nullptr, 3);
        CCoreTestPeer(core).m_plugins.Append(Receiver(99, LatencyWrite));
    }

    // The core's answer: EVENT_RESULT_OK, or -1 for a full queue.
    int32_t Send(const std::vector<char>& payload, uint32_t type = kType)
    {
        _EventParmsIn in;
        memset(&in, 0, sizeof in);
        in.size = sizeof in;
        in.version = 1;
        in.payloadSize = static_cast<uint32_t>(payload.size());
        in.payload = const_cast<char*>(payload.data());
        in.sourceId = 1000;
        in.flags = EVENT_ROUTE_1;
        in.type = type;
        _EventParmsOut out = {sizeof out, 1, 0};
        core.PluginEvent(&in, &out);
        return out.result;
    }

    int port;
    std::string url, dir;
    pid_t server;
    PLUGININFO a, b, c, d, e, g, p, q, f, x, sink;
    dvrcore core{wxFileName("/nonexistent/zodvrserver")};
    dvrcore coreB{wxFileName("/nonexistent/zodvrserver")};
};

// Ends a core's dispatch thread and lets ProcessEvents drain again: the stop of the
// thread stops every drain, and the benches after would deliver nothing.
void EndDispatchThread(dvrcore& core)
{
    core.CleanupEventHandler();
    CCoreTestPeer(core).m_eventQueue.AllowDispatch();
}

World& TheWorld()
{
    static World world;
    return world;
}

// Waits until count reaches target; false after 10 s (messages lost).
bool Reach(const std::atomic<unsigned long>& count, unsigned long target)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.load(std::memory_order_relaxed) < target)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    return true;
}

void OnRaw(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
    static_cast<std::atomic<unsigned long>*>(closure)->fetch_add(1, std::memory_order_relaxed);
    natsMsg_Destroy(msg);
}

void BM_RawClient(benchmark::State& state)
{
    World& w = TheWorld();
    natsConnection *pub = nullptr, *sub = nullptr;
    natsSubscription* s = nullptr;
    std::atomic<unsigned long> received{0};
    if (natsConnection_ConnectTo(&pub, w.url.c_str()) != NATS_OK || natsConnection_ConnectTo(&sub, w.url.c_str()) != NATS_OK ||
        natsConnection_Subscribe(&s, sub, "raw.bench", OnRaw, &received) != NATS_OK ||
        natsSubscription_SetPendingLimits(s, 1000000, -1) != NATS_OK || natsConnection_Flush(sub) != NATS_OK) {
        state.SkipWithError("the raw client cannot connect");
        return;
    }
    const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'r');
    unsigned long expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            natsConnection_Publish(pub, "raw.bench", payload.data(), static_cast<int>(payload.size()));
        expected += kBatch;
        if (!Reach(received, expected)) {
            state.SkipWithError("messages were lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    natsSubscription_Destroy(s);
    natsConnection_Destroy(pub);
    natsConnection_Destroy(sub);
}
BENCHMARK(BM_RawClient)->Arg(188)->Arg(4096)->UseRealTime();

// Batches of events exported by the bridge and imported by the other one; the
// iteration ends when the other bridge has imported the batch.
void AToB(benchmark::State& state, const PLUGININFO* bridge, char fill, const char* lost)
{
    World& w = TheWorld();
    w.Table(bridge, 0);
    const std::vector<char> payload(static_cast<size_t>(state.range(0)), fill);
    unsigned long expected = g_imported.load();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            w.Send(payload);
        w.core.ProcessEvents();
        expected += kBatch;
        if (!Reach(g_imported, expected)) {
            state.SkipWithError(lost);
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BridgeAToB(benchmark::State& state)
{
    AToB(state, &TheWorld().a, 'b', "events were lost between the bridges");
}
BENCHMARK(BM_BridgeAToB)->Arg(188)->Arg(4096)->UseRealTime();

// Four sinks and arg 0: nothing else; 1: the bridge exporting every event; 2: a
// fifth sink, the cost of any further receiver; 3: the bridge, whose masks select one
// event in 16, about what the server carries from one connection; 4: bridge C, which
// takes every event and exports none (it never connects), the cost of the bridge as
// a receiver. The 188-byte payload of the dispatch bench.
void BM_LocalDelivery(benchmark::State& state)
{
    World& w = TheWorld();
    const int64_t variant = state.range(0);
    w.Table(variant == 1 || variant == 3 ? &w.a : variant == 4 ? &w.c : nullptr, variant == 2 ? 5 : 4);
    const std::vector<char> payload(188, 'v');
    const int kLocalBatch = 64;
    // A type whose key holds a bit that bridge A's mask lacks.
    const uint32_t kLocalOnly = variant == 3 ? 0x400u : kType;
    for (auto _ : state) {
        for (int i = 0; i < kLocalBatch; ++i)
            w.Send(payload, i % 16 == 0 ? kType : kLocalOnly);
        w.core.ProcessEvents();
    }
    state.SetItemsProcessed(state.iterations() * kLocalBatch);
}
BENCHMARK(BM_LocalDelivery)->DenseRange(0, 4)->UseRealTime();

// Sends a tenth of a second's events at rate per second in each iteration, each at
// its time (a sleep, then a spin for the last stretch), stamped with the send time
// and its run, to the core's own dispatch thread; waits until count reached them
// all and puts the median and 99th percentile of latencies in the counters.
void SendPaced(benchmark::State& state, World& w, int64_t rate, std::vector<int64_t>& latencies,
               std::atomic<size_t>& count, bool stamped)
{
    static int64_t runs = 0;
    const int64_t run = runs++;
    const int64_t perIteration = rate / 10, gapNs = 1000000000 / rate;
    latencies.assign(static_cast<size_t>(perIteration * state.max_iterations), 0);
    count.store(0);
    if (stamped)
        g_stampRun.store(run);
    w.core.InitEventHandler();
    std::vector<char> payload(188, 'p');
    memcpy(payload.data() + sizeof(int64_t), &run, sizeof run);
    size_t sent = 0;
    for (auto _ : state) {
        int64_t at = NowNs();
        for (int64_t i = 0; i < perIteration; ++i, at += gapNs) {
            if (at - NowNs() > 200000)
                std::this_thread::sleep_for(std::chrono::nanoseconds(at - NowNs() - 100000));
            while (NowNs() < at)
                __builtin_ia32_pause();
            const int64_t now = NowNs();
            memcpy(payload.data(), &now, sizeof now);
            w.Send(payload, kStampedType);
        }
        sent += static_cast<size_t>(perIteration);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.load(std::memory_order_acquire) < sent && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EndDispatchThread(w.core);
    g_stampRun.store(-1);
    if (count.load() < sent) {
        state.SkipWithError("events were lost");
        return;
    }
    std::vector<int64_t> all(latencies.begin(), latencies.begin() + static_cast<long>(std::min(sent, latencies.size())));
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        state.counters["p50_us"] = all[all.size() / 2] / 1000.0;
        state.counters["p99_us"] = all[all.size() * 99 / 100] / 1000.0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}

// Arg 0 events per second, arg 1 whether the bridge is in the table.
void BM_PacedLatency(benchmark::State& state)
{
    World& w = TheWorld();
    w.LatencyTable(state.range(1) != 0);
    SendPaced(state, w, state.range(0), g_latencies, g_latencyCount, false);
}
BENCHMARK(BM_PacedLatency)
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Iterations(20)
    ->UseRealTime();

// Arg 0 events per second, arg 1 whether the bridge sends each run of exports at
// once (bridge D, export_flush) or leaves them to the client (bridge A).
void BM_PacedExport(benchmark::State& state)
{
    World& w = TheWorld();
    w.Table(state.range(1) ? &w.d : &w.a, 0);
    SendPaced(state, w, state.range(0), g_exportLatencies, g_exportCount, true);
}
BENCHMARK(BM_PacedExport)
    ->ArgsProduct({{100, 5000, 50000}, {0, 1}})
    ->Iterations(20)
    ->UseRealTime();

// The messages a stream took so far (its last sequence: its limits may have let
// older ones go), or -1.
int64_t StreamMessages(jsCtx* js, const char* stream)
{
    jsStreamInfo* si = nullptr;
    int64_t n = -1;
    if (js_GetStreamInfo(&si, js, stream, nullptr, nullptr) == NATS_OK)
        n = static_cast<int64_t>(si->State.LastSeq);
    jsStreamInfo_Destroy(si);
    return n;
}

// A raw JetStream publisher's connection and context, with options o, and its memory
// stream cfg made, or emptied when it exists; false when the server does not take them.
bool RawJetStreamClient(const World& w, const jsOptions& o, const jsStreamConfig& cfg, natsConnection*& nc, jsCtx*& js)
{
    jsOptions options = o;
    jsStreamConfig config = cfg;
    return natsConnection_ConnectTo(&nc, w.url.c_str()) == NATS_OK &&
           natsConnection_JetStream(&js, nc, &options) == NATS_OK &&
           (js_AddStream(nullptr, js, &config, nullptr, nullptr) == NATS_OK ||
            js_PurgeStream(js, cfg.Name, nullptr, nullptr) == NATS_OK);
}

// A memory stream name over subject, defaults otherwise.
jsStreamConfig MemoryStream(const char* name, const char** subject)
{
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name;
    cfg.Subjects = subject;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_MemoryStorage;
    return cfg;
}

void BM_RawJetStream(benchmark::State& state)
{
    World& w = TheWorld();
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    const char* subjects[] = {"rawjs.>"};
    jsOptions o;
    jsOptions_Init(&o);
    o.PublishAsync.MaxPending = 2 * kBatch;
    if (!RawJetStreamClient(w, o, MemoryStream("RAWJS", subjects), nc, js)) {
        state.SkipWithError("the raw client cannot reach JetStream");
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        return;
    }
    const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'j');
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = 10000;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            js_PublishAsync(js, "rawjs.bench", payload.data(), static_cast<int>(payload.size()), nullptr);
        if (js_PublishAsyncComplete(js, &wait) != NATS_OK) {
            state.SkipWithError("acknowledgements were missing");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
}
BENCHMARK(BM_RawJetStream)->Arg(188)->Arg(4096)->UseRealTime();

void BM_DurableExport(benchmark::State& state)
{
    World& w = TheWorld();
    w.Table(&w.e, 0);
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    if (natsConnection_ConnectTo(&nc, w.url.c_str()) != NATS_OK || natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
        state.SkipWithError("the raw client cannot reach JetStream");
        natsConnection_Destroy(nc);
        return;
    }
    const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'e');
    int64_t expected = StreamMessages(js, "BENCH");
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            w.Send(payload);
        w.core.ProcessEvents();
        expected += kBatch;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (StreamMessages(js, "BENCH") < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (StreamMessages(js, "BENCH") < expected) {
            state.SkipWithError("the stream did not get every export");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
}
BENCHMARK(BM_DurableExport)->Arg(188)->Arg(4096)->UseRealTime();

void BM_DurableAToB(benchmark::State& state)
{
    AToB(state, &TheWorld().e, 'g', "events were lost between the durable bridges");
}
BENCHMARK(BM_DurableAToB)->Arg(188)->Arg(4096)->UseRealTime();

// The flood benches: a sender that sends as fast as it is let, either through the
// bridge (a thread sending into core A, whose dispatch thread serves the bridge and
// two receivers; plain, through bridge Q into core B and its two receivers, one of
// which counts) or through a raw client on the same server. Windows of the two
// alternate, so that both meet the same load of a shared machine.
const auto kFloodWarm = std::chrono::milliseconds(50);
const auto kFloodWindow = std::chrono::milliseconds(250);

// One side of a flood bench: send floods until stop; count is what arrived so far.
struct FloodSide {
    std::function<void(const std::atomic<bool>& stop)> send;
    std::function<uint64_t()> count;
};

// What core A delivered to its local receivers so far.
uint64_t FloodLocal()
{
    return g_floodLocal.n.load(std::memory_order_relaxed);
}

// Waits until count stays the same for 30 ms (everything sent has arrived or was
// dropped), for up to 10 s.
void Settle(const FloodSide& side)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint64_t last = side.count();
    int quiet = 0;
    while (quiet < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint64_t now = side.count();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

// What arrived per second while the sender flooded, from kFloodWarm on, and what
// core A delivered to its own receivers meanwhile.
double FloodRate(const FloodSide& side, double& local)
{
    std::atomic<bool> stop{false};
    std::thread sender([&] { side.send(stop); });
    std::this_thread::sleep_for(kFloodWarm);
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t c0 = side.count(), l0 = FloodLocal();
    std::this_thread::sleep_for(kFloodWindow);
    const uint64_t c1 = side.count(), l1 = FloodLocal();
    const auto t1 = std::chrono::steady_clock::now();
    stop.store(true);
    sender.join();
    Settle(side);
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    local = static_cast<double>(l1 - l0) / seconds;
    return static_cast<double>(c1 - c0) / seconds;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each iteration a window of each side, the raw one first every second time; the
// medians of the rates and of the ratios of each iteration's pair. local_per_s is
// what core A delivered to its own receivers in the bridge's windows: the bridge
// carries at most that.
void FloodVsRaw(benchmark::State& state, const FloodSide& raw, const FloodSide& bridge, const std::function<void()>& between)
{
    std::vector<double> raws, bridges, locals, ratios;
    for (auto _ : state) {
        double r, b, l, none;
        if (raws.size() % 2 == 0) {
            r = FloodRate(raw, none);
            between();
            b = FloodRate(bridge, l);
        } else {
            b = FloodRate(bridge, l);
            between();
            r = FloodRate(raw, none);
        }
        between();
        raws.push_back(r);
        bridges.push_back(b);
        locals.push_back(l);
        ratios.push_back(r > 0 ? b / r : 0);
    }
    state.counters["raw_per_s"] = Median(raws);
    state.counters["bridge_per_s"] = Median(bridges);
    state.counters["local_per_s"] = Median(locals);
    state.counters["ratio"] = Median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

// Core A's and core B's dispatch threads for one flood bench, each with two
// receivers behind the bridge, one of which counts, their queues bounded
// so that a sender faster than the dispatch is refused rather than held in memory.
// gather is both dispatch threads' gathering (--gather; 0 off); the shipped units
// run with 1000 us. The cores count as with --counters, which only adds a segment
// the scheduler writes once a second.
struct FloodCores {
    FloodCores(World& w, const PLUGININFO& exporter, bool withB, std::chrono::microseconds gather)
        : w(w), withB(withB)
    {
        w.Table(&exporter, 1);
        CCoreTestPeer(w.core).m_plugins.Append(w.Receiver(99, FloodWrite<g_floodLocal>));
        w.Table(w.coreB, nullptr, 0);
        CCoreTestPeer(w.coreB).m_plugins.Append(w.Receiver(98, FloodWrite<g_floodOther>));
        CCoreTestPeer(w.coreB).m_plugins.Append(w.Receiver(99, FloodWrite<g_floodRemote>));
        for (dvrcore* c : {&w.core, &w.coreB}) {
            CCoreTestPeer(*c).m_eventQueue.Budget().SetBound(64 << 20);
            c->SetGather(gather);
        }
        w.core.InitEventHandler();
        if (withB)
            w.coreB.InitEventHandler();
    }
    ~FloodCores()
    {
        EndDispatchThread(w.core);
        if (withB)
            EndDispatchThread(w.coreB);
        // The other benches' dispatch threads neither gather nor meet a bound.
        for (dvrcore* c : {&w.core, &w.coreB}) {
            CCoreTestPeer(*c).m_eventQueue.Budget().SetBound(SIZE_MAX);
            c->SetGather(std::chrono::microseconds(0));
        }
    }
    World& w;
    const bool withB;
};

// Sends to core A until stop. A full queue refuses at once; the sender then lets
// its processor go before it goes on, as a sender that is told to wait would, so
// that its refusals do not pull the queue's lines away from the dispatch thread.
void FloodCore(World& w, const std::vector<char>& payload, const std::atomic<bool>& stop)
{
    PinToFloodCpus();
    while (!stop.load(std::memory_order_relaxed))
        for (int i = 0; i < 64; ++i)
            if (w.Send(payload) != EVENT_RESULT_OK)
                std::this_thread::yield();
}

// Plain: bridge P on core A to bridge Q on core B, beside a raw publisher and an
// asynchronous subscriber with the bridge's own pending limits (65536 messages,
// 64 MiB), each on a connection of its own. The second argument 1 gives the raw
// messages the size of the bridge's own (its envelope around the payload), so that
// the ratio shows what the bridge costs beyond the bytes its envelope adds; the
// third is the cores' gathering in microseconds (1000 as shipped, 0 off).
void BM_FloodVsRaw(benchmark::State& state)
{
    World& w = TheWorld();
    natsConnection *pub = nullptr, *sub = nullptr;
    natsSubscription* s = nullptr;
    std::atomic<unsigned long> received{0};
    if (natsConnection_ConnectTo(&pub, w.url.c_str()) != NATS_OK || natsConnection_ConnectTo(&sub, w.url.c_str()) != NATS_OK ||
        natsConnection_Subscribe(&s, sub, "rawflood.bench", OnRaw, &received) != NATS_OK ||
        natsSubscription_SetPendingLimits(s, 65536, 64 << 20) != NATS_OK || natsConnection_Flush(sub) != NATS_OK) {
        state.SkipWithError("the raw client cannot connect");
    } else {
        const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'f');
        const std::vector<char> rawMessage(
            state.range(1) ? zobridge::EnvelopeSize(1, static_cast<uint32_t>(payload.size())) : payload.size(), 'r');
        FloodCores cores(w, w.p, true, std::chrono::microseconds(state.range(2)));
        const FloodSide raw = {[&](const std::atomic<bool>& stop) {
                                   while (!stop.load(std::memory_order_relaxed))
                                       for (int i = 0; i < 64; ++i)
                                           natsConnection_Publish(pub, "rawflood.bench", rawMessage.data(),
                                                                  static_cast<int>(rawMessage.size()));
                                   natsConnection_Flush(pub);
                               },
                               [&] { return static_cast<uint64_t>(received.load(std::memory_order_relaxed)); }};
        const FloodSide bridge = {[&](const std::atomic<bool>& stop) { FloodCore(w, payload, stop); },
                                  [] { return static_cast<uint64_t>(g_floodRemote.n.load(std::memory_order_relaxed)); }};
        FloodVsRaw(state, raw, bridge, [] {});
    }
    natsSubscription_Destroy(s);
    natsConnection_Destroy(pub);
    natsConnection_Destroy(sub);
}
BENCHMARK(BM_FloodVsRaw)
    ->ArgNames({"size", "wire", "gather"})
    ->Args({188, 0, 1000})
    ->Args({4096, 0, 1000})
    ->Args({188, 0, 0})
    ->Args({4096, 0, 0})
    ->Args({188, 1, 1000})
    ->Args({4096, 1, 1000})
    ->Iterations(10)
    ->UseRealTime();

// The two halves of the plain path, each beside the same raw pair as BM_FloodVsRaw,
// to tell which holds the whole back. Export: the sender floods core A, whose
// dispatch thread serves bridge X and two receivers; a raw subscriber with the
// bridge's pending limits counts X's exports. Import: a raw publisher floods bridge
// Q with envelopes of another node, as bridge P sends them, and core B's receiver
// counts. The second argument is the cores' gathering in microseconds.
void FloodHalfVsRaw(benchmark::State& state, bool exportHalf)
{
    World& w = TheWorld();
    natsConnection *pub = nullptr, *sub = nullptr;
    natsSubscription *s = nullptr, *xs = nullptr;
    std::atomic<unsigned long> received{0}, exported{0};
    if (natsConnection_ConnectTo(&pub, w.url.c_str()) != NATS_OK || natsConnection_ConnectTo(&sub, w.url.c_str()) != NATS_OK ||
        natsConnection_Subscribe(&s, sub, "rawflood.bench", OnRaw, &received) != NATS_OK ||
        natsSubscription_SetPendingLimits(s, 65536, 64 << 20) != NATS_OK ||
        natsConnection_Subscribe(&xs, sub, "xp.X.>", OnRaw, &exported) != NATS_OK ||
        natsSubscription_SetPendingLimits(xs, 65536, 64 << 20) != NATS_OK || natsConnection_Flush(sub) != NATS_OK) {
        state.SkipWithError("the raw client cannot connect");
    } else {
        const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'h');
        zobridge::Envelope e;
        e.sourceId = 1000;
        e.flags = EVENT_ROUTE_1;
        e.type = kType;
        e.node = "R";
        e.nodeLength = 1;
        e.payload = reinterpret_cast<const uint8_t*>(payload.data());
        e.payloadSize = static_cast<uint32_t>(payload.size());
        std::vector<uint8_t> envelope(zobridge::EnvelopeSize(e.nodeLength, e.payloadSize));
        zobridge::EncodeEnvelope(e, envelope.data());
        FloodCores cores(w, w.x, !exportHalf, std::chrono::microseconds(state.range(1)));
        const auto flood = [&](const char* subject, const void* data, size_t size, const std::atomic<bool>& stop) {
            while (!stop.load(std::memory_order_relaxed))
                for (int i = 0; i < 64; ++i)
                    natsConnection_Publish(pub, subject, data, static_cast<int>(size));
            natsConnection_Flush(pub);
        };
        const FloodSide raw = {
            [&](const std::atomic<bool>& stop) { flood("rawflood.bench", payload.data(), payload.size(), stop); },
            [&] { return static_cast<uint64_t>(received.load(std::memory_order_relaxed)); }};
        const FloodSide half =
            exportHalf
                ? FloodSide{[&](const std::atomic<bool>& stop) { FloodCore(w, payload, stop); },
                            [&] { return static_cast<uint64_t>(exported.load(std::memory_order_relaxed)); }}
                : FloodSide{[&](const std::atomic<bool>& stop) {
                                flood("zodvr.P.00000123", envelope.data(), envelope.size(), stop);
                            },
                            [] { return static_cast<uint64_t>(g_floodRemote.n.load(std::memory_order_relaxed)); }};
        FloodVsRaw(state, raw, half, [] {});
    }
    natsSubscription_Destroy(s);
    natsSubscription_Destroy(xs);
    natsConnection_Destroy(pub);
    natsConnection_Destroy(sub);
}

void BM_FloodExportVsRaw(benchmark::State& state)
{
    FloodHalfVsRaw(state, true);
}
BENCHMARK(BM_FloodExportVsRaw)
    ->ArgNames({"size", "gather"})
    ->Args({188, 1000})
    ->Args({4096, 1000})
    ->Iterations(10)
    ->UseRealTime();

void BM_FloodImportVsRaw(benchmark::State& state)
{
    FloodHalfVsRaw(state, false);
}
BENCHMARK(BM_FloodImportVsRaw)
    ->ArgNames({"size", "gather"})
    ->Args({188, 1000})
    ->Args({4096, 1000})
    ->Iterations(10)
    ->UseRealTime();


// Durable: bridge F on core A to its stream FLOOD, beside a raw JetStream publisher
// that publishes asynchronously with the bridge's window (4096 awaiting their
// acknowledgement) to a stream RAWFLOOD of the same settings; each counts what its
// stream took. Nothing consumes either stream; both are purged between windows.
// The second argument is core A's gathering in microseconds, as shipped.
void BM_DurableFloodVsRaw(benchmark::State& state)
{
    World& w = TheWorld();
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    const char* subjects[] = {"rawflood.>"};
    jsStreamConfig cfg = MemoryStream("RAWFLOOD", subjects);
    cfg.MaxBytes = 1 << 30;
    cfg.Duplicates = 120LL * 1000000000;
    jsOptions o;
    jsOptions_Init(&o);
    o.PublishAsync.MaxPending = 4096;
    o.PublishAsync.StallWait = 50;
    if (!RawJetStreamClient(w, o, cfg, nc, js)) {
        state.SkipWithError("the raw client cannot reach JetStream");
    } else {
        const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'd');
        FloodCores cores(w, w.f, false, std::chrono::microseconds(state.range(1)));
        const FloodSide raw = {[&](const std::atomic<bool>& stop) {
                                   while (!stop.load(std::memory_order_relaxed))
                                       for (int i = 0; i < 64; ++i)
                                           js_PublishAsync(js, "rawflood.bench", payload.data(),
                                                           static_cast<int>(payload.size()), nullptr);
                                   jsPubOptions wait;
                                   jsPubOptions_Init(&wait);
                                   wait.MaxWait = 10000;
                                   js_PublishAsyncComplete(js, &wait);
                               },
                               [&] { return static_cast<uint64_t>(StreamMessages(js, "RAWFLOOD")); }};
        const FloodSide bridge = {[&](const std::atomic<bool>& stop) { FloodCore(w, payload, stop); },
                                  [&] { return static_cast<uint64_t>(StreamMessages(js, "FLOOD")); }};
        FloodVsRaw(state, raw, bridge, [&] {
            js_PurgeStream(js, "RAWFLOOD", nullptr, nullptr);
            js_PurgeStream(js, "FLOOD", nullptr, nullptr);
        });
    }
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
}
BENCHMARK(BM_DurableFloodVsRaw)
    ->ArgNames({"size", "gather"})
    ->Args({188, 1000})
    ->Args({4096, 1000})
    ->Iterations(10)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
