// test-labels: e2e
// The NATS bridge's durable mode between real services (support/bridge_nodes.h) and
// a real nats-server with JetStream, its files in a temporary folder: exports are
// kept until the server stored them, imports until the core delivered them.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/bridge_nodes.h"
#include "support/json_query.h"
#include "support/probe.h"
#include "support/stat_json.h"
#include "support/test_support.h"

namespace {

using namespace zobridgetest;
using zotest::Contains;
using zotest::Count;

const unsigned kSize = 188;

// The settings of a durable bridge on stream EVENTS: acknowledgements time out soon,
// so that the tests need not wait long for what the server lost.
std::string Durable(const std::string& extra = "")
{
    return "durable = yes\nstream = EVENTS\npublish_ack_ms = 500\nimport_ack_wait_ms = 2000\nnak_delay_ms = 20\n" +
           extra;
}

// The number before " <name>" in the last line of output that starts with head.
uint64_t Counter(const std::string& output, const std::string& head, const std::string& name)
{
    const size_t line = output.rfind(head);
    if (line == std::string::npos)
        return UINT64_MAX;
    const std::string text = output.substr(line, output.find('\n', line) - line);
    const size_t at = text.find(" " + name);
    if (at == std::string::npos)
        return UINT64_MAX;
    const size_t begin = text.find_last_of(" ;,", at - 1) + 1;
    return strtoull(text.substr(begin, at - begin).c_str(), nullptr, 10);
}

// The sequence numbers of a probe's events of kDataType with payloads of size bytes.
std::vector<uint32_t> Seqs(const Node& node, const std::string& probe, unsigned size = kSize)
{
    std::vector<uint32_t> seqs;
    for (const zotest::ProbeCall& c : node.Received(probe, kDataType))
        if (c.In<_WriteParmsIn>().payloadSize == size && c.payload == ProbePayload(size, Seq(c)))
            seqs.push_back(Seq(c));
    return seqs;
}

// A server with JetStream, its store in a folder of the test's own.
class DurableBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (NatsServerPath().empty())
            GTEST_SKIP() << "nats-server is not installed, so the bridge cannot be tried.";
        m_server.reset(new NatsServer(FreePort(), {"--auth", kToken, "-js", "-sd", m_store.path()}));
        ASSERT_TRUE(m_server->Ready()) << "nats-server did not start; it wrote:\n" << m_server->Output();
    }

    // A node whose sender sends count events each time its core logs a line (the
    // bridge's own lines among them), and a receiver beside it that sees what the
    // bridge sees.
    std::unique_ptr<Node> Sending(const std::string& name, const std::string& settings, unsigned count,
                                  unsigned calls = 0)
    {
        zotest::ProbeConfig onlog = Sender(0xA1, EventDispatchKey(EVENT_TYPE_LOG), 6, count, kSize);
        onlog.push_back({"sendCalls", std::to_string(calls)});
        return std::unique_ptr<Node>(new Node(BridgeConfig(name, *m_server, "export_mask1 = 0x123\n" + settings),
                                              {{"local.so", Receiver(0xA2)}, {"onlog.so", onlog}}));
    }

    std::unique_ptr<Node> Receiving(const std::string& name, const std::string& settings)
    {
        return std::unique_ptr<Node>(
            new Node(BridgeConfig(name, *m_server, "import = zodvr.*.00000123\n" + settings),
                     {{"receiver.so", Receiver(0xB1)}}));
    }

    zotest::TempDir m_store;
    std::unique_ptr<NatsServer> m_server;
};

