// One bridge between this core and the message server: the connection, the
// subscriptions that import, the queue and thread that export, and the counters
// the operator sees in its log lines.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "bridge_config.h"
#include "echo_filter.h"
#include "envelope.h"
#include "export_queue.h"
#include "zodvr/plugin.h"

namespace zobridge {

// Sends one log line to the plugins through the core (a log event from id) and to
// standard error.
void LogLine(PI_EventCallback callback, uint32_t id, const std::string& line);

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
    enum Note : unsigned { kConnected = 1, kDisconnected = 2, kReconnected = 4, kClosed = 8, kNoServer = 16 };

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
    void Import(const uint8_t* data, size_t size);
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
    // The publisher thread: exports, logs connection changes, and makes a new
    // connection, with backoff, while the client has given up on its own.
    void Publish(natsStatus first, std::string why);
    int64_t Backoff(int attempts) const;
    std::string ServerUrl() const;
    std::string Counters() const;

    const BridgeConfig m_cfg;
    const Credentials m_creds;
    const PI_EventCallback m_callback;
    const std::string m_subjectHead;  // "<prefix>.<node>."

    // Set up by Start, torn down by Stop once the publisher has ended; in between
    // only the publisher changes them (a new connection after the client gave up).
    natsOptions* m_options = nullptr;
    natsConnection* m_nc = nullptr;  // also read by Stop under m_linkLock
    std::vector<natsSubscription*> m_subs;
    std::thread m_publisher;
    std::mutex m_linkLock;  // guards m_nc against the publisher's change while Stop closes it
    int m_wake = -1;        // an eventfd: Stop makes it readable

    CEchoFilter m_echoes;  // imported control events; their echo is not exported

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
    alignas(64) std::atomic<uint64_t> m_refusedExports{0};  // dispatch: ring full
    std::atomic<uint64_t> m_lostAtBreak{0};                 // dispatch: while disconnected
    alignas(64) std::atomic<uint64_t> m_exported{0};        // publisher: handed to the client
    std::atomic<uint64_t> m_unpublished{0};                 // publisher: the client refused them
    alignas(64) std::atomic<uint64_t> m_imported{0};        // subscriptions: accepted by the core
    std::atomic<uint64_t> m_refused{0};         // subscriptions: refused by the core
    std::atomic<uint64_t> m_malformed{0};       // subscriptions: messages that were no envelope of ours
    std::atomic<uint64_t> m_missed{0};          // client: messages it dropped for an import that fell behind
    std::atomic<uint64_t> m_disconnects{0};     // client
    std::atomic<uint64_t> m_reconnects{0};      // client
    std::atomic<uint64_t> m_failedConnects{0};  // publisher, client: rounds over the servers that found none
};

}  // namespace zobridge
