// One bridge between this core and the message server: the connection, the
// subscriptions (or, durable, the consumer) that import, the queue and thread that
// export, and the counters the operator sees in its log lines.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nats/nats.h>

#include "bridge_config.h"
#include "echo_filter.h"
#include "envelope.h"
#include "export_queue.h"
#include "publish_window.h"
#include "redelivery_filter.h"
#include "zodvr/plugin.h"

namespace zobridge {

// Sends one log line to the plugins through the core (a log event from id) and to
// standard error.
void LogLine(PI_EventCallback callback, uint32_t id, const std::string& line);

// In durable mode the bridge sends itself a delivery mark of this type on route 7
// after imported events; the core delivers in order, so once the mark reaches the
// bridge's Write every event before it reached its receivers.
const uint32_t kDeliveryMarkType = 0x00800000;

// The route masks the bridge loads with: its export masks, and in durable mode with
// imports the delivery mark's key on route 7.
void BridgeRouteMasks(const BridgeConfig& cfg, uint32_t (&masks)[EVENT_ROUTE_COUNT]);

class CBridge {
public:
    CBridge(const BridgeConfig& cfg, const Credentials& creds, PI_EventCallback callback);
    ~CBridge();
    CBridge(const CBridge&) = delete;
    CBridge& operator=(const CBridge&) = delete;

    // Tries the servers once, subscribes and starts the publisher, which goes on
    // trying in the background; false with error when the client refuses the settings.
    bool Start(std::string& error);
    // Closes the connection, which ends imports and any wait of the client, then
    // waits for the publisher.
    void Stop();

    // From the dispatch thread; never waits. A routed event, unless this bridge
    // imported it.
    void ExportEvent(const _WriteParmsIn& in);
    // A broadcast: only its payload is known.
    void ExportBroadcast(const void* payload, uint32_t payloadSize);
    // A control event, its payload only, unless it is one this bridge imported.
    void ExportControl(const void* payload, uint32_t payloadSize);

    const BridgeConfig& config() const { return m_cfg; }
    void Log(const std::string& line) const { LogLine(m_callback, m_cfg.id, line); }
    // The bridge's counters for the service's counters segment: a table that lives
    // as long as the bridge; count is set to its length.
    const _PluginCounter* CounterTable(uint32_t* count) const;

private:
    typedef std::chrono::steady_clock Clock;
    // Durable exports sent and not yet acknowledged at most.
    static const size_t kMaxUnacked = 4096;
    enum Note : unsigned {
        kConnected = 1, kDisconnected = 2, kReconnected = 4, kClosed = 8, kNoServer = 16, kDrain = 32, kAcked = 64
    };
    // What became of an imported message.
    enum ImportResult { kTaken, kRefused, kPassed };
    // The durable stream as the publisher found it on the present connection.
    enum StreamState : unsigned { kStreamUnchecked, kStreamReady, kStreamRefused };

    static void OnConnected(natsConnection* nc, void* closure);
    static void OnDisconnected(natsConnection* nc, void* closure);
    static void OnReconnected(natsConnection* nc, void* closure);
    static void OnClosed(natsConnection* nc, void* closure);
    static void OnError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);
    static void OnMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
    static int64_t ReconnectDelay(natsConnection* nc, int attempts, void* closure);

