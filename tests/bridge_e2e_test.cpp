// test-labels: e2e
// The NATS bridge between real services (support/bridge_nodes.h) in its plain mode.
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "envelope.h"
#include "support/bridge_nodes.h"
#include "support/probe.h"
#include "support/stat_json.h"
#include "support/test_support.h"

namespace {

using namespace zobridgetest;
using zotest::Contains;
using zotest::Count;

// Gives each test a NATS server of its own on a free port, so subjects and traffic of one test
// can't reach another. Tests declare their Node objects as locals of the body, which are destroyed
// before the fixture and so before this server.
class BridgeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps googletest from running the test body. So does the fatal ASSERT
        // below, which is why the tests use m_server without checking it for null.
        if (NatsServerPath().empty())
            GTEST_SKIP() << "nats-server is not installed, so the bridge cannot be tried.";
        m_server.reset(new NatsServer(FreePort()));
        ASSERT_TRUE(m_server->Ready()) << "nats-server did not start; it wrote:\n" << m_server->Output();
    }

    // Stays null until SetUp has found the server program. The test of a server that goes down
    // kills and restarts the process behind this same object, and expects the nodes to come back
    // to the same Url().
    std::unique_ptr<NatsServer> m_server;
};

// Follows events across two nodes: the test publishes one envelope, A's bridge imports it, A's
// sender answers with 40 events, A's bridge exports them and B's bridge hands them to the
// receiver. B has to be connected and subscribed before A can send, because a plain NATS server
// keeps nothing for a subscriber that comes later.
TEST_F(BridgeEndToEnd, AnEventFromANodeReachesTheOtherWithPayloadAndFieldsInOrder)
{
    const unsigned kCount = 40, kSize = 188;
    // The star stands for one part of the subject, here the node's name, so this import takes the
    // type from whichever node exports it. The last part is the event type as eight hex digits.
    Node b(BridgeConfig("nodeB", *m_server, "import = zodvr.*.00000123\n"), {{"receiver.so", Receiver(0xB1)}});
    // As the shipped units run the service: with the live counters, where the bridge
    // publishes its own, and gathering, so that imports from the client's thread meet
    // a dispatch thread that naps instead of waking at each post. The other tests here
    // run without gathering.
    ASSERT_TRUE(b.Start({"--counters", "--gather=1000"}));
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB connected to " + m_server->Url() + " with 1 subscriptions"));
    // The import of kGoSubject is what lets the test start A's sender from outside, at a moment
    // when both bridges are known to be connected.
    Node a(BridgeConfig("nodeA", *m_server, "export_mask1 = 0x123\nimport = " + std::string(kGoSubject) + "\n"),
           {{"sender.so", Sender(0xA1, kGoType, 1, kCount, kSize)}});
    ASSERT_TRUE(a.Start({"--counters", "--gather=1000"}));
    ASSERT_TRUE(a.WaitFor("NATS bridge nodeA connected to "));

    // One envelope is enough for the whole run: the sender answers it with kCount events.
    ASSERT_TRUE(PublishRaw(m_server->port(), kGoSubject, GoEnvelope()));
    ASSERT_TRUE(zotest::WaitUntil([&] { return b.Received("receiver.so", kDataType).size() >= kCount; }))
        << "Node B should receive every event; it got " << b.Received("receiver.so", kDataType).size();

    const std::vector<zotest::ProbeCall> go = a.Received("sender.so", kGoType);
    ASSERT_EQ(go.size(), 1u) << "The envelope the test published should reach the sender once.";
    EXPECT_EQ(go[0].In<_WriteParmsIn>().sourceId, kBridgeId) << "An imported event comes from the bridge's id.";
    EXPECT_EQ(go[0].In<_WriteParmsIn>().flags, static_cast<uint32_t>(EVENT_ROUTE_1));

    const std::vector<zotest::ProbeCall> got = b.Received("receiver.so", kDataType);
    // The wait above ends at kCount or more, so this exact check is the one that catches
    // duplicates which have arrived by now. It also has to be fatal, since the loop indexes got up
    // to kCount.
    ASSERT_EQ(got.size(), kCount);
    for (unsigned i = 0; i < kCount; ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        const _WriteParmsIn in = got[i].In<_WriteParmsIn>();
        // The sender's own id, 0xA1, does not travel to B's plugins; they see the id of their
        // local bridge instead.
        EXPECT_EQ(in.sourceId, kBridgeId);
        EXPECT_EQ(in.requestId, 0u);
        EXPECT_EQ(in.flags, 0x10402u) << "Every flag bit should arrive, also one the core does not read.";
        EXPECT_EQ(in.type, kDataType);
        // The expected body starts as all zeros with one byte set, and the whole array is
        // compared, so a stray value in an otherwise unused byte fails too. Only the first event
        // of the run carries 5 at the stream start position.
        uint8_t body[EVENT_BODY_SIZE] = {};
        body[EVENT_BODY_STREAM_START] = i == 0 ? 5 : 0;
        EXPECT_EQ(memcmp(in.body, body, sizeof body), 0) << "The body should arrive as the sender filled it.";
        EXPECT_EQ(in.payloadSize, kSize);
        // The expected payload is built from the index i, so two events that changed places would
        // fail here even though their sizes agree.
        EXPECT_TRUE(got[i].payload == ProbePayload(kSize, i)) << "Payloads should arrive intact and in order.";
    }

    // The bridge's own counters, as zodvr-stat reads them while the services run.
    char bridge[64];
    // Counter names hold the sender's id in hex without leading zeros. The prefix is at most 26
    // characters with a 32-bit id, which leaves room in the 64-byte buffer.
    snprintf(bridge, sizeof bridge, "senders.%x.counters.", kBridgeId);
    std::map<std::string, int64_t> ca, cb;
    // The counters are published by the running services and can trail the events, so they are
    // polled. The maps live outside the lambda so that the last reading serves the failure message
    // and the checks below. A name that is not in the document yet reads as 0, so an early poll
    // just goes on waiting.
    EXPECT_TRUE(zotest::WaitUntil([&] {
        ca = zotest::JsonCounters(ZO_STAT_PATH, a.dir().path());
        cb = zotest::JsonCounters(ZO_STAT_PATH, b.dir().path());
        return ca[bridge + std::string("exported")] == kCount && cb[bridge + std::string("imported")] == kCount;
    })) << "A's bridge should count " << kCount << " exported (it counts " << ca[bridge + std::string("exported")]
        << "), B's as many imported (" << cb[bridge + std::string("imported")] << ").";
    // The single import on A is the envelope that started the run; A's configuration has no import
    // for the data type it exports.
    EXPECT_EQ(ca[bridge + std::string("imported")], 1) << "A imported the go envelope.";
    for (const char* none : {"dropped_ring", "dropped_client", "lost_at_break", "malformed", "refused", "missed"}) {
        EXPECT_EQ(ca[bridge + std::string(none)], 0) << none;
        EXPECT_EQ(cb[bridge + std::string(none)], 0) << none;
    }

    // The stop line with the totals is written as the bridge shuts down, so both nodes have to
    // stop before their output is searched for it. Stop() gives the exit status, and 0 means an
    // orderly end.
    EXPECT_EQ(a.Stop(), 0) << a.Output();
    EXPECT_EQ(b.Stop(), 0) << b.Output();
    // The 40 here and in the next check is kCount written out, so these texts must change along
    // with it.
    EXPECT_TRUE(Contains(a.Output(), "NATS bridge nodeA stopped; 0 disconnects, 40 exported, 0 dropped, 1 imported, "
                                     "0 refused, 0 malformed"))
        << a.Output();
    EXPECT_TRUE(Contains(b.Output(), "NATS bridge nodeB stopped; 0 disconnects, 0 exported, 0 dropped, 40 imported"))
        << b.Output();
    // The token reached the server (the bridges connected), and nowhere else.
    for (Node* node : {&a, &b}) {
        // The leading space matters: "reconnected to" has no space before "connected", so a
        // reconnection would not be counted as a second connection.
        EXPECT_EQ(Count(node->Output(), " connected to "), 1u) << "The connection should be logged once.";
        EXPECT_FALSE(Contains(node->Output(), kToken)) << "The service's output should not show the token.";
        for (const char* file : {"plugins.xml", "core.xml", "plugins/sender.so.log", "plugins/receiver.so.log"}) {
            // The list covers both nodes, but a probe's log exists only where that probe is
            // loaded: sender.so on A, receiver.so on B.
            if (zotest::FileExists(node->dir() / file)) {
                EXPECT_FALSE(Contains(zotest::ReadFile(node->dir() / file), kToken)) << file;
            }
        }
    }
}