TEST_F(DurableBridge, AServerRestartMidStreamLosesAndRepeatsNothingAndKeepsTheOrder)
{
    const unsigned kCount = 5000;
    std::unique_ptr<Node> b = Receiving("nodeB", Durable());
    ASSERT_TRUE(b->Start());
    ASSERT_TRUE(b->WaitFor("NATS bridge nodeB imports through the durable consumer nodeB of the stream EVENTS"));
    // Each of A's log lines sends a batch: its connection, the loss and the
    // reconnection each make one, the second while the server is down.
    std::unique_ptr<Node> a = Sending("nodeA", Durable(), kCount);
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(a->WaitFor("NATS bridge nodeA connected to "));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(*b, "receiver.so").size() >= 500; }))
        << "B should receive A's first events.";

    EXPECT_EQ(m_server->Kill(), 128 + SIGKILL);
    ASSERT_TRUE(a->WaitFor("NATS bridge nodeA lost its connection to the server"));
    m_server->Start();
    ASSERT_TRUE(m_server->Ready()) << m_server->Output();
    ASSERT_TRUE(a->WaitFor("NATS bridge nodeA reconnected to "));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(*a, "local.so").size() >= 3 * kCount; }));
    ASSERT_TRUE(zotest::WaitUntil(
        [&] { return Seqs(*b, "receiver.so").size() >= Seqs(*a, "local.so").size(); }, std::chrono::seconds(60)))
        << "B should receive every event A's bridge saw; it got " << Seqs(*b, "receiver.so").size() << " of "
        << Seqs(*a, "local.so").size() << ".\nA wrote:\n" << a->Output() << "B wrote:\n" << b->Output();

    EXPECT_EQ(a->Stop(), 0) << a->Output();
    EXPECT_EQ(b->Stop(), 0) << b->Output();
    const std::vector<uint32_t> sent = Seqs(*a, "local.so"), got = Seqs(*b, "receiver.so");
    const size_t differs = std::mismatch(got.begin(), got.end(), sent.begin(), sent.end()).first - got.begin();
    EXPECT_TRUE(got == sent) << "B should get each of A's events once, in order: " << got.size() << " of "
                             << sent.size() << "; the first difference at " << differs << ": "
                             << (differs < got.size() ? got[differs] : 0) << " for "
                             << (differs < sent.size() ? sent[differs] : 0) << "\nA wrote:\n" << a->Output()
                             << "B wrote:\n" << b->Output();
    const std::string stopA = "NATS bridge nodeA stopped; ", stopB = "NATS bridge nodeB stopped; ";
    // The stop line of each run counts what happened; A's stop logs a batch too,
    // which it exports before it closes.
    EXPECT_EQ(Counter(a->Output(), stopA, "exported"), sent.size()) << a->Output();
    EXPECT_EQ(Counter(a->Output(), stopA, "dropped"), 0u) << a->Output();
    EXPECT_EQ(Counter(a->Output(), stopA, "lost"), 0u) << a->Output();
    EXPECT_EQ(Counter(b->Output(), stopB, "imported"), got.size()) << b->Output();
    EXPECT_FALSE(Contains(a->Output(), kToken));
}

TEST_F(DurableBridge, AServerThatStopsAnsweringWithAFullWindowAndRestartsGetsEverythingAgainInOrder)
{
    // A batch larger than the acknowledgement window, most of it sent to a server that
    // no longer answers, so that the window is full when the line breaks.
    const unsigned kCount = 20000;
    std::unique_ptr<Node> b = Receiving("nodeB", Durable());
    ASSERT_TRUE(b->Start());
    ASSERT_TRUE(b->WaitFor("NATS bridge nodeB imports through the durable consumer nodeB of the stream EVENTS"));
    std::unique_ptr<Node> a = Sending("nodeA", Durable(), kCount, 1);
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(a->WaitFor("NATS bridge nodeA connected to "));
    ASSERT_EQ(kill(m_server->pid(), SIGSTOP), 0);
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(*a, "local.so").size() >= kCount; }));
    EXPECT_EQ(m_server->Kill(), 128 + SIGKILL);
    m_server->Start();
    ASSERT_TRUE(m_server->Ready()) << m_server->Output();
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(*b, "receiver.so").size() >= kCount; }, std::chrono::seconds(60)))
        << "B should get every event; it got " << Seqs(*b, "receiver.so").size() << ".\nA wrote:\n" << a->Output()
        << "B wrote:\n" << b->Output();
    EXPECT_EQ(a->Stop(), 0) << a->Output();
    EXPECT_EQ(b->Stop(), 0) << b->Output();
    std::vector<uint32_t> all;
    for (uint32_t s = 0; s < kCount; ++s)
        all.push_back(s);
    EXPECT_TRUE(Seqs(*b, "receiver.so") == all) << "B should get each event once, in order.";
    EXPECT_EQ(Counter(a->Output(), "NATS bridge nodeA stopped; ", "exported"), kCount) << a->Output();
}

