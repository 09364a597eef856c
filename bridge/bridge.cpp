// The bridge's connection to the message server: exports from the dispatch thread
// through the bounded queue to the publisher thread, imports from the client's
// subscription threads into the core, connection changes logged once each.
#include "bridge.h"

#include <stdio.h>
#include <string.h>

namespace zobridge {
namespace {

// What one import subscription may hold in bytes beside its message bound.
const int kImportPendingBytes = 64 << 20;

}  // namespace

void LogLine(PI_EventCallback callback, uint32_t id, const std::string& line)
{
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
    if (!callback)
        return;
    _EventParmsIn ev;
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = 1;
    ev.payloadSize = static_cast<uint32_t>(line.size());
    ev.payload = const_cast<char*>(line.data());
    ev.sourceId = id;
    ev.flags = EVENT_ROUTE_6;
    ev.type = EVENT_TYPE_LOG;
    _EventParmsOut out = {sizeof out, 1, 0};
    callback(&ev, &out);
}

CBridge::CBridge(const BridgeConfig& cfg, const Credentials& creds, PI_EventCallback callback)
    : m_cfg(cfg), m_creds(creds), m_callback(callback), m_subjectHead(cfg.prefix + "." + cfg.node + "."),
      m_queue(cfg.queueBytes)
{
}

CBridge::~CBridge()
{
    Stop();
}

natsStatus CBridge::CreateOptions(natsOptions** options) const
{
    std::vector<const char*> urls;
    for (const std::string& url : m_cfg.urls)
        urls.push_back(url.c_str());
    natsStatus s = natsOptions_Create(options);
    if (s == NATS_OK)
        s = natsOptions_SetServers(*options, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK)
        s = natsOptions_SetName(*options, m_cfg.node.c_str());
    if (s == NATS_OK && !m_creds.token.empty())
        s = natsOptions_SetToken(*options, m_creds.token.c_str());
    if (s == NATS_OK && !m_creds.user.empty())
        s = natsOptions_SetUserInfo(*options, m_creds.user.c_str(), m_creds.password.c_str());
    if (s == NATS_OK && (m_cfg.tls || !m_cfg.caFile.empty()))
        s = natsOptions_SetSecure(*options, true);
    if (s == NATS_OK && !m_cfg.caFile.empty())
        s = natsOptions_LoadCATrustedCertificates(*options, m_cfg.caFile.c_str());
    return s;
}

bool CBridge::Start(std::string& error)
{
    natsStatus s = CreateOptions(&m_options);
    // Its own messages never come back to this connection; the origin check on
    // import is the second guard against a loop.
    if (s == NATS_OK)
        s = natsOptions_SetNoEcho(m_options, true);
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(m_options, -1);
    if (s == NATS_OK)
        s = natsOptions_SetCustomReconnectDelay(m_options, ReconnectDelay, this);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectBufSize(m_options, static_cast<int>(m_cfg.queueBytes));
    if (s == NATS_OK)
        s = natsOptions_SetMaxPendingMsgs(m_options, static_cast<int>(m_cfg.importPendingMsgs));
    if (s == NATS_OK)
        s = natsOptions_SetRetryOnFailedConnect(m_options, true, OnConnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetDisconnectedCB(m_options, OnDisconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(m_options, OnReconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetErrorHandler(m_options, OnError, this);
    if (s != NATS_OK) {
        error = std::string("the client refused the settings (") + natsStatus_GetText(s) + ")";
        return false;
    }
    // With a connected callback the first attempt that fails goes on in the
    // background, so Open never waits for the server.
    s = natsConnection_Connect(&m_nc, m_options);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
        error = std::string("cannot connect (") + natsStatus_GetText(s) + ")";
        return false;
    }
    for (const std::string& subject : m_cfg.imports) {
        natsSubscription* sub = nullptr;
        natsStatus ss = natsConnection_Subscribe(&sub, m_nc, subject.c_str(), OnMessage, this);
        if (ss == NATS_OK)
            ss = natsSubscription_SetPendingLimits(sub, static_cast<int>(m_cfg.importPendingMsgs), kImportPendingBytes);
        if (ss != NATS_OK) {
            natsSubscription_Destroy(sub);
            error = "cannot subscribe to \"" + subject + "\" (" + natsStatus_GetText(ss) + ")";
            return false;
        }
        m_subs.push_back(sub);
    }
    m_publisher = std::thread(&CBridge::Publish, this, s != NATS_OK);
    if (s == NATS_OK) {
        m_connected.store(true);
        m_queue.Note(kConnected);
    }
    return true;
}

void CBridge::Stop()
{
    if (m_stopping.exchange(true))
        return;
    for (natsSubscription* sub : m_subs) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
    }
    m_subs.clear();
    m_queue.Stop();
    if (m_publisher.joinable())
        m_publisher.join();
    if (m_nc) {
        natsConnection_Close(m_nc);
        Log("NATS bridge " + m_cfg.node + " stopped; " + Counters());
        natsConnection_Destroy(m_nc);
        m_nc = nullptr;
    }
    natsOptions_Destroy(m_options);
    m_options = nullptr;
}

void CBridge::ExportEvent(const _WriteParmsIn& in)
{
    if (in.sourceId == m_cfg.id)
        return;  // imported here: exporting it again would loop
    Enqueue(in.body, in.sourceId, in.requestId, in.flags, in.type, kRoutedEvent, in.payload, in.payloadSize);
}

void CBridge::ExportBroadcast(const void* payload, uint32_t payloadSize)
{
    const bool xml = payloadSize >= 5 && memcmp(payload, "<?xml", 5) == 0;
    Enqueue(nullptr, 0, 0, EVENT_BROADCAST, xml ? EVENT_TYPE_XML : 0, kBroadcast, payload, payloadSize);
}

void CBridge::Enqueue(const uint8_t* body, uint32_t sourceId, uint32_t requestId, uint32_t flags, uint32_t type,
                      EnvelopeKind kind, const void* payload, uint32_t payloadSize)
{
    if (!m_connected.load(std::memory_order_relaxed)) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Envelope e;
    e.kind = kind;
    e.sourceId = sourceId;
    e.requestId = requestId;
    e.flags = flags;
    e.type = type;
    e.body = body;
    e.node = m_cfg.node.data();
    e.nodeLength = m_cfg.node.size();
    e.payload = static_cast<const uint8_t*>(payload);
    e.payloadSize = payload ? payloadSize : 0;
    uint8_t* out = m_queue.Reserve(EnvelopeSize(e.nodeLength, e.payloadSize));
    if (!out) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    EncodeEnvelope(e, out);
    m_queue.Commit(type);
}

void CBridge::TellWhyNotConnected()
{
    // The connection retrying in the background keeps no reason the operator can
    // read, so a connection of the same settings that does not retry asks once.
    natsOptions* options = nullptr;
    natsConnection* nc = nullptr;
    natsStatus s = CreateOptions(&options);
    if (s == NATS_OK)
        s = natsOptions_SetAllowReconnect(options, false);
    if (s == NATS_OK)
        s = natsConnection_Connect(&nc, options);
    if (s != NATS_OK && !m_connected.load()) {
        // The client's reason names the server's refusal or the failed certificate
        // check, never what this side offered.
        std::string why = nats_GetLastError(nullptr) ? nats_GetLastError(nullptr) : "";
        if (!why.empty() && why[0] == '(' && why.find("): ") != std::string::npos)
            why.erase(0, why.find("): ") + 3);  // the client's source line
        Log("NATS bridge " + m_cfg.node + " cannot connect to the server (" +
            (why.empty() ? natsStatus_GetText(s) : why) + ")");
    }
    natsConnection_Destroy(nc);
    natsOptions_Destroy(options);
}

void CBridge::Publish(bool connecting)
{
    static const char kHex[] = "0123456789ABCDEF";
    if (connecting)
        TellWhyNotConnected();
    std::string subject = m_subjectHead + "00000000";
    char* typeText = &subject[m_subjectHead.size()];
    unsigned notes = 0;
    while (m_queue.Wait(notes)) {
        uint32_t type;
        const uint8_t* data;
        size_t size;
        // A bounded run, so that a steady stream does not hold back a connection change.
        for (int n = 0; n < 4096 && m_queue.Front(type, data, size); ++n) {
            for (int d = 0; d < 8; ++d)
                typeText[d] = kHex[(type >> (28 - 4 * d)) & 15];
            if (natsConnection_Publish(m_nc, subject.c_str(), data, static_cast<int>(size)) == NATS_OK)
                m_exported.fetch_add(1, std::memory_order_relaxed);
            else
                m_dropped.fetch_add(1, std::memory_order_relaxed);
            m_queue.Pop();
        }
        if (notes & kDisconnected)
            Log("NATS bridge " + m_cfg.node + " lost its connection to the server; reconnecting; " + Counters());
        if (notes & (kConnected | kReconnected)) {
            // Once the server answers, it holds the subscriptions, so events from other
            // nodes reach this core from the moment the line is out.
            const natsStatus s = natsConnection_FlushTimeout(m_nc, 5000);
            const std::string how = notes & kReconnected ? " reconnected to " : " connected to ";
            Log("NATS bridge " + m_cfg.node + how + ServerUrl() + " with " + std::to_string(m_subs.size()) +
                " subscriptions" + (s == NATS_OK ? "" : " (not confirmed yet)") + "; " + Counters());
        }
        notes = 0;
    }
}

void CBridge::Import(const uint8_t* data, size_t size)
{
    Envelope e;
    const char* why = nullptr;
    if (!DecodeEnvelope(data, size, e, &why) || e.flags == EVENT_RELEASE) {
        // A bare release word would ask this core to free a buffer.
        m_malformed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (e.nodeLength == m_cfg.node.size() && memcmp(e.node, m_cfg.node.data(), e.nodeLength) == 0)
        return;  // this node's own event, come back through a wildcard of another connection
    _EventParmsIn ev;
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = 1;
    ev.payloadSize = e.payloadSize;
    ev.payload = const_cast<uint8_t*>(e.payload);
    ev.sourceId = m_cfg.id;
    // A request id names a read request of the origin core; the core refuses one
    // from a thread that is not its reader, so it stays in the envelope only.
    ev.requestId = 0;
    ev.flags = e.flags;
    ev.type = e.type;
    memcpy(ev.body, e.body, EVENT_BODY_SIZE);
    _EventParmsOut out = {sizeof out, 1, 0};
    m_callback(&ev, &out);
    (out.result == EVENT_RESULT_OK ? m_imported : m_refused).fetch_add(1, std::memory_order_relaxed);
}

void CBridge::OnConnected(natsConnection*, void* closure)
{
    CBridge* self = static_cast<CBridge*>(closure);
    if (self->m_stopping.load())
        return;
    self->m_connected.store(true);
    self->m_queue.Note(kConnected);
}

void CBridge::OnDisconnected(natsConnection*, void* closure)
{
    CBridge* self = static_cast<CBridge*>(closure);
    if (self->m_stopping.load())
        return;
    self->m_connected.store(false);
    self->m_disconnects.fetch_add(1, std::memory_order_relaxed);
    self->m_queue.Note(kDisconnected);
}

void CBridge::OnReconnected(natsConnection*, void* closure)
{
    CBridge* self = static_cast<CBridge*>(closure);
    if (self->m_stopping.load())
        return;
    self->m_connected.store(true);
    self->m_queue.Note(kReconnected);
}

void CBridge::OnError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure)
{
    CBridge* self = static_cast<CBridge*>(closure);
    if (err != NATS_SLOW_CONSUMER || !sub)
        return;
    int64_t dropped = 0;
    if (natsSubscription_GetDropped(sub, &dropped) == NATS_OK)
        self->m_missed.store(static_cast<uint64_t>(dropped), std::memory_order_relaxed);
}

void CBridge::OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
    static_cast<CBridge*>(closure)->Import(reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)),
                                           static_cast<size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
}

int64_t CBridge::ReconnectDelay(natsConnection*, int attempts, void* closure)
{
    const CBridge* self = static_cast<const CBridge*>(closure);
    int64_t delay = self->m_cfg.reconnectWaitMs;
    for (int i = 1; i < attempts && delay < self->m_cfg.reconnectMaxMs; ++i)
        delay *= 2;
    return delay < self->m_cfg.reconnectMaxMs ? delay : self->m_cfg.reconnectMaxMs;
}

std::string CBridge::ServerUrl() const
{
    char url[256] = "";
    // Configured urls carry no credentials, so the one in use may be shown.
    if (natsConnection_GetConnectedUrl(m_nc, url, sizeof url) != NATS_OK || !url[0])
        return "the server";
    return url;
}

std::string CBridge::Counters() const
{
    const auto n = [](const std::atomic<uint64_t>& c) { return std::to_string(c.load(std::memory_order_relaxed)); };
    return n(m_disconnects) + " disconnects, " + n(m_exported) + " exported, " + n(m_dropped) + " dropped, " +
           n(m_imported) + " imported, " + n(m_refused) + " refused, " + n(m_malformed) + " malformed, " +
           n(m_missed) + " missed";
}

}  // namespace zobridge