// Each export's subject names its own type, also when the types of a run change: a
// node that imports one type of another node's gets that type alone.
TEST_F(BridgeEndToEnd, EachExportGoesOutUnderTheSubjectOfItsOwnType)
{
    const unsigned kCount = 30;
    const uint32_t kOtherType = 0x103;  // within the export mask beside kDataType
    // This import has no wildcard in it, so B gets what the server files under exactly nodeA and
    // 00000103. An event of kDataType could reach B only if A's bridge put it under the wrong
    // subject.
    Node b(BridgeConfig("nodeB", *m_server, "import = zodvr.nodeA.00000103\n"), {{"receiver.so", Receiver(0xB1)}});
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB connected to "));
    // Waits for the same go event as the first sender, so one envelope sets off both. Each round
    // then yields 2 x 30 events on A, of which B should see 30.
    zotest::ProbeConfig other = Sender(0xA2, kGoType, 1, kCount, 16);
    // Sender() fills in its own event type, so the setting is looked up by its key and replaced in
    // place; the other settings stay as they were built.
    for (auto& setting : other)
        if (setting.first == "sendType")
            setting.second = Hex(kOtherType);
    Node a(BridgeConfig("nodeA", *m_server, "export_mask1 = 0x123\nimport = " + std::string(kGoSubject) + "\n"),
           {{"sender.so", Sender(0xA1, kGoType, 1, kCount, 16)}, {"other.so", other}});
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(a.WaitFor("NATS bridge nodeA connected to "));

    // Twice: the ring holds runs of one type, then the other, then the first again.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(PublishRaw(m_server->port(), kGoSubject, GoEnvelope()));
        // Received() covers the node's whole run, so the target grows with the rounds: 30 after
        // the first, 60 after the second. Waiting here before the next envelope keeps the rounds
        // apart, so that the types do change back.
        ASSERT_TRUE(zotest::WaitUntil([&] { return b.Received("receiver.so", kOtherType).size() >= round * kCount; }))
            << "B should get the events of the type it imports; it got "
            << b.Received("receiver.so", kOtherType).size();
    }
    // Both nodes are stopped before the final counts. Nothing can arrive after that, which is what
    // makes the exact total and the absence of the other type conclusive.
    EXPECT_EQ(a.Stop(), 0) << a.Output();
    EXPECT_EQ(b.Stop(), 0) << b.Output();
    EXPECT_EQ(b.Received("receiver.so", kOtherType).size(), 2 * kCount);
    EXPECT_TRUE(b.Received("receiver.so", kDataType).empty()) << "Events of the other type went out under its subject.";
    // Two senders with 30 events each over two rounds make 120 exports, although B imported only
    // half of them.
    EXPECT_TRUE(Contains(a.Output(), "NATS bridge nodeA stopped; 0 disconnects, " + std::to_string(4 * kCount) +
                                         " exported, 0 dropped"))
        << a.Output();
}

// An import that falls behind the server loses what its subscription cannot hold;
// every such message counts as missed, over all of the bridge's subscriptions and
// for the whole episode, not only what the client had dropped when it first told.
TEST_F(BridgeEndToEnd, AnImportThatFallsBehindCountsEveryMessageItMissedOnEverySubscription)
{
    // With two origins this makes 4000 messages. B is the only node here; the test plays both
    // remote origins itself by publishing encoded envelopes.
    const unsigned kPerOrigin = 2000;
    Node b(BridgeConfig("nodeB", *m_server,
                        "import = zodvr.nodeX.>\nimport = zodvr.nodeY.>\nimport_pending = 1\ncounters_interval_s = 1\n"),
           {{"receiver.so", Receiver(0xB1)}});
    // The counters are needed while the service runs, because the test has to see the sum settle
    // before it stops the node. The interval of one second in the configuration keeps that wait
    // short.
    ASSERT_TRUE(b.Start({"--counters"}));
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB connected to " + m_server->Url() + " with 2 subscriptions"));

    // Both origins at once, in one write: each subscription holds one message, so
    // its delivery falls behind the reader at once.
    std::vector<RawMessage> flood;
    // Declared outside the loop because each envelope only points at these bytes, so they have to
    // be alive when Encoded() reads them.
    const std::vector<uint8_t> payload(64, 'm');
    for (unsigned i = 0; i < kPerOrigin; ++i) {
        for (const char* origin : {"nodeX", "nodeY"}) {
            // The node name in the envelope and the one in the subject are the same origin. The
            // inner loop alternates nodeX and nodeY, so both subscriptions are flooded together
            // and not one after the other.
            zobridge::Envelope e;
            e.sourceId = 0xC1;
            e.flags = EVENT_ROUTE_1;
            e.type = kDataType;
            e.node = origin;
            e.nodeLength = strlen(origin);
            e.payload = payload.data();
            e.payloadSize = static_cast<uint32_t>(payload.size());
            flood.push_back({std::string("zodvr.") + origin + ".00000123", Encoded(e), "", ""});
        }
    }
    ASSERT_TRUE(PublishRaw(m_server->port(), flood));

    char bridge[64];
    snprintf(bridge, sizeof bridge, "senders.%x.counters.", kBridgeId);
    // A name missing from the map is inserted as 0, which is why the map is taken by a non-const
    // reference.
    const auto counter = [&](std::map<std::string, int64_t>& c, const char* name) { return c[bridge + std::string(name)]; };
    std::map<std::string, int64_t> cb;
    EXPECT_TRUE(zotest::WaitUntil([&] {
        cb = zotest::JsonCounters(ZO_STAT_PATH, b.dir().path());
        // How many messages are lost depends on timing, so no single counter can be predicted.
        // What must hold is that each message ends in one of the three: if 900 were imported and
        // none refused, missed would have to be 3100.
        return counter(cb, "imported") + counter(cb, "refused") + counter(cb, "missed") == 2 * kPerOrigin;
    })) << "Every message should be imported, refused or missed: " << counter(cb, "imported") << " imported, "
        << counter(cb, "refused") << " refused, " << counter(cb, "missed") << " missed of " << 2 * kPerOrigin;
    // Without this check the sum could be met by 4000 imports and no loss, and the test would pass
    // without having tried what it is about.
    EXPECT_GT(counter(cb, "missed"), 0) << "Subscriptions that hold one message each should have fallen behind.";
    EXPECT_EQ(counter(cb, "malformed"), 0);
    // Ties the bridge's own count to what the plugin saw: an event counted as imported must have
    // reached the receiver.
    EXPECT_EQ(static_cast<int64_t>(b.Received("receiver.so", kDataType).size()), counter(cb, "imported"));

    EXPECT_EQ(b.Stop(), 0) << b.Output();
    // The counters read above can be reused for the stop line because they already add up to
    // everything that was published, so nothing is left to change them before the stop.
    const std::string stopped = "NATS bridge nodeB stopped; 0 disconnects, 0 exported, 0 dropped, " +
                                std::to_string(counter(cb, "imported")) + " imported, " +
                                std::to_string(counter(cb, "refused")) + " refused, 0 malformed, " +
                                std::to_string(counter(cb, "missed")) + " missed, ";
    EXPECT_TRUE(Contains(b.Output(), stopped)) << "The stop line should count the same:\n" << b.Output();
}