TEST_F(DurableBridge, ACoreKilledAndStartedAgainGetsWhatItMissedAndRepeatsOnlyItsUnacknowledgedWindow)
{
    const unsigned kCount = 3000;
    std::unique_ptr<Node> b = Receiving("nodeB", Durable());
    ASSERT_TRUE(b->Start());
    ASSERT_TRUE(b->WaitFor("NATS bridge nodeB imports through the durable consumer nodeB of the stream EVENTS"));
    // A sends one batch at its connection, the rest when the test asks.
    std::unique_ptr<Node> a(new Node(
        BridgeConfig("nodeA", *m_server, Durable("export_mask1 = 0x123\nimport = " + std::string(kGoSubject) + "\n")),
        {{"local.so", Receiver(0xA2)}, {"ongo.so", Sender(0xA1, kGoType, 1, kCount, kSize)}}));
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(a->WaitFor("NATS bridge nodeA imports through the durable consumer nodeA of the stream EVENTS"));
    ASSERT_TRUE(PublishRaw(m_server->port(), kGoSubject, GoEnvelope()));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(*b, "receiver.so").size() >= 300; }));

    EXPECT_EQ(b->Kill(), 128 + SIGKILL);
    const size_t before = Seqs(*b, "receiver.so").size();
    // Sent while B is away: the stream keeps it for B's consumer.
    ASSERT_TRUE(PublishRaw(m_server->port(), kGoSubject, GoEnvelope()));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(*a, "local.so").size() >= 2 * kCount; }));
    ASSERT_TRUE(b->Start());
    const auto distinct = [&] {
        const std::vector<uint32_t> got = Seqs(*b, "receiver.so");
        return std::set<uint32_t>(got.begin(), got.end()).size();
    };
    ASSERT_TRUE(zotest::WaitUntil([&] { return distinct() >= 2 * kCount; }, std::chrono::seconds(60)))
        << "B should get what it missed; it has " << distinct() << " of A's events.\nA wrote:\n"
        << a->Output() << "B wrote:\n" << b->Output();
    EXPECT_EQ(a->Stop(), 0) << a->Output();
    EXPECT_EQ(b->Stop(), 0) << b->Output();

    const std::vector<uint32_t> sent = Seqs(*a, "local.so"), got = Seqs(*b, "receiver.so");
    ASSERT_EQ(sent.size(), 2u * kCount);
    ASSERT_GE(got.size(), before);
    const std::vector<uint32_t> first(got.begin(), got.begin() + static_cast<long>(before)),
        second(got.begin() + static_cast<long>(before), got.end());
    EXPECT_TRUE(std::is_sorted(second.begin(), second.end()) &&
                std::adjacent_find(second.begin(), second.end()) == second.end())
        << "The second run should get each event once, in order.";
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), std::set<uint32_t>(sent.begin(), sent.end()))
        << "Nothing should be missing.";
    // What repeats was delivered in the first run and not yet acknowledged: it came
    // again with a delivery count above one, and is counted.
    size_t repeated = 0;
    for (uint32_t seq : second)
        repeated += std::count(first.begin(), first.end(), seq);
    const uint64_t redelivered = Counter(b->Output(), "NATS bridge nodeB stopped; ", "redelivered");
    EXPECT_LE(repeated, redelivered) << b->Output();
    EXPECT_LE(redelivered, 2560u) << "Only the consumer's window of unacknowledged events may come again.";
    if (!second.empty() && !first.empty()) {
        EXPECT_LE(second.front(), first.back() + 1) << "The second run should start where the first left off.";
    }
}

TEST_F(DurableBridge, AFullRingRefusesAndCountsExactlyAndWhatItHeldArrivesOnceTheServerIsBack)
{
    const unsigned kCount = 2000;
    std::unique_ptr<Node> b = Receiving("nodeB", Durable());
    ASSERT_TRUE(b->Start());
    ASSERT_TRUE(b->WaitFor("NATS bridge nodeB imports through the durable consumer nodeB of the stream EVENTS"));
    EXPECT_EQ(m_server->Kill(), 128 + SIGKILL);
    // A's first line says it cannot connect; its one batch finds a small ring.
    std::unique_ptr<Node> a = Sending("nodeA", Durable("queue_bytes = 65536\n"), kCount, 1);
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(a->WaitFor("NATS bridge nodeA cannot connect to the server"));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(*a, "local.so").size() >= kCount; }));
    m_server->Start();
    ASSERT_TRUE(m_server->Ready()) << m_server->Output();
    ASSERT_TRUE(a->WaitFor("NATS bridge nodeA connected to "));
    const std::string stopA = "NATS bridge nodeA stopped; ";
    ASSERT_TRUE(zotest::WaitUntil([&] { return !Seqs(*b, "receiver.so").empty(); })) << b->Output();
    EXPECT_EQ(a->Stop(), 0) << a->Output();
    ASSERT_TRUE(zotest::WaitUntil(
        [&] { return Seqs(*b, "receiver.so").size() >= Counter(a->Output(), stopA, "exported"); }));
    EXPECT_EQ(b->Stop(), 0) << b->Output();

    const std::vector<uint32_t> got = Seqs(*b, "receiver.so");
    const uint64_t exported = Counter(a->Output(), stopA, "exported"), dropped = Counter(a->Output(), stopA, "dropped");
    EXPECT_EQ(exported, got.size()) << a->Output();
    EXPECT_EQ(exported + dropped, kCount) << "Each event should be exported or counted as refused:\n" << a->Output();
    EXPECT_GT(dropped, 0u) << "The batch should not have fitted the ring.";
    EXPECT_EQ(Counter(a->Output(), stopA, "lost"), 0u) << a->Output();
    std::vector<uint32_t> head;
    for (uint32_t s = 0; s < got.size(); ++s)
        head.push_back(s);
    EXPECT_TRUE(got == head) << "What the ring held should arrive in order: the first events of the batch.";
}