    // Adds one to a counter that only the calling thread writes.
    static void Count(std::atomic<uint64_t>& c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    void Enqueue(const uint8_t* body, uint32_t sourceId, uint32_t requestId, uint32_t flags, uint32_t type,
                 EnvelopeKind kind, const void* payload, uint32_t payloadSize);
    // Hands an imported envelope to the core: kPassed for one that is not to be
    // delivered here (malformed, counted, or this node's own).
    ImportResult Import(const uint8_t* data, size_t size);
    // The settings of every connection: servers, name, credentials, TLS.
    natsStatus CreateOptions(natsOptions** options) const;
    // One round over the servers with m_options: on NATS_OK (connected) or
    // NATS_NOT_YET_CONNECTED (the client goes on trying) m_nc and m_subs hold the new
    // connection; on any other status nothing is kept and why tells the client's reason.
    natsStatus Connect(std::string& why);
    // The publisher's: lets the connection and its subscriptions go.
    void Disconnect();
    // Whether a server sends its greeting within the client's connect deadline, on a
    // socket of this bridge's own that Stop ends at once through m_wake: the client's
    // own round would make Stop wait for a server that takes connections but never
    // answers.
    bool AnyServerAnswers() const;
    // The publisher thread: exports, logs connection changes and, at most once per
    // counters interval, the counters when they changed, and makes a new connection,
    // with backoff, while the client has given up on its own. On kDrain it exports
    // what is left, for up to close_wait_ms, and ends.
    void Publish(natsStatus first, std::string why);
    // The publisher's exports in plain mode: published to the client, and counted as
    // exported once a round trip to the server showed it has them.
    void SendPlain(Clock::time_point now, bool drain);
    // Durable: lets the acknowledged exports go, sends the rest, and after a failure
    // sends again from the first one not acknowledged.
    void SendDurable(Clock::time_point now);
    // Durable, publisher: finds the stream and checks its settings, or creates it.
    StreamState CheckStream();
    // Durable, publisher: the next records read are the ones not let go yet.
    void GoBack();
    // The publisher, at its end: what it could not export is lost.
    void LoseTheRest();
    // Whether nothing waits to be exported or acknowledged any more.
    bool Drained();
    static void OnPubAck(jsCtx* js, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
    // The import thread of durable mode: fetches from the consumer, delivers, and
    // acknowledges once the delivery mark behind a batch came back.
    void ImportDurable();
    // Import thread, with m_importLock held: the consumer and the subscription that
    // pulls from it, on the present connection. Unsubscribe (also the publisher's,
    // with the connection) lets go of the messages that wait for their mark too.
    bool Subscribe();
    void Unsubscribe();
    // Import thread, with m_importLock held: the next messages of the subscription,
    // up to a batch; NATS_TIMEOUT when none came.
    natsStatus Fetch(std::vector<natsMsg*>& got);
    // Import thread, with m_importLock held: acknowledges the batches whose delivery
    // mark came back, and sends a mark again that the core refused.
    void Acknowledge();
    // Import thread: one fetched message; true when it waits for the next delivery
    // mark to be acknowledged, false when it was answered already.
    bool ImportDurable(natsMsg* msg);
    // Import thread: sends the delivery mark; false when the core refused it.
    bool SendMark(uint64_t mark);
    // Dispatch thread: a delivery mark came back.
    void Delivered(const _WriteParmsIn& in);
    // Waits up to the given time for a delivery mark or the stop.
    void WaitForMark(Clock::time_point until);
    // With m_linkLock held: m_missed anew, over every subscription this bridge made.
    // The client tells of a slow consumer once as it starts dropping; what it drops
    // after that shows when this is next called.
    void CountMissed();
    int64_t Backoff(int attempts) const;
    std::string ServerUrl() const;
    std::string Counters() const;

    const BridgeConfig m_cfg;
    const Credentials m_creds;
    const PI_EventCallback m_callback;
    const std::string m_subjectHead;  // "<prefix>.<node>."
    const std::string m_streamSubject;  // "<prefix>.*.*": every node's exports
    // Durable message ids are "<node>:<run>:<seq>": run is a random number drawn at
    // each start, seq counts this start's exports from 1, so an id is never reused.
    const std::string m_idHead;  // "<node>:<run>:"

    // Set up by Start, torn down by Stop once the publisher has ended; in between
    // only the publisher changes them (a new connection after the client gave up).
    natsOptions* m_options = nullptr;
    natsConnection* m_nc = nullptr;  // also read by Stop under m_linkLock
    std::vector<natsSubscription*> m_subs;  // changed under m_linkLock, which the error callback takes
    // Under m_linkLock: what each of m_subs had dropped when last asked (a closed one
    // answers no more), and what the subscriptions of earlier connections dropped.
    std::vector<uint64_t> m_subsMissed;
    uint64_t m_missedBefore = 0;
    std::thread m_publisher;
    std::mutex m_linkLock;  // guards m_nc and m_subs against the publisher's change while others use them
    int m_wake = -1;        // an eventfd: Stop makes it readable

    CEchoFilter m_echoes;  // imported control events; their echo is not exported

    // Durable exports, the publisher's but for the window the client's thread answers
    // into: m_js goes with m_nc; records are numbered in the order they are read.
    jsCtx* m_js = nullptr;
    CPublishWindow m_window;
    std::atomic<unsigned> m_stream{kStreamUnchecked};  // read by the dispatch and import threads
    Clock::time_point m_streamCheckAt;   // when to look for the stream again
    std::string m_streamTold;            // why the last failed check said it could not check, or empty
    bool m_goBack = false;               // a failure: send again from the first not acknowledged
    Clock::time_point m_goBackAt;
    Clock::time_point m_progressAt;      // the last acknowledgement, or the last time nothing was awaited
    std::atomic<bool> m_linkBroke{false};  // set by the client's thread at a break, taken by the publisher
    // Set by the publisher while a full window holds it up, taken by the client's
    // thread that acknowledges the window's first entry, which wakes it (kAcked).
    std::atomic<bool> m_roomWanted{false};
    uint64_t m_readSeq = 1;              // the sequence number of the next record read
    uint64_t m_releasedSeq = 0;          // the last record let go
    uint64_t m_sentSeq = 0;              // the highest sequence number sent
    uint64_t m_unconfirmed = 0;          // plain: published since the last round trip
    Clock::time_point m_confirmAt;       // plain: when the next round trip is due
    std::promise<void> m_drained;        // set when the publisher ends

    // Durable imports: the import thread's, but for the subscription, its context
    // and the messages fetched from it, which the publisher lets go with the
    // connection under m_importLock.
    std::thread m_importer;
    std::mutex m_importLock;  // guards m_importJs, m_importNc, m_importSub and m_waiting
    jsCtx* m_importJs = nullptr;
    natsConnection* m_importNc = nullptr;  // m_importJs's connection, which it holds
    natsSubscription* m_importSub = nullptr;
    // Batches handed to the core, each with the delivery mark sent behind it (0 until
    // the core took one): acknowledged once that mark came back.
    std::vector<std::pair<uint64_t, std::vector<natsMsg*>>> m_waiting;
    uint64_t m_marks = 0;  // the last delivery mark sent
    bool m_consumerTold = false;  // the consumer has been logged since the last failure
    bool m_subscribedBefore = false;  // this run subscribed to the consumer before
    uint64_t m_resumeAt = 0;  // the stream sequence after the consumer's last known acknowledged one, or 0
    CRedeliveryFilter m_seen;
    std::map<std::pair<std::string, uint64_t>, Clock::time_point> m_gaps;  // origin and run: since when one waits
    bool m_blocked = false;    // an import was refused: the later ones wait for it
    uint64_t m_blockedAt = 0;  // its stream sequence
    uint64_t m_redeliveredUpTo = 0;  // events an earlier run of this core was handed, by stream sequence
    std::mutex m_markLock;  // guards the wake-up of the import thread by a delivery mark
    std::condition_variable m_markCame;
    std::atomic<uint64_t> m_markBack{0};  // the highest delivery mark the dispatch thread saw

    CExportQueue m_queue;
    // Read by the dispatch thread at every event and written seldom, so on a line of
    // their own: a counter beside them would pull it away at every publish.
    alignas(64) std::atomic<bool> m_connected{false};  // exports are dropped at once while false
    std::atomic<bool> m_stopping{false};   // the client's late callbacks do nothing
    std::atomic<bool> m_linkUp{false};     // m_nc has been connected; reset for each new one

    // Counters: log lines and the service's counters segment read them
    // (bridge/counters.cpp). The dispatch thread's and the publisher's
    // have one writer each, which adds without a locked instruction, on a line of
    // its own; the client's threads share the rest.
    alignas(64) std::atomic<uint64_t> m_refusedExports{0};  // dispatch: ring full, or a refused stream
    std::atomic<uint64_t> m_lostAtBreak{0};                 // dispatch: plain mode, while disconnected
    alignas(64) std::atomic<uint64_t> m_exported{0};  // publisher: the server has them (acknowledged, or flushed)
    std::atomic<uint64_t> m_unpublished{0};                 // publisher: the client refused them
    alignas(64) std::atomic<uint64_t> m_imported{0};        // subscriptions: accepted by the core
    std::atomic<uint64_t> m_refused{0};         // subscriptions: refused by the core
    std::atomic<uint64_t> m_malformed{0};       // subscriptions: messages that were no envelope of ours
    std::atomic<uint64_t> m_missed{0};          // CountMissed: dropped by the client for a slow import
    std::atomic<uint64_t> m_disconnects{0};     // client
    std::atomic<uint64_t> m_reconnects{0};      // client
    std::atomic<uint64_t> m_failedConnects{0};  // publisher, client: rounds over the servers that found none
    std::atomic<uint64_t> m_lost{0};         // publisher: not confirmed at a break, or left at the stop
    std::atomic<uint64_t> m_redelivered{0};  // import thread: taken again after an earlier run took them
    std::atomic<uint64_t> m_repeats{0};      // import thread: delivered again within this run, dropped
};

}  // namespace zobridge