// Each node imports the subject it also exports, so a bridge that took its own messages back or
// passed on imported ones would show up as duplicates or as extra exports.
TEST_F(BridgeEndToEnd, ThreeNodesInAFullMeshDeliverEachEventOncePerRemoteReceiverAndNeverLoop)
{
    const unsigned kCount = 20;
    const char* names[] = {"n0", "n1", "n2"};
    std::vector<std::unique_ptr<Node>> nodes;
    for (unsigned i = 0; i < 3; ++i) {
        // Each node exports what its sender sends and imports what every node exports;
        // the payload size tells the receivers which node sent an event. Node n1
        // sends each run of exports at once.
        nodes.emplace_back(new Node(BridgeConfig(names[i], *m_server,
                                                 std::string(i == 1 ? "export_flush = yes\n" : "") +
                                                     "export_mask1 = 0x123\nimport = zodvr.*.00000123\nimport = " +
                                                     std::string(kGoSubject) + "\n"),
                                    {{"receiver.so", Receiver(0xB0 + i)},
                                     {"sender.so", Sender(0xA0 + i, kGoType, 1, kCount, 100 + i)}}));
        // Each node is waited for before the next one is built, so all three are subscribed by the
        // time the go envelope is published. A node that connected later would miss events for
        // good.
        ASSERT_TRUE(nodes[i]->Start());
        ASSERT_TRUE(nodes[i]->WaitFor(std::string("NATS bridge ") + names[i] + " connected to "));
    }

    // All three nodes import this subject, so one publication starts all three senders.
    ASSERT_TRUE(PublishRaw(m_server->port(), kGoSubject, GoEnvelope()));
    // The receiver gets its own node's 20 events from its core and 20 from each of the two others
    // through the bridge, 60 in total.
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_TRUE(zotest::WaitUntil([&] { return nodes[i]->Received("receiver.so", kDataType).size() >= 3 * kCount; }))
            << "Node " << i << " got " << nodes[i]->Received("receiver.so", kDataType).size() << " events.";
    for (auto& node : nodes)
        EXPECT_EQ(node->Stop(), 0) << node->Output();

    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        // Keyed by the index of the sending node. Sequence numbers are kept in a vector to show
        // order and repeats, sources in a set because only the distinct ids matter.
        std::map<unsigned, std::vector<uint32_t>> seqsByOrigin;
        std::map<unsigned, std::set<uint32_t>> sourcesByOrigin;
        for (const zotest::ProbeCall& c : nodes[i]->Received("receiver.so", kDataType)) {
            // Node i sends payloads of 100 + i bytes, so 101 bytes means n1. A size below 100
            // would wrap around to a huge unsigned key and make the number of origins below come
            // out wrong.
            const unsigned origin = c.In<_WriteParmsIn>().payloadSize - 100;
            seqsByOrigin[origin].push_back(Seq(c));
            sourcesByOrigin[origin].insert(c.In<_WriteParmsIn>().sourceId);
        }
        std::vector<uint32_t> all;
        for (uint32_t s = 0; s < kCount; ++s)
            all.push_back(s);
        // Has to come before the loop, whose operator[] would add an empty entry for a missing
        // origin and so hide it from this count.
        ASSERT_EQ(seqsByOrigin.size(), 3u) << "Events should come from the three nodes and nowhere else.";
        for (unsigned origin = 0; origin < 3; ++origin) {
            SCOPED_TRACE("from " + std::string(names[origin]));
            EXPECT_EQ(seqsByOrigin[origin], all) << "Each event should arrive exactly once, in order.";
            // An event from the node's own sender keeps that sender's id, while a remote one
            // carries the bridge's. On n1, events of origin 1 come from 0xA1 and those of origins
            // 0 and 2 from kBridgeId.
            EXPECT_EQ(sourcesByOrigin[origin], (std::set<uint32_t>{origin == i ? 0xA0 + i : kBridgeId}));
        }
        // Of the 41 imports, 40 are the events of the two other nodes and one is the go envelope.
        // The 20 exports are the node's own; passing on imports would raise that number.
        EXPECT_TRUE(Contains(nodes[i]->Output(), std::string("NATS bridge ") + names[i] +
                                                     " stopped; 0 disconnects, 20 exported, 0 dropped, 41 imported"))
            << "A bridge exports only its own node's events and imports each remote one once:\n"
            << nodes[i]->Output();
    }
}