// Origin nodeA's export with sequence number seq (from 1) of its start run, as
// its bridge stores it: the probe's payload for event seq - 1.
RawMessage Export(uint64_t seq)
{
    const std::vector<uint8_t> payload = ProbePayload(kSize, static_cast<uint32_t>(seq - 1));
    zobridge::Envelope e;
    e.sourceId = 0xA1;
    e.flags = EVENT_ROUTE_1;
    e.type = kDataType;
    e.node = "nodeA";
    e.nodeLength = 5;
    e.payload = payload.data();
    e.payloadSize = kSize;
    return {"zodvr.nodeA.00000123", Encoded(e), "nodeA:1:" + std::to_string(seq), ""};
}

// A leader elected while an origin's exports were on the way can store later ones
// before the lost ones that the origin sends again: more of them than the consumer's
// window of unacknowledged events. B holds them back for the missing ones, which lie
// behind them in the stream, and must still reach those long before gap_wait_ms.
TEST_F(DurableBridge, EventsStoredAheadOfAGapWiderThanTheConsumersWindowWaitWithoutStallingIt)
{
    const uint64_t kBefore = 100, kGap = 3000, kAhead = 3000;
    std::unique_ptr<Node> b = Receiving("nodeB", Durable("gap_wait_ms = 600000\n"));
    ASSERT_TRUE(b->Start());
    ASSERT_TRUE(b->WaitFor("NATS bridge nodeB imports through the durable consumer nodeB of the stream EVENTS"));
    std::vector<RawMessage> stored;
    for (uint64_t seq = 1; seq <= kBefore; ++seq)
        stored.push_back(Export(seq));
    for (uint64_t seq = kBefore + kGap + 1; seq <= kBefore + kGap + kAhead; ++seq)
        stored.push_back(Export(seq));
    for (uint64_t seq = kBefore + 1; seq <= kBefore + kGap; ++seq)
        stored.push_back(Export(seq));
    ASSERT_TRUE(PublishRaw(m_server->port(), stored));
    const size_t all = kBefore + kGap + kAhead;
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(*b, "receiver.so").size() >= all; }, std::chrono::seconds(120)))
        << "B should get all " << all << " events; it got " << Seqs(*b, "receiver.so").size() << ".\nB wrote:\n"
        << b->Output();
    EXPECT_EQ(b->Stop(), 0) << b->Output();
    std::vector<uint32_t> inOrder;
    for (uint32_t s = 0; s < all; ++s)
        inOrder.push_back(s);
    EXPECT_TRUE(Seqs(*b, "receiver.so") == inOrder) << "B should get each event once, in the origin's order.";
}

TEST_F(DurableBridge, AtTheStopWhatTheServerDoesNotAcknowledgeInTimeIsCountedAsLost)
{
    const unsigned kCount = 1000;
    // A's one batch comes from its "connected" line; the server stops answering about
    // then, so what it had not acknowledged before is still waiting at the stop.
    std::unique_ptr<Node> a = Sending("nodeA", Durable("close_wait_ms = 500\n"), kCount, 1);
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(a->WaitFor("NATS bridge nodeA connected to "));
    ASSERT_EQ(kill(m_server->pid(), SIGSTOP), 0);
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(*a, "local.so").size() >= kCount; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(a->Stop(), 0) << a->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "The stop should wait close_wait_ms, not for the server.";
    kill(m_server->pid(), SIGCONT);
    const std::string stopA = "NATS bridge nodeA stopped; ";
    const uint64_t exported = Counter(a->Output(), stopA, "exported"), lost = Counter(a->Output(), stopA, "lost");
    EXPECT_EQ(exported + lost + Counter(a->Output(), stopA, "dropped"), kCount) << a->Output();
    EXPECT_GT(lost, 0u) << "What the stopped server never answered should count as lost:\n" << a->Output();
}