// The onlog.so sender numbers its events on from batch to batch, which tells later when each was
// sent: 0 to 9 answer the "connected" line, 10 to 19 the "lost" line, and from 20 on they answer
// what is logged after that. The middle batch is the one that must never reach B.
TEST_F(BridgeEndToEnd, CoresKeepDeliveringLocallyWhileTheServerIsDownAndTrafficResumesAfterIt)
{
    const unsigned kCount = 10;
    Node b(BridgeConfig("nodeB", *m_server, "import = zodvr.*.00000123\n"), {{"receiver.so", Receiver(0xB1)}});
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB connected to "));
    // On node A one sender answers every log line (the bridge's own among them) and
    // one answers the test's envelope; their payload sizes tell them apart.
    Node a(BridgeConfig("nodeA", *m_server, "export_mask1 = 0x123\nimport = " + std::string(kGoSubject) + "\n"),
           {{"local.so", Receiver(0xA2)},
            {"onlog.so", Sender(0xA1, EventDispatchKey(EVENT_TYPE_LOG), 6, kCount, 100)},
            {"ongo.so", Sender(0xA3, kGoType, 1, kCount, 200)}});
    // The live counters are needed for the wait on "exported" further down.
    ASSERT_TRUE(a.Start({"--counters"}));
    ASSERT_TRUE(a.WaitFor("NATS bridge nodeA connected to "));
    // Picks the sequence numbers of one sender's events by payload size, in the order of arrival.
    const auto sized = [](const std::vector<zotest::ProbeCall>& calls, uint32_t size) {
        std::vector<uint32_t> seqs;
        for (const zotest::ProbeCall& c : calls)
            if (c.In<_WriteParmsIn>().payloadSize == size)
                seqs.push_back(Seq(c));
        return seqs;
    };
    // The "connected" line made the first batch, which B gets.
    ASSERT_TRUE(zotest::WaitUntil([&] { return sized(b.Received("receiver.so", kDataType), 100).size() >= kCount; }));
    // B having them does not mean A heard the server confirm them: until it does, a
    // break counts them lost.
    char exported[64];
    // This name is complete, unlike the prefixes in the tests above, since one counter is all that
    // is read here.
    snprintf(exported, sizeof exported, "senders.%x.counters.exported", kBridgeId);
    ASSERT_TRUE(zotest::WaitUntil(
        [&] { return zotest::JsonCounters(ZO_STAT_PATH, a.dir().path())[exported] == int64_t(kCount); }));

    // 128 plus the signal number is the usual way to report death by a signal. The check makes
    // sure the server died from this kill and had not ended by itself before.
    EXPECT_EQ(m_server->Kill(), 128 + SIGKILL);
    // The line can only show 0 dropped, because it is this very line that sets off the batch to be
    // dropped.
    ASSERT_TRUE(a.WaitFor("NATS bridge nodeA lost its connection to the server; reconnecting; 1 disconnects, 10 "
                          "exported, 0 dropped"));
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB lost its connection to the server; reconnecting; 1 disconnects"));
    // The "lost" line made the second batch: delivered on A at once, dropped by its bridge.
    ASSERT_TRUE(zotest::WaitUntil([&] { return sized(a.Received("local.so", kDataType), 100).size() >= 2 * kCount; }))
        << "Node A should go on delivering locally while the server is down.";

    // The same object is started again so that the server comes back under the address in both
    // configurations. The bridges find it by themselves; neither node is restarted.
    m_server->Start();
    ASSERT_TRUE(m_server->Ready()) << m_server->Output();
    // The 10 dropped are the batch that the "lost" line set off. They are given up, not kept for
    // the time after the reconnection, and 10 exported shows that none of them counts as sent.
    ASSERT_TRUE(a.WaitFor("NATS bridge nodeA reconnected to " + m_server->Url() +
                          " with 1 subscriptions; 1 disconnects, 10 exported, 10 dropped"));
    // B must have its subscription back before the next envelope is published, or it would miss
    // the events that A sends in answer.
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB reconnected to " + m_server->Url() + " with 1 subscriptions"));
    ASSERT_TRUE(PublishRaw(m_server->port(), kGoSubject, GoEnvelope()));
    ASSERT_TRUE(zotest::WaitUntil([&] { return sized(b.Received("receiver.so", kDataType), 200).size() >= kCount; }))
        << "Traffic should resume once both bridges are back.";

    EXPECT_EQ(a.Stop(), 0) << a.Output();
    EXPECT_EQ(b.Stop(), 0) << b.Output();
    // Both lists hold 0 to 9. The ongo.so sender has its own numbering and first sends after the
    // reconnection, so its events start at 0 although onlog.so is far beyond that.
    std::vector<uint32_t> first, resumed;
    for (uint32_t s = 0; s < kCount; ++s) {
        first.push_back(s);
        resumed.push_back(s);
    }
    const std::vector<uint32_t> fromLog = sized(b.Received("receiver.so", kDataType), 100);
    ASSERT_GE(fromLog.size(), kCount);
    EXPECT_EQ(std::vector<uint32_t>(fromLog.begin(), fromLog.begin() + kCount), first);
    // Whether B also gets events of the third batch depends on when the bridge takes exports
    // again, so their number is left open. Those that do arrive must be numbered 20 or higher; 10
    // to 19 would be events from the time without a server.
    for (size_t k = kCount; k < fromLog.size(); ++k)
        EXPECT_GE(fromLog[k], 2 * kCount) << "No event sent while the server was down should arrive later.";
    // Comparing the whole list covers loss, repeats and order at once.
    EXPECT_EQ(sized(b.Received("receiver.so", kDataType), 200), resumed);
    EXPECT_EQ(sized(a.Received("local.so", kDataType), 200), resumed) << "Node A delivers locally what it exports.";
    for (Node* node : {&a, &b}) {
        EXPECT_EQ(Count(node->Output(), " lost its connection "), 1u) << "The loss should be logged once:\n"
                                                                      << node->Output();
        EXPECT_EQ(Count(node->Output(), " reconnected to "), 1u) << "The reconnection should be logged once.";
    }
}

TEST_F(BridgeEndToEnd, TheCoresOwnDocumentsAndLogLinesReachAMonitorOnAnotherNode)
{
    // The monitor on B takes log lines through Write and, as every plugin, broadcasts
    // through IOCTL code 2.
    const zotest::ProbeConfig monitor = {{"id", "0xB2"}, {"mask6", Hex(EventDispatchKey(EVENT_TYPE_LOG))},
                                         {"supportsWrite", "1"}};
    // The wildcard at the end takes whatever nodeA exports, whatever its type, as the documents
    // and the log lines travel under different subjects.
    Node b(BridgeConfig("nodeB", *m_server, "import = zodvr.nodeA.>\n"), {{"monitor.so", monitor}});
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB connected to "));
    // A library whose dependency is missing makes core A log a line at its start. With
    // the server up the bridge connects within its Open, so it exports what the core
    // sends right after: its status report, its configuration and that line.
    Node a(BridgeConfig("nodeA", *m_server, "export_broadcasts = yes\nexport_mask6 = 0x02000002\n"), {});
    // Copied before the start, because the core tries to load the libraries it finds in its plugin
    // directory as it starts.
    zotest::CopyFile(zotest::PluginPath("needsdep"), a.Plugin("needsdep.so"));
    ASSERT_TRUE(a.Start());

    const std::string logLine = "Failed to load plugin: needsdep.so (missing dependency)";
    // Counts the documents in the monitor's IOCTL calls, each time over the whole log. The status
    // report is recognised by the library that is named only on A. The configuration has no such
    // mark, so B's own is counted too and the expected pair is 1 and 2.
    const auto documentsFromA = [&] {
        unsigned status = 0, config = 0;
        for (const zotest::ProbeCall& c : zotest::ProbeCalls(b.Plugin("monitor.so"), "IOCTL")) {
            const std::string text(c.payload.begin(), c.payload.end());
            if (c.In<_IOCTLParmsIn>().code == IOCTL_EVENT_BROADCAST && Contains(text, "needsdep.so"))
                ++status;  // only A's status report names the library that failed there
            else if (Contains(text, "<Memory ID=\"-2147483648\""))
                ++config;  // both cores' configuration documents
        }
        return std::make_pair(status, config);
    };
    // Waits for equality and not for a minimum: if a document came twice the count would pass the
    // target and the wait would run out.
    ASSERT_TRUE(zotest::WaitUntil([&] { return documentsFromA().first == 1 && documentsFromA().second == 2; }))
        << "A's status report and configuration document should reach B once each, beside B's own configuration.";
    // Collects the copies of A's line that reached B. The check inside runs at each poll and again
    // after the stop, over all log lines the monitor has; B's own bridge lines name nodeB and so
    // do not trip it.
    const auto linesFromA = [&] {
        std::vector<zotest::ProbeCall> lines;
        for (const zotest::ProbeCall& c : b.Received("monitor.so", EVENT_TYPE_LOG)) {
            const std::string text(c.payload.begin(), c.payload.end());
            EXPECT_FALSE(Contains(text, "nodeA")) << "A's bridge's own lines should stay home: " << text;
            if (text == logLine)
                lines.push_back(c);
        }
        return lines;
    };
    ASSERT_TRUE(zotest::WaitUntil([&] { return !linesFromA().empty(); })) << "A's log line should reach B.";
    EXPECT_EQ(a.Stop(), 0) << a.Output();
    EXPECT_EQ(b.Stop(), 0) << b.Output();
    const std::vector<zotest::ProbeCall> lines = linesFromA();
    // The wait was satisfied by the first copy; with both nodes stopped, this shows that no second
    // one followed.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].In<_WriteParmsIn>().sourceId, kBridgeId);
    // The event keeps the route it had on A, as the imported go event does with route 1 in the
    // first test.
    EXPECT_EQ(lines[0].In<_WriteParmsIn>().flags, static_cast<uint32_t>(EVENT_ROUTE_6));
}

TEST_F(BridgeEndToEnd, ABadConfigurationRefusesTheLoadWithAMessageNamingTheLine)
{
    struct Case {
        const char* what;
        const char* config;       // nullptr: no configuration file
        const char* credentials;  // written to plugins/creds
        std::string message;      // after "qDVRpiBridge: "
        int code;
    } cases[] = {
        {"no file", nullptr, "", "no configuration {plugins}/qDVRpiBridge.conf; the bridge stays disabled", 1},
        {"unknown key", "node = a\nimport = x.>\n\nfoo = 1\n", "",
         "{plugins}/qDVRpiBridge.conf line 4: unknown key \"foo\"; the bridge is not loaded", 2},
        {"a secret in the configuration", "node = a\ntoken = s3cr3t\nimport = x.>\n", "",
         "{plugins}/qDVRpiBridge.conf line 2: \"token\" belongs in the file named by \"credentials\"; the bridge is "
         "not loaded",
         2},
        {"no credentials file", "node = a\nimport = x.>\ncredentials = nothere\n", "",
         "cannot read the credentials file {plugins}/nothere (No such file or directory); the bridge is not loaded", 2},
        {"a damaged credentials file", "node = a\nimport = x.>\ncredentials = creds\n", "token = s3cr3t\ns3cr3t\n",
         "the credentials file {plugins}/creds line 2: expected \"key = value\"; the bridge is not loaded", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zotest::ProbeConfig logs = {{"id", "0x10"}, {"mask6", Hex(EventDispatchKey(EVENT_TYPE_LOG))},
                                    {"supportsWrite", "1"}};
        // The configuration handed to the constructor does not matter here, since the file is
        // replaced or removed below. Both have to happen before the start, when the bridge reads
        // it.
        Node node("", {{"logs.so", logs}});
        if (c.config)
            zotest::WriteFile(node.Plugin("qDVRpiBridge.conf"), c.config);
        else
            unlink(node.Plugin("qDVRpiBridge.conf").c_str());
        zotest::WriteFile(node.Plugin("creds"), c.credentials);
        std::string message = "qDVRpiBridge: " + c.message;
        // The directory differs for each node, so the expected texts hold a placeholder of 9
        // characters. Each message needs to contain it: replace() would throw if find() came back
        // empty, and only the first occurrence is filled in.
        message.replace(message.find("{plugins}"), 9, node.dir() / "plugins");

        // A refused plugin must not keep the core from running, so the start has to succeed in
        // each of these cases.
        ASSERT_TRUE(node.Start());
        EXPECT_TRUE(node.WaitFor(message)) << "Standard error should tell why.";
        EXPECT_TRUE(node.WaitFor("plugin qDVRpiBridge.so load returned " + std::to_string(c.code) + " error " +
                                 std::to_string(c.code)));
        // Compares the whole payload, so the log event must hold the message alone, with nothing
        // before or after it.
        EXPECT_TRUE(zotest::WaitUntil([&] {
            for (const zotest::ProbeCall& call : node.Received("logs.so", EVENT_TYPE_LOG))
                if (std::string(call.payload.begin(), call.payload.end()) == message)
                    return true;
            return false;
        })) << "The plugins should hear it as a log event of the core.";
        EXPECT_EQ(node.Stop(), 0) << "The service should run and stop as usual:\n" << node.Output();
        EXPECT_FALSE(Contains(node.Output(), "s3cr3t")) << node.Output();
    }
}

// Runs the openssl command line in dir; true when it succeeded.
::testing::AssertionResult OpenSsl(const std::string& dir, const std::vector<std::string>& args)
{
    // Needs openssl to be installed; the tests check FindProgram() before they get here. The
    // process runs in dir, so the plain file names in args are read and written there.
    std::vector<std::string> argv = {FindProgram("openssl")};
    argv.insert(argv.end(), args.begin(), args.end());
    zotest::Process p(argv, {}, dir);
    // With its input closed, a command that asks for something meets the end of the input instead
    // of waiting forever.
    p.CloseStdin();
    if (p.Wait() == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "openssl " << args[0] << " failed:\n" << p.Output();
}

// Throwaway certificates: a CA that signs the server's certificate for 127.0.0.1,
// and another CA that signed nothing of the server's.
::testing::AssertionResult MakeCertificates(const std::string& dir)
{
    // Options shared by the requests: a new elliptic curve key, written without encryption
    // (-nodes) so that the server can load it without a passphrase.
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto ca = [&](const std::string& name) {
        std::vector<std::string> args = {"req", "-x509", "-days", "2", "-subj", "/CN=" + name, "-keyout",
                                         name + ".key", "-out", name + ".pem"};
        // The key options go in behind "req" and "-x509", as the subcommand has to stay first. The
        // request below has no "-x509", hence the offset of 1 there.
        args.insert(args.begin() + 2, key.begin(), key.end());
        return OpenSsl(dir, args);
    };
    std::vector<std::string> request = {"req", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out",
                                        "server.csr"};
    request.insert(request.begin() + 1, key.begin(), key.end());
    // The clients connect to an IP address, and for that a certificate has to name the address as
    // a subject alternative name. It is passed when signing because "x509 -req" does not take
    // extensions over from the request by default.
    zotest::WriteFile(dir + "/server.ext", "subjectAltName = IP:127.0.0.1\n");
    ::testing::AssertionResult made = ca("ca");
    // Each step runs only if those before it succeeded, so the result returned carries the output
    // of the first command that failed.
    if (made)
        made = ca("otherca");
    if (made)
        made = OpenSsl(dir, request);
    // Leaves server.csr and the CA keys in dir. The test of a failing first connection signs the
    // same request again with the other CA.
    if (made)
        made = OpenSsl(dir, {"x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                             "-CAcreateserial", "-extfile", "server.ext", "-out", "server.pem"});
    return made;
}

// Runs the same transfer from A to B under each way of logging in. Where the login must fail, only
// A is started, and what is checked is its message. In all cases the outputs and files are then
// searched for both passwords.
TEST_F(BridgeEndToEnd, TheBridgeConnectsWithTheRightCaOrPasswordOnlyAndNeverShowsASecret)
{
    if (FindProgram("openssl").empty())
        GTEST_SKIP() << "openssl is not installed, so no certificates can be made for the TLS cases.";
    const zotest::TempDir certs;
    ASSERT_TRUE(MakeCertificates(certs.path()));
    const std::string kPassword = "Pa55w0rd-Sh0uld-N3ver-Sh0w";
    const std::string kWrongPassword = "Wr0ngPa55-Sh0uld-N3ver-Sh0w";
    const std::vector<std::string> tls = {"--tls", "--tlscert", certs / "server.pem", "--tlskey", certs / "server.key"};
    const std::vector<std::string> user = {"--user", "recorder", "--pass", kPassword};
    std::vector<std::string> both = tls;
    both.insert(both.end(), user.begin(), user.end());
    const std::string goodCa = "tls = yes\nca_file = " + (certs / "ca.pem") + "\n";
    const std::string good = "user = recorder\npassword = " + kPassword + "\n";

    // A non-empty refusal turns the expectation round. It holds just the start of the reason for
    // the TLS failure, as the text after "SSL handshake error" is left open.
    struct Case {
        const char* what;
        std::vector<std::string> server;
        std::string settings;     // TLS lines of both bridges' configuration
        std::string credentials;  // node A's credentials file
        std::string refusal;      // empty: events flow A to B; else what A says
    } cases[] = {
        {"TLS with the server's CA", tls, goodCa, "", ""},
        {"TLS with another CA", tls, "ca_file = " + (certs / "otherca.pem") + "\n", "",
         "cannot connect to the server (SSL handshake error"},
        {"user and password", user, "", good, ""},
        {"a wrong password", user, "", "user = recorder\npassword = " + kWrongPassword + "\n",
         "cannot connect to the server (Authorization Violation)"},
        {"user and password over TLS", both, goodCa, good, ""},
    };
    const unsigned kCount = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // TLS and the login are command line options of the server, so each case needs its own
        // process. It outlives the nodes, which are declared after it.
        NatsServer server(FreePort(), c.server);
        ASSERT_TRUE(server.Ready()) << server.Output();
        // The credentials line is left out when a case has none, so that the bridge is not sent to
        // a file it has no use for.
        const auto config = [&](const std::string& node, const std::string& extra) {
            return "node = " + node + "\nurl = " + server.Url() + "\n" +
                   (c.credentials.empty() ? "" : "credentials = creds\n") + c.settings + extra;
        };
        const zotest::ProbeConfig logs = {{"id", "0x10"}, {"mask6", Hex(EventDispatchKey(EVENT_TYPE_LOG))},
                                          {"supportsWrite", "1"}};
        std::vector<std::unique_ptr<Node>> nodes;
        // B has to be subscribed before A exists, because A starts sending as soon as its bridge
        // reports the connection.
        if (c.refusal.empty()) {
            nodes.emplace_back(new Node(config("nodeB", "import = zodvr.*.00000123\n"),
                                        {{"receiver.so", Receiver(0xB1)}, {"logs.so", logs}}));
            zotest::WriteFile(nodes.back()->Plugin("creds"), c.credentials);
            ASSERT_TRUE(nodes.back()->Start());
            ASSERT_TRUE(nodes.back()->WaitFor("NATS bridge nodeB connected to "));
        }
        // A's sender answers its bridge's "connected" line, so the events go out once
        // the connection stands.
        Node& a = *nodes.emplace(nodes.begin(),
                                 new Node(config("nodeA", "export_mask1 = 0x123\n"),
                                          {{"onlog.so", Sender(0xA1, EventDispatchKey(EVENT_TYPE_LOG), 6, kCount, 100)},
                                           {"logs.so", logs}}))
                       ->get();
        zotest::WriteFile(a.Plugin("creds"), c.credentials);
        ASSERT_TRUE(a.Start());
        if (c.refusal.empty()) {
            // A was inserted at the front, which moved B to index 1. The vector holds pointers, so
            // the reference to A stays good whatever moves inside it.
            Node& b = *nodes[1];
            ASSERT_TRUE(a.WaitFor("NATS bridge nodeA connected to " + server.Url()));
            // Fatal on failure, as the loop below reads the first kCount entries of got without
            // looking at its size.
            ASSERT_TRUE(zotest::WaitUntil([&] { return b.Received("receiver.so", kDataType).size() >= kCount; }))
                << "Node B should receive A's events; it got " << b.Received("receiver.so", kDataType).size();
            const std::vector<zotest::ProbeCall> got = b.Received("receiver.so", kDataType);
            for (unsigned i = 0; i < kCount; ++i)
                EXPECT_TRUE(got[i].payload == ProbePayload(100, i)) << "event " << i;
        } else {
            // The closing part of the message is left out of the expected text; the wait is for
            // A's name followed by the reason.
            ASSERT_TRUE(a.WaitFor("NATS bridge nodeA " + c.refusal));
            EXPECT_TRUE(zotest::WaitUntil([&] {
                for (const zotest::ProbeCall& call : a.Received("logs.so", EVENT_TYPE_LOG))
                    if (Contains(std::string(call.payload.begin(), call.payload.end()), c.refusal))
                        return true;
                return false;
            })) << "The plugins should hear why, too.";
            EXPECT_FALSE(Contains(a.Output(), " connected to ")) << a.Output();
        }
        // A is first in the vector and stops before B. The files are searched only after that,
        // when the nodes have written all they will write.
        for (auto& node : nodes)
            EXPECT_EQ(node->Stop(), 0) << node->Output();
        // Both passwords are looked for in each case, whichever of them was used, and a file that
        // the node doesn't have is passed over.
        for (auto& node : nodes) {
            for (const std::string& secret : {kPassword, kWrongPassword}) {
                EXPECT_FALSE(Contains(node->Output(), secret)) << node->Output();
                for (const char* file : {"plugins.xml", "core.xml", "plugins/logs.so.log", "plugins/onlog.so.log",
                                         "plugins/receiver.so.log"}) {
                    if (zotest::FileExists(node->dir() / file)) {
                        EXPECT_FALSE(Contains(zotest::ReadFile(node->dir() / file), secret)) << file;
                    }
                }
            }
        }
    }
}

TEST_F(BridgeEndToEnd, ControlEventsReachTheOtherNodeAsControlEventsOnceAndNeverComeBack)
{
    const unsigned kCount = 12;
    // Both bridges export control events and import every node's, so an echo exported
    // again would come back to A and reach its plugins twice.
    const std::string both = "export_controls = yes\nimport = zodvr.*.00000000\n";
    // Control events travel under the type 00000000 whatever the sender's data type is, so no
    // export mask is set in this test.
    Node b(BridgeConfig("nodeB", *m_server, both), {{"panel.so", {{"id", "0xB1"}}}});
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(b.WaitFor("NATS bridge nodeB connected to "));
    // The flag makes the sender's answers control events; it is started by the go envelope like
    // the senders of data.
    Node a(BridgeConfig("nodeA", *m_server, both + "import = " + std::string(kGoSubject) + "\n"),
           {{"sender.so", WithFlags(Sender(0xA1, kGoType, 1, kCount, 60), EVENT_CONTROL)},
            {"local.so", {{"id", "0xA2"}}}});
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(a.WaitFor("NATS bridge nodeA connected to "));

    // Plugins get control events as an IOCTL call and not through Write, so Received() would not
    // show them. The code tells them apart from the other calls the core makes.
    const auto controls = [](const Node& node, const std::string& probe) {
        std::vector<zotest::ProbeCall> calls;
        for (const zotest::ProbeCall& c : zotest::ProbeCalls(node.Plugin(probe), "IOCTL"))
            if (c.In<_IOCTLParmsIn>().code == IOCTL_EVENT_CONTROL)
                calls.push_back(c);
        return calls;
    };
    ASSERT_TRUE(PublishRaw(m_server->port(), kGoSubject, GoEnvelope()));
    ASSERT_TRUE(zotest::WaitUntil([&] { return controls(b, "panel.so").size() >= kCount; }))
        << "Node B's plugins should get every control event; they got " << controls(b, "panel.so").size();
    // Stops both before counting, so that an echo still on its way has either arrived or can't
    // arrive any more.
    EXPECT_EQ(a.Stop(), 0) << a.Output();
    EXPECT_EQ(b.Stop(), 0) << b.Output();

    // The node is held by reference, so the table must not outlive a and b. The sender is in the
    // list because it is handed its own control events too.
    struct Case {
        const char* what;
        const Node& node;
        const char* probe;
    } cases[] = {{"the remote plugin", b, "panel.so"}, {"a local plugin", a, "local.so"}, {"the sender", a, "sender.so"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<zotest::ProbeCall> got = controls(c.node, c.probe);
        // An event that came back from B would be delivered on A a second time, giving 24 calls
        // where 12 are expected.
        ASSERT_EQ(got.size(), kCount) << "Each control event should arrive once, as a control event.";
        for (unsigned i = 0; i < kCount; ++i)
            EXPECT_TRUE(got[i].payload == ProbePayload(60, i)) << "event " << i << " should arrive intact and in order.";
    }
    // The two stop lines close the balance: A exports 12 and imports just the go envelope, B
    // imports 12 and exports none.
    EXPECT_TRUE(Contains(a.Output(), "NATS bridge nodeA stopped; 0 disconnects, 12 exported, 0 dropped, 1 imported, "
                                     "0 refused, 0 malformed"))
        << a.Output();
    EXPECT_TRUE(Contains(b.Output(), "NATS bridge nodeB stopped; 0 disconnects, 0 exported, 0 dropped, 12 imported, "
                                     "0 refused, 0 malformed"))
        << "B should not export what it imported:\n" << b.Output();
}

// Starts A while it can't connect, for three different reasons, then puts the right server on the
// same port and expects A to connect without a restart.
TEST_F(BridgeEndToEnd, AFirstConnectionThatFailsIsTriedAgainUntilAServerStartedLaterTakesIt)
{
    if (FindProgram("openssl").empty())
        GTEST_SKIP() << "openssl is not installed, so no certificates can be made for the TLS case.";
    const zotest::TempDir certs;
    ASSERT_TRUE(MakeCertificates(certs.path()));
    // The server's certificate signed by the CA the bridges do not trust.
    ASSERT_TRUE(OpenSsl(certs.path(), {"x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "otherca.pem", "-CAkey",
                                       "otherca.key", "-CAcreateserial", "-extfile", "server.ext", "-out", "other.pem"}));
    const std::vector<std::string> token = {"--auth", kToken};
    // The server that A accepts in the TLS case: its certificate comes from the CA that the
    // bridges trust, and it asks for the same token.
    const std::vector<std::string> tls = {"--tls", "--tlscert", certs / "server.pem", "--tlskey", certs / "server.key",
                                          "--auth", kToken};
    struct Case {
        const char* what;
        std::vector<std::string> first;  // the server A finds at its start; empty: none
        std::string settings;            // A's and B's TLS lines
        std::string why;                 // what A says once
    } cases[] = {
        {"no server", {}, "", "No server available for connection"},
        {"a refused token", {"--auth", "An0ther-T0ken"}, "", "Authorization Violation"},
        {"an untrusted certificate",
         {"--tls", "--tlscert", certs / "other.pem", "--tlskey", certs / "server.key", "--auth", kToken},
         "ca_file = " + (certs / "ca.pem") + "\n",
         "SSL handshake error"},
    };
    const unsigned kCount = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The port is fixed before there is a server, since A's configuration has to name an
        // address where one will appear only later.
        const int port = FreePort();
        std::unique_ptr<NatsServer> server;
        if (!c.first.empty()) {
            server.reset(new NatsServer(port, c.first));
            ASSERT_TRUE(server->Ready()) << server->Output();
        }
        const std::string url = "nats://127.0.0.1:" + std::to_string(port);
        // The short waits between attempts, 20 ms growing to at most 200 ms, keep the test from
        // spending its time between tries.
        const auto config = [&](const std::string& node, const std::string& extra) {
            return "node = " + node + "\nurl = " + url + "\ncredentials = token\nreconnect_wait_ms = 20\n" +
                   "reconnect_max_ms = 200\n" + c.settings + extra;
        };
        Node a(config("nodeA", "export_mask1 = 0x123\nimport = " + std::string(kGoSubject) + "\n"),
               {{"sender.so", Sender(0xA1, kGoType, 1, kCount, 100)}});
        ASSERT_TRUE(a.Start()) << "The core should start while its bridge cannot connect.";
        // Waits for the opening of the message only, up to the reason that belongs to the case.
        ASSERT_TRUE(a.WaitFor("NATS bridge nodeA cannot connect to the server (" + c.why));
        ASSERT_TRUE(a.WaitFor(" failed connects")) << "A should go on trying.";

        // The server A should have had all along.
        if (server)
            server->Kill();
        // The old server has to be killed first: reset() builds the new object before it destroys
        // the old one, and both use the same port. An empty settings text marks the cases without
        // TLS.
        server.reset(new NatsServer(port, c.settings.empty() ? token : tls));
        ASSERT_TRUE(server->Ready()) << server->Output();
        ASSERT_TRUE(a.WaitFor("NATS bridge nodeA connected to " + url + " with 1 subscriptions"));
        // In the TLS case the connection itself is the proof. In the others B joins and the events
        // are followed all the way, which shows that A's import and export work on a connection
        // made late.
        if (c.settings.empty()) {
            // The test's own publisher speaks no TLS.
            Node b(config("nodeB", "import = zodvr.*.00000123\n"), {{"receiver.so", Receiver(0xB1)}});
            ASSERT_TRUE(b.Start());
            ASSERT_TRUE(b.WaitFor("NATS bridge nodeB connected to "));
            ASSERT_TRUE(PublishRaw(port, kGoSubject, GoEnvelope()));
            ASSERT_TRUE(zotest::WaitUntil([&] { return b.Received("receiver.so", kDataType).size() >= kCount; }))
                << "A's new connection should import and export as the first would have.";
            EXPECT_EQ(b.Stop(), 0) << b.Output();
        }
        EXPECT_EQ(a.Stop(), 0) << a.Output();
        // The bridge fails many times before the right server is there, but gives the reason only
        // for the first; later attempts are summed up in the count of failed connects.
        EXPECT_EQ(Count(a.Output(), " cannot connect "), 1u) << "Why should be told once:\n" << a.Output();
        EXPECT_EQ(Count(a.Output(), " connected to "), 1u) << a.Output();
        EXPECT_FALSE(Contains(a.Output(), kToken)) << a.Output();
    }
}

// A port of 127.0.0.1 whose connections the kernel takes but no one ever answers,
// as a server that hangs; closed with the object.
class SilentPort {
public:
    // Leaves the port number at 0, so that the kernel picks a free one, and asks for the number
    // afterwards. If one of the calls fails, m_port stays -1.
    SilentPort() : m_fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Listening is enough, accept() is never called: the kernel completes the handshake for
        // connections that wait in the queue. The queue of 64 leaves room for repeated attempts.
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(m_fd, 64) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~SilentPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd;
    int m_port = -1;
};

TEST_F(BridgeEndToEnd, TheServiceStopsPromptlyWhileItsServersDoNotAnswer)
{
    // Each server takes the client's connection and never answers, so a round over
    // them lasts the client's 2 s deadline for each. The bridge's first round runs
    // in its Open and the next begins as it ends: a stop right after the start that
    // waited for the round under way would take about a whole round. Half of one is
    // the bound, far beyond what a busy machine needs to stop the service.
    const SilentPort silent[6];
    // Six servers at 2 s each make a round of 12 s, so the stop has to be done within 6 s. The
    // bound follows the size of the array.
    const auto round = std::chrono::seconds(2) * (sizeof silent / sizeof silent[0]);
    std::string urls;
    for (const SilentPort& port : silent)
        urls += "url = " + port.Url() + "\n";
    Node a("node = nodeA\n" + urls + "export_mask1 = 0x123\n", {});
    ASSERT_TRUE(a.Start());
    // Taken after Start() has returned, so that only the stop is measured, and from a clock that
    // does not jump when the time of day is set.
    const auto stop = std::chrono::steady_clock::now();
    EXPECT_EQ(a.Stop(), 0) << a.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, round / 2)
        << "The service should stop without waiting for the servers:\n" << a.Output();
    EXPECT_TRUE(Contains(a.Output(), "NATS bridge nodeA stopped; 0 disconnects")) << a.Output();
}


// A server of the test's own that speaks just enough of the protocol to take one
// connection and what is published on it, and confirms none of it: it answers the
// client's pings until the first message comes, then no more, and drops the line
// once it has taken count messages. Later connections are refused.
class UnconfirmingServer {
public:
    // The socket is listening and m_port is set before the thread starts. The thread can therefore
    // read both without a lock, and a client may connect as soon as the object exists.
    explicit UnconfirmingServer(unsigned count) : m_count(count), m_fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(m_fd, 8) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The order matters: the flag ends the thread's waits, and only after the join is m_fd read,
    // as the thread closes it and sets it to -1 once it has taken a connection.
    ~UnconfirmingServer()
    {
        m_stop.store(true);
        m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    UnconfirmingServer(const UnconfirmingServer&) = delete;
    UnconfirmingServer& operator=(const UnconfirmingServer&) = delete;
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }
    unsigned Taken() const { return m_taken.load(); }

private:
    // True once fd has something to read; false when the test ends first.
    bool Readable(int fd)
    {
        // Polls in steps of 50 ms so that the stop flag is seen soon. A connection closed by the
        // client also counts as readable; the recv() that follows then returns 0 and ends the
        // loop.
        pollfd p = {fd, POLLIN, 0};
        while (!m_stop.load())
            if (poll(&p, 1, 50) > 0)
                return true;
        return false;
    }

    void Serve()
    {
        if (m_port < 0 || !Readable(m_fd))
            return;
        // Closing the listening socket right after the first connection is what has later ones
        // refused. Setting m_fd to -1 keeps the destructor from closing it again.
        const int c = accept(m_fd, nullptr, nullptr);
        close(m_fd);
        m_fd = -1;
        // In this protocol the server speaks first; the client waits for the INFO line before it
        // sends anything.
        const std::string info = "INFO {\"server_id\":\"TEST\",\"version\":\"2.9.10\",\"proto\":1,\"host\":\"127.0.0.1\","
                                 "\"port\":" + std::to_string(m_port) + ",\"max_payload\":1048576,\"auth_required\":true}\r\n";
        // A failed accept leaves c negative, and sent is then false, so the loop is skipped.
        // MSG_NOSIGNAL turns writing to a closed connection into an error where it would otherwise
        // end the test with SIGPIPE.
        bool sent = c >= 0 && send(c, info.data(), info.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(info.size());
        std::string in;
        char buffer[65536];
        while (sent && m_taken.load() < m_count && Readable(c)) {
            const ssize_t n = recv(c, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            in.append(buffer, static_cast<size_t>(n));
            // Takes complete lines from the front of the buffer. Bytes of an unfinished line stay
            // there until more arrive. Lines that are neither PUB nor PING, such as CONNECT, are
            // just removed.
            for (size_t eol; (eol = in.find("\r\n")) != std::string::npos;) {
                const std::string line = in.substr(0, eol);
                size_t used = eol + 2;
                if (line.compare(0, 4, "PUB ") == 0) {
                    // The last field of a PUB line is the payload size. For "PUB a 5", eol is 7
                    // and used starts at 9; adding 5 and the line end of 2 gives 16 bytes for the
                    // whole message.
                    used += std::stoul(line.substr(line.rfind(' ') + 1)) + 2;  // the payload and its line end
                    // The payload is not complete yet. Nothing has been erased, so the same PUB
                    // line is parsed again after the next read and the message is not counted
                    // twice.
                    if (in.size() < used)
                        break;
                    m_taken.fetch_add(1);
                } else if (line == "PING" && m_taken.load() == 0) {
                    // The client needs this answer to finish connecting. A PONG after a message
                    // would tell it that the server has dealt with all that was sent before the
                    // PING, and the bridge would count those events as exported.
                    sent = send(c, "PONG\r\n", 6, MSG_NOSIGNAL) == 6;
                }
                in.erase(0, used);
            }
        }
        if (c >= 0)
            close(c);  // the line breaks with everything taken unconfirmed
    }

    const unsigned m_count;
    // Belongs to the serving thread from the constructor's end until the join in the destructor.
    int m_fd;
    int m_port = -1;
    // This flag and the count below are shared between the serving thread and the test, hence
    // atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_taken{0};
    std::thread m_thread;
};

// A plain bridge counts an event exported only once the server confirmed it: what
// the server took without confirming when the line broke may be gone with it, and
// counts as lost.
TEST(BridgePlainLoss, WhatTheServerTookButNeverConfirmedCountsAsLostAtABreakNeverAsExported)
{
    const unsigned kCount = 50;
    const UnconfirmingServer server(kCount);
    // One batch, made by the bridge's first line.
    zotest::ProbeConfig onlog = Sender(0xA1, EventDispatchKey(EVENT_TYPE_LOG), 6, kCount, 100);
    // Limits the sender to one answer. Otherwise the "lost its connection" line would set off
    // another batch, which would be dropped, and the 0 dropped expected below would not hold.
    for (auto& setting : onlog)
        if (setting.first == "sendCalls")
            setting.second = "1";
    // The short waits make the bridge retry at once, but the listening socket is closed by then,
    // so the node stays without a server until it stops.
    Node a("node = nodeA\nurl = " + server.Url() +
               "\ncredentials = token\nreconnect_wait_ms = 20\nreconnect_max_ms = 200\nexport_mask1 = 0x123\n",
           {{"onlog.so", onlog}});
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(a.WaitFor("NATS bridge nodeA lost its connection to the server; reconnecting; "));
    EXPECT_EQ(a.Stop(), 0) << a.Output();
    // Shows that the events did reach the server, so what is counted as lost below is really the
    // unconfirmed part and not something that never left.
    EXPECT_EQ(server.Taken(), kCount) << "The server should have taken the whole batch:\n" << a.Output();
    // The line of the loss and the stop line count the same.
    const std::string output = a.Output();
    for (const char* head : {" lost its connection to the server; reconnecting; ", " stopped; "}) {
        const size_t at = output.find(std::string("NATS bridge nodeA") + head);
        ASSERT_NE(at, std::string::npos) << output;
        // Cuts out the one line, from its head to the line end, so that a number in another line
        // can't satisfy the checks.
        const std::string line = output.substr(at, output.find('\n', at) - at);
        // The line is checked in two parts because the number of failed connects between them
        // depends on timing. With the batch of 50, one part must show 0 exported and the other 50
        // lost.
        EXPECT_TRUE(Contains(line, "; 1 disconnects, 0 exported, 0 dropped, ")) << line;
        EXPECT_TRUE(Contains(line, " failed connects, " + std::to_string(kCount) + " lost")) << line;
    }
}
}  // namespace