TEST_F(DurableBridge, AStreamThatExistsWithOtherSettingsIsRefusedClearly)
{
    std::unique_ptr<Node> x = Receiving("nodeX", Durable("stream_storage = memory\nstream_max_age_s = 600\n"));
    ASSERT_TRUE(x->Start());
    ASSERT_TRUE(x->WaitFor("NATS bridge nodeX created the stream EVENTS over zodvr.*.*"));
    std::unique_ptr<Node> y = Sending("nodeY", Durable(), 10, 1);
    ASSERT_TRUE(y->Start());
    ASSERT_TRUE(y->WaitFor("NATS bridge nodeY refuses the stream EVENTS, which exists with other settings (storage "
                           "memory, not file; max age 600 s, not 86400 s); nothing is exported or imported through "
                           "it until it matches"));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(*y, "local.so").size() >= 10; }));
    EXPECT_EQ(y->Stop(), 0) << y->Output();
    EXPECT_EQ(x->Stop(), 0) << x->Output();
    const std::string stopY = "NATS bridge nodeY stopped; ";
    EXPECT_EQ(Counter(y->Output(), stopY, "exported"), 0u) << y->Output();
    EXPECT_EQ(Counter(y->Output(), stopY, "dropped") + Counter(y->Output(), stopY, "lost"), 10u) << y->Output();
    EXPECT_EQ(Count(x->Output(), " created the stream "), 1u);
}

// A server with JetStream that reads its users from a file, node A's user allowed
// everything and node B's kept from making consumers while consumers is false.
void WritePermissions(const zotest::TempDir& dir, bool consumers)
{
    const std::string deny = consumers ? ""
                                       : ", permissions: { publish: { deny: [\"$JS.API.CONSUMER.CREATE.>\", "
                                         "\"$JS.API.CONSUMER.DURABLE.CREATE.>\"] } }";
    zotest::WriteFile(dir / "server.conf", "jetstream { store_dir: \"" + (dir / "store") +
                                               "\" }\nauthorization { users: [\n  { user: a, password: pa }\n"
                                               "  { user: b, password: pb" + deny + " }\n] }\n");
}

// A durable bridge's settings for user a or b of that server.
std::string UserSettings(const zotest::TempDir& dir, const NatsServer& server, const std::string& node,
                         const std::string& user, const std::string& extra)
{
    zotest::WriteFile(dir / (user + ".creds"), "user = " + user + "\npassword = p" + user + "\n");
    return "node = " + node + "\nurl = " + server.Url() + "\ncredentials = " + (dir / (user + ".creds")) +
           "\nreconnect_wait_ms = 20\nreconnect_max_ms = 200\n" + Durable(extra);
}

// After a break B deletes its consumer to make it anew from its first event not
// acknowledged; when the server does not make it (here refused; in a cluster that
// elects, a request that times out although the delete went through), the next try
// finds none, and must still start where the deleted one stood, not at the stream's
// end, or what A sent meanwhile never reaches B.
TEST(DurableBridgeConsumer, AConsumerDeletedAndNotMadeAgainAtOnceIsMadeAgainFromWhereItStood)
{
    if (NatsServerPath().empty())
        GTEST_SKIP() << "nats-server is not installed, so the bridge cannot be tried.";
    zotest::TempDir dir;
    WritePermissions(dir, true);
    NatsServer server(FreePort(), {"-c", dir / "server.conf"});
    ASSERT_TRUE(server.Ready()) << server.Output();
    const unsigned kCount = 500;
    Node b(UserSettings(dir, server, "nodeB", "b", "import = zodvr.*.00000123\n"), {{"receiver.so", Receiver(0xB1)}});
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB imports through the durable consumer nodeB of the stream EVENTS"));
    // Each of A's log lines sends a batch: its connection, the loss and the
    // reconnection each make one, and its stop.
    zotest::ProbeConfig onlog = Sender(0xA1, EventDispatchKey(EVENT_TYPE_LOG), 6, kCount, kSize);
    Node a(UserSettings(dir, server, "nodeA", "a", "export_mask1 = 0x123\n"),
           {{"local.so", Receiver(0xA2)}, {"onlog.so", onlog}});
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(b, "receiver.so").size() >= kCount; }))
        << "B should get A's first batch.\nA wrote:\n" << a.Output() << "B wrote:\n" << b.Output();

    WritePermissions(dir, false);
    EXPECT_EQ(server.Kill(), 128 + SIGKILL);
    server.Start();
    ASSERT_TRUE(server.Ready()) << server.Output();
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB cannot use the durable consumer nodeB of the stream EVENTS"))
        << b.Output();
    ASSERT_TRUE(a.WaitFor("NATS bridge nodeA reconnected to "));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(a, "local.so").size() >= 3 * kCount; }));
    // A's stop waits until the server stored all it sent.
    EXPECT_EQ(a.Stop(), 0) << a.Output();
    const std::vector<uint32_t> sent = Seqs(a, "local.so");
    EXPECT_EQ(Counter(a.Output(), "NATS bridge nodeA stopped; ", "exported"), sent.size()) << a.Output();

    WritePermissions(dir, true);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(b, "receiver.so").size() >= sent.size(); }))
        << "B should get every event A's bridge stored; it got " << Seqs(b, "receiver.so").size() << " of "
        << sent.size() << ".\nB wrote:\n" << b.Output() << "The server wrote:\n" << server.Output();
    EXPECT_EQ(b.Stop(), 0) << b.Output();
    EXPECT_EQ(Seqs(b, "receiver.so"), sent) << "B should get each of A's events once, in order.\n" << b.Output();
}

// A consumer gone from the server while pull requests still find an interest that
// never answers (as a cluster's stale leader may hold one): every fetch times out as
// on a quiet stream, and B must see that its consumer is gone and make it again.
TEST(DurableBridgeConsumer, AConsumerThatWentWhileFetchesStillTimeOutQuietlyIsMadeAgain)
{
    if (NatsServerPath().empty())
        GTEST_SKIP() << "nats-server is not installed, so the bridge cannot be tried.";
    zotest::TempDir store;
    const int monitor = FreePort();
    NatsServer server(FreePort(), {"--auth", kToken, "-js", "-sd", store.path(), "-m", std::to_string(monitor)});
    ASSERT_TRUE(server.Ready()) << server.Output();
    Node b(BridgeConfig("nodeB", server, "import = zodvr.*.00000123\n" + Durable()), {{"receiver.so", Receiver(0xB1)}});
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB imports through the durable consumer nodeB of the stream EVENTS"));
    ASSERT_TRUE(PublishRaw(server.port(), {Export(1)}));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(b, "receiver.so").size() >= 1; })) << b.Output();

    // B held still until the server let its last pull request expire, so that the
    // delete tells no fetch of B's that the consumer went.
    SilentSubscriber stale(server.port(), "$JS.API.CONSUMER.MSG.NEXT.EVENTS.nodeB");
    ASSERT_TRUE(stale.Ready());
    ASSERT_EQ(kill(b.pid(), SIGSTOP), 0);
    const auto waiting = [&] {
        return zotest::FromJson(HttpGet(monitor, "/jsz?accounts=true&streams=true&consumers=true"),
                                "sum(c['num_waiting'] for a in d['account_details'] for s in a['stream_detail'] "
                                "for c in s.get('consumer_detail', []))");
    };
    EXPECT_TRUE(zotest::WaitUntil([&] { return waiting() == "0"; }));
    ASSERT_TRUE(PublishRaw(server.port(), {{"$JS.API.CONSUMER.DELETE.EVENTS.nodeB", {}, "", "_INBOX.test"}}));
    ASSERT_EQ(kill(b.pid(), SIGCONT), 0);

    std::vector<RawMessage> more;
    for (uint64_t seq = 2; seq <= 100; ++seq)
        more.push_back(Export(seq));
    ASSERT_TRUE(PublishRaw(server.port(), more));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(b, "receiver.so").size() >= 100; }))
        << "B should get all events; it got " << Seqs(b, "receiver.so").size() << ".\nB wrote:\n" << b.Output();
    EXPECT_TRUE(Contains(b.Output(), "NATS bridge nodeB makes the durable consumer nodeB anew: fetches bring "
                                     "nothing, and the server no longer has it"))
        << b.Output();
    EXPECT_EQ(b.Stop(), 0) << b.Output();
    std::vector<uint32_t> inOrder;
    for (uint32_t s = 0; s < 100; ++s)
        inOrder.push_back(s);
    EXPECT_TRUE(Seqs(b, "receiver.so") == inOrder) << "B should get each event once, in order.";
}

// Three nats-servers with JetStream joined in a cluster on 127.0.0.1, each with a
// store of its own.
class JetStreamCluster {
public:
    JetStreamCluster()
    {
        int cluster[3];
        for (int i = 0; i < 3; ++i) {
            m_ports[i] = FreePort();
            cluster[i] = FreePort();
            m_monitors[i] = FreePort();
        }
        for (int i = 0; i < 3; ++i) {
            const std::string name = "n" + std::to_string(i);
            std::string routes;
            for (int j = 0; j < 3; ++j)
                if (j != i)
                    routes += (routes.empty() ? " " : ", ") + std::string("nats-route://127.0.0.1:") +
                              std::to_string(cluster[j]);
            const std::string conf = m_dir / (name + ".conf");
            zotest::WriteFile(conf, "server_name: " + name + "\njetstream { store_dir: \"" + (m_dir / name) +
                                        "\" }\nhttp: 127.0.0.1:" + std::to_string(m_monitors[i]) +
                                        "\ncluster {\n  name: zodvr\n  listen: 127.0.0.1:" +
                                        std::to_string(cluster[i]) + "\n  routes: [" + routes + " ]\n}\n");
            m_servers[i].reset(new NatsServer(m_ports[i], {"--auth", kToken, "-c", conf}));
        }
    }
    NatsServer& operator[](int i) { return *m_servers[i]; }
    // Whether every server has heard of the cluster's metadata leader: until then a
    // replicated stream finds no peers to be placed on. A route port that another
    // process took between its pick and the bind leaves one server alone for ever.
    bool Formed()
    {
        return zotest::WaitUntil(
            [&] {
                for (const auto& server : m_servers)
                    if (!Contains(server->Output(), "metadata leader"))
                        return false;
                return true;
            },
            std::chrono::seconds(60));
    }
    // What each server that answers holds of the streams and their consumers, a line
    // for each: whether a stream lacks what was acknowledged, or a consumer stands.
    std::string State()
    {
        std::string state;
        for (int i = 0; i < 3; ++i) {
            const std::string jsz = HttpGet(m_monitors[i], "/jsz?accounts=true&streams=true&consumers=true");
            state += "server n" + std::to_string(i) + ": ";
            if (jsz.empty()) {
                state += "no answer\n";
                continue;
            }
            state += zotest::FromJson(
                         jsz,
                         "'meta leader %s\\n' % d.get('meta_cluster', {}).get('leader') + '\\n'.join("
                         "'  stream %s (leader %s): %d messages, %d to %d' % (s['name'], s.get('cluster', {})"
                         ".get('leader'), s['state']['messages'], s['state']['first_seq'], s['state']['last_seq']) "
                         "+ ''.join('\\n    consumer %s (leader %s): delivered %d, ack floor %d, %d pending, %d "
                         "ack pending, %d redelivered, %d waiting' % (c['name'], c.get('cluster', {}).get('leader'), "
                         "c['delivered']['stream_seq'], c['ack_floor']['stream_seq'], c['num_pending'], "
                         "c['num_ack_pending'], c['num_redelivered'], c['num_waiting']) for c in "
                         "s.get('consumer_detail', [])) for a in d.get('account_details', []) for s in "
                         "a.get('stream_detail', []))") +
                     "\n";
        }
        return state;
    }
    // The bridge's url lines, server 0 first.
    std::string Urls() const
    {
        std::string urls;
        for (int port : m_ports)
            urls += "url = nats://127.0.0.1:" + std::to_string(port) + "\n";
        return urls;
    }

private:
    zotest::TempDir m_dir;
    int m_ports[3];
    int m_monitors[3];  // their monitoring ports
    std::unique_ptr<NatsServer> m_servers[3];
};

TEST(DurableBridgeCluster, AReplicatedStreamCarriesEveryEventOnceInOrderWhileOneServerIsKilled)
{
    if (NatsServerPath().empty())
        GTEST_SKIP() << "nats-server is not installed, so the bridge cannot be tried.";
    // Its ports were free when picked, not when the servers bound them: one another
    // process took meanwhile, or a cluster that never forms, makes it again on new ones.
    std::unique_ptr<JetStreamCluster> made;
    bool formed = false;
    for (int round = 0; round < 3 && !formed; ++round) {
        made.reset(new JetStreamCluster);
        bool ready = true, taken = false;
        for (int i = 0; i < 3; ++i) {
            ready = (*made)[i].Ready() && ready;
            taken = taken || Contains((*made)[i].Output(), "address already in use");
        }
        if (!ready && !taken)
            break;
        formed = ready && made->Formed();
    }
    JetStreamCluster& cluster = *made;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cluster[i].Ready()) << cluster[i].Output();
    ASSERT_TRUE(formed) << "The servers should elect a metadata leader:\n"
                        << cluster[0].Output() << cluster[1].Output() << cluster[2].Output();
    const unsigned kCount = 3000;
    // The client picks one of the servers; the one A picked is killed. What the lost
    // server took and the others did not, A sends again once it found the new leader:
    // B holds back what comes behind it for as long as this test waits for anything,
    // since on a loaded machine the election takes longer than gap_wait_ms's default.
    const std::string settings = "node = {node}\n" + cluster.Urls() +
                                 "credentials = token\nreconnect_wait_ms = 20\nreconnect_max_ms = 200\n" +
                                 Durable("stream_replicas = 3\ngap_wait_ms = 60000\n");
    const auto config = [&](const std::string& node, const std::string& extra) {
        std::string text = settings;
        text.replace(text.find("{node}"), 6, node);
        return text + extra;
    };
    Node b(config("nodeB", "import = zodvr.*.00000123\n"), {{"receiver.so", Receiver(0xB1)}});
    ASSERT_TRUE(b.Start({"--counters"}));
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB imports through the durable consumer nodeB of the stream EVENTS"))
        << "The cluster should elect its leaders and take the replicated stream.";
    // Each of A's log lines sends a batch, its connection, loss and reconnection
    // among them.
    zotest::ProbeConfig onlog = Sender(0xA1, EventDispatchKey(EVENT_TYPE_LOG), 6, kCount, kSize);
    Node a(config("nodeA", "export_mask1 = 0x123\n"), {{"local.so", Receiver(0xA2)}, {"onlog.so", onlog}});
    // When B stands still: the bridges' counters and the servers' own view tell a
    // stream that lacks an acknowledged event from a consumer that delivers nothing.
    const auto stalled = [&] {
        char bridge[64];
        snprintf(bridge, sizeof bridge, "senders.%x.counters.", kBridgeId);
        std::string counters;
        for (Node* node : {&a, &b}) {
            counters += node == &a ? "A's bridge counts" : "; B's";
            for (const auto& c : zotest::JsonCounters(ZO_STAT_PATH, node->dir().path()))
                if (c.first.compare(0, strlen(bridge), bridge) == 0)
                    counters += " " + c.first.substr(strlen(bridge)) + " " + std::to_string(c.second);
        }
        return counters + ".\nThe servers hold:\n" + cluster.State();
    };
    ASSERT_TRUE(a.Start({"--counters"}));
    ASSERT_TRUE(a.WaitFor("NATS bridge nodeA connected to "));
    int used = 0;
    while (used < 2 && !Contains(a.Output(), "connected to " + cluster[used].Url() + " "))
        ++used;
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(b, "receiver.so").size() >= 300; }))
        << "B should get A's first events before a server is killed; it got " << Seqs(b, "receiver.so").size()
        << ". " << stalled() << "A wrote:\n" << a.Output() << "B wrote:\n" << b.Output();
    EXPECT_EQ(cluster[used].Kill(), 128 + SIGKILL);
    ASSERT_TRUE(a.WaitFor("NATS bridge nodeA reconnected to "));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(a, "local.so").size() >= 3 * kCount; }));
    ASSERT_TRUE(zotest::WaitUntil([&] { return Seqs(b, "receiver.so").size() >= Seqs(a, "local.so").size(); },
                                  std::chrono::seconds(60)))
        << "B should get every event A's bridge saw; it got " << Seqs(b, "receiver.so").size() << " of "
        << Seqs(a, "local.so").size() << ". " << stalled() << "A wrote:\n" << a.Output() << "B wrote:\n"
        << b.Output();
    EXPECT_EQ(a.Stop(), 0) << a.Output();
    EXPECT_EQ(b.Stop(), 0) << b.Output();
    const std::vector<uint32_t> sent = Seqs(a, "local.so"), got = Seqs(b, "receiver.so");
    const size_t differs = std::mismatch(got.begin(), got.end(), sent.begin(), sent.end()).first - got.begin();
    EXPECT_TRUE(got == sent) << "B should get each of A's events once, in order: " << got.size() << " of "
                             << sent.size() << "; the first difference at " << differs << ": "
                             << (differs < got.size() ? got[differs] : 0) << " for "
                             << (differs < sent.size() ? sent[differs] : 0) << "\nA wrote:\n" << a.Output()
                             << "B wrote:\n" << b.Output();
    const std::string stopA = "NATS bridge nodeA stopped; ";
    EXPECT_EQ(Counter(a.Output(), stopA, "exported"), sent.size()) << a.Output();
    EXPECT_EQ(Counter(a.Output(), stopA, "lost"), 0u) << a.Output();
}

}  // namespace
