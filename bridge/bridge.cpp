// The bridge's connection to the message server: exports from the dispatch thread
// through the bounded queue to the publisher thread, imports from the client's
// subscription threads into the core, connection changes logged once each.
#include "bridge.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace zobridge {
namespace {

// What one import subscription may hold in bytes beside its message bound.
const int kImportPendingBytes = 64 << 20;

// The client's deadline for a server's greeting, its default.
const int kConnectDeadlineMs = 2000;

// The client's socket buffers, each way: a flood's messages go out and come in with
// a system call per this many bytes instead of per 32 KiB, the client's default.
const int kIOBufBytes = 256 << 10;

// How long the publisher waits for the server's answer to an export_flush.
const int64_t kFlushWaitMs = 100;

// In plain mode the publisher asks the server for a round trip at most this often
// while exports wait for one: what was published before it has reached the server.
// The round trip holds up the publisher only, never the dispatch thread; a stream
// that floods the ring is confirmed once a run.
const std::chrono::milliseconds kConfirmEvery{1};

// A number drawn anew at each start, for the durable message ids.
uint64_t RunNumber()
{
    uint64_t n = 0;
    if (getrandom(&n, sizeof n, 0) != sizeof n) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        n = (static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec)) ^
            (static_cast<uint64_t>(getpid()) << 40);
    }
    return n;
}

std::string Hex64(uint64_t v)
{
    char text[20];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Waits until fd is ready for events, or wake is readable, or the deadline; true
// when fd is ready.
bool Ready(int fd, short events, int wake, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 && !fds[1].revents && (fds[0].revents & (events | POLLERR | POLLHUP));
    }
}

// Whether the server at url (nats://host:port or tls://host:port) sends a byte
// within the deadline: a server sends its greeting first, in plain text.
bool Answers(const std::string& url, int wake)
{
    std::string hostPort = url.substr(url.find("://") + 3);
    std::string host = hostPort, port = "4222";
    const size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos && hostPort.find(']', colon) == std::string::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
    }
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectDeadlineMs);
    bool answered = false;
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int err = 0;
        socklen_t len = sizeof err;
        const bool linked = connect(fd, found->ai_addr, found->ai_addrlen) == 0 ||
                            (errno == EINPROGRESS && Ready(fd, POLLOUT, wake, deadline) &&
                             getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
        char byte;
        answered = linked && Ready(fd, POLLIN, wake, deadline) && recv(fd, &byte, 1, 0) == 1;
        close(fd);
    }
    freeaddrinfo(found);
    return answered;
}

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

void BridgeRouteMasks(const BridgeConfig& cfg, uint32_t (&masks)[EVENT_ROUTE_COUNT])
{
    memcpy(masks, cfg.exportMasks, sizeof cfg.exportMasks);
    if (cfg.durable && !cfg.imports.empty())
        masks[7] |= EventDispatchKey(kDeliveryMarkType);
}

CBridge::CBridge(const BridgeConfig& cfg, const Credentials& creds, PI_EventCallback callback)
    : m_cfg(cfg), m_creds(creds), m_callback(callback), m_subjectHead(cfg.prefix + "." + cfg.node + "."),
      m_streamSubject(cfg.prefix + ".*.*"), m_idHead(cfg.node + ":" + Hex64(RunNumber()) + ":"),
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
        s = natsOptions_SetMaxReconnect(m_options, m_cfg.durable ? 0 : -1);
    if (s == NATS_OK)
        s = natsOptions_SetCustomReconnectDelay(m_options, ReconnectDelay, this);
    // In durable mode a broken line ends the connection, and the publisher makes a
    // new one: what the client still held for the old one is dropped with it instead
    // of being sent ahead of what the bridge sends again, so the stream keeps each
    // origin's order. Durable exports wait in the ring meanwhile.
    if (s == NATS_OK)
        s = natsOptions_SetReconnectBufSize(m_options, static_cast<int>(m_cfg.queueBytes));
    if (s == NATS_OK)
        s = natsOptions_SetMaxPendingMsgs(m_options, static_cast<int>(m_cfg.importPendingMsgs));
    if (s == NATS_OK)
        s = natsOptions_SetIOBufSize(m_options, kIOBufBytes);
    // With a connected callback a first round that finds no server goes on in the
    // client's background, so Open waits for one round only.
    if (s == NATS_OK)
        s = natsOptions_SetRetryOnFailedConnect(m_options, true, OnConnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetDisconnectedCB(m_options, OnDisconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(m_options, OnReconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetClosedCB(m_options, OnClosed, this);
    if (s == NATS_OK)
        s = natsOptions_SetErrorHandler(m_options, OnError, this);
    if (s != NATS_OK) {
        error = std::string("the client refused the settings (") + natsStatus_GetText(s) + ")";
        return false;
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        error = std::string("cannot make an eventfd (") + strerror(errno) + ")";
        return false;
    }
    std::string why;
    s = Connect(why);
    m_publisher = std::thread(&CBridge::Publish, this, s, why);
    if (m_cfg.durable && !m_cfg.imports.empty())
        m_importer = std::thread(static_cast<void (CBridge::*)()>(&CBridge::ImportDurable), this);
    return true;
}

natsStatus CBridge::Connect(std::string& why)
{
    m_linkUp.store(false);
    natsConnection* nc = nullptr;
    std::vector<natsSubscription*> subs;
    natsStatus s = natsConnection_Connect(&nc, m_options);
    // Durable imports come from the consumer, which the import thread subscribes to.
    for (size_t i = 0; i < m_cfg.imports.size() && !m_cfg.durable && (s == NATS_OK || s == NATS_NOT_YET_CONNECTED);
         ++i) {
        natsSubscription* sub = nullptr;
        natsStatus ss = natsConnection_Subscribe(&sub, nc, m_cfg.imports[i].c_str(), OnMessage, this);
        if (ss == NATS_OK)
            ss = natsSubscription_SetPendingLimits(sub, static_cast<int>(m_cfg.importPendingMsgs), kImportPendingBytes);
        if (ss == NATS_OK) {
            subs.push_back(sub);
            continue;
        }
        natsSubscription_Destroy(sub);
        if (ss == NATS_CONNECTION_CLOSED || (ss == NATS_INVALID_SUBSCRIPTION && natsConnection_IsClosed(nc)))
            break;  // the client gave up already; its closed callback tells the publisher
        s = ss;
    }
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
        // The client's reason names the server's refusal or the failed certificate
        // check, never what this side offered.
        // The connection's own error first: a subscription made while the server
        // refuses the connection leaves its own failure as this thread's last one.
        const char* refusal = nullptr;
        if (nc && natsConnection_GetLastError(nc, &refusal) != NATS_OK && refusal && *refusal)
            why = refusal;
        else
            why = nats_GetLastError(nullptr) ? nats_GetLastError(nullptr) : "";
        if (!why.empty() && why[0] == '(' && why.find("): ") != std::string::npos)
            why.erase(0, why.find("): ") + 3);  // the client's source line
        if (why.empty())
            why = natsStatus_GetText(s);
        for (natsSubscription* sub : subs)
            natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc);
        return s;
    }
    if (s == NATS_OK) {
        m_linkUp.store(true);
        m_connected.store(true);
    }
    if (m_cfg.durable) {
        jsOptions o;
        jsOptions_Init(&o);
        o.Wait = 2000;
        o.PublishAsync.AckHandler = OnPubAck;
        o.PublishAsync.AckHandlerClosure = this;
        // The window bounds what is in flight; attempts sent again may stay pending
        // beside it until they time out.
        o.PublishAsync.MaxPending = 4 * kMaxUnacked;
        o.PublishAsync.StallWait = 50;
        if (natsConnection_JetStream(&m_js, nc, &o) != NATS_OK)
            m_js = nullptr;
        m_stream.store(kStreamUnchecked);
    }
    std::lock_guard<std::mutex> hold(m_linkLock);
    m_nc = nc;
    m_subs = subs;
    m_subsMissed.assign(subs.size(), 0);
    if (m_stopping.load())
        natsConnection_Close(m_nc);  // Stop came while this round ran
    return s;
}

void CBridge::Disconnect()
{
    // Out of reach first: the import thread, once it has the lock again, must not
    // subscribe through the connection that goes now.
    natsConnection* nc;
    {
        std::lock_guard<std::mutex> hold(m_linkLock);
        nc = m_nc;
        m_nc = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(m_importLock);
        Unsubscribe();
    }
    jsCtx_Destroy(m_js);
    m_js = nullptr;
    std::vector<natsSubscription*> subs;
    {
        std::lock_guard<std::mutex> hold(m_linkLock);
        CountMissed();
        for (const uint64_t missed : m_subsMissed)
            m_missedBefore += missed;
        m_subsMissed.clear();
        subs.swap(m_subs);
    }
    for (natsSubscription* sub : subs)
        natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
}

void CBridge::Stop()
{
    if (m_stopping.exchange(true))
        return;
    if (m_wake >= 0) {
        // Ends a round of the publisher's own over servers that do not answer.
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
    }
    if (m_publisher.joinable()) {
        // What the ring holds goes out first, and what the server has not answered
        // yet gets close_wait_ms; the publisher keeps to it, and a connection that
        // holds it up longer is closed all the same.
        m_queue.Note(kDrain);
        (void)m_drained.get_future().wait_for(std::chrono::milliseconds(m_cfg.closeWaitMs + 1000));
    }
    if (m_importer.joinable()) {
        {
            std::lock_guard<std::mutex> hold(m_markLock);
            m_markCame.notify_all();
        }
        m_importer.join();
    }
    {
        // Closing ends the client's own retries and a flush the publisher may still
        // wait for, so that nothing here waits longer on an unreachable server.
        std::lock_guard<std::mutex> hold(m_linkLock);
        CountMissed();  // for the stop line: closed subscriptions answer no more
        if (m_nc) {
            // The import thread's acknowledgements may still lie in the client's buffer.
            if (m_cfg.durable)
                (void)natsConnection_FlushTimeout(m_nc, 500);
            natsConnection_Close(m_nc);
        }
    }
    m_queue.Stop();
    if (m_publisher.joinable()) {
        m_publisher.join();
        Log("NATS bridge " + m_cfg.node + " stopped; " + Counters());
    }
    if (m_nc)
        Disconnect();
    natsOptions_Destroy(m_options);
    m_options = nullptr;
    if (m_wake >= 0)
        close(m_wake);
    m_wake = -1;
}

bool CBridge::AnyServerAnswers() const
{
    for (const std::string& url : m_cfg.urls)
        if (Answers(url, m_wake))
            return true;
    return false;
}

void CBridge::ExportEvent(const _WriteParmsIn& in)
{
    if (in.sourceId == m_cfg.id) {
        if (in.type == kDeliveryMarkType && m_cfg.durable)
            Delivered(in);
        return;  // imported here: exporting it again would loop
    }
    Enqueue(in.body, in.sourceId, in.requestId, in.flags, in.type, kRoutedEvent, in.payload, in.payloadSize);
}

void CBridge::ExportBroadcast(const void* payload, uint32_t payloadSize)
{
    const bool xml = payloadSize >= 5 && memcmp(payload, "<?xml", 5) == 0;
    Enqueue(nullptr, 0, 0, EVENT_BROADCAST, xml ? EVENT_TYPE_XML : 0, kBroadcast, payload, payloadSize);
}

void CBridge::ExportControl(const void* payload, uint32_t payloadSize)
{
    if (m_echoes.Take(payload, payloadSize))
        return;  // imported here: exporting it again would loop
    Enqueue(nullptr, 0, 0, EVENT_CONTROL, 0, kControl, payload, payloadSize);
}

void CBridge::Enqueue(const uint8_t* body, uint32_t sourceId, uint32_t requestId, uint32_t flags, uint32_t type,
                      EnvelopeKind kind, const void* payload, uint32_t payloadSize)
{
    // Durable exports wait in the ring for the server; a stream with other settings
    // takes none. Plain ones are lost while disconnected.
    if (m_cfg.durable ? m_stream.load(std::memory_order_relaxed) == kStreamRefused
                      : !m_connected.load(std::memory_order_relaxed)) {
        Count(m_cfg.durable ? m_refusedExports : m_lostAtBreak);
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
        Count(m_refusedExports);
        return;
    }
    EncodeEnvelope(e, out);
    m_queue.Commit(type);
}

int64_t CBridge::Backoff(int attempts) const
{
    int64_t delay = m_cfg.reconnectWaitMs;
    for (int i = 1; i < attempts && delay < m_cfg.reconnectMaxMs; ++i)
        delay *= 2;
    return delay < m_cfg.reconnectMaxMs ? delay : m_cfg.reconnectMaxMs;
}

void CBridge::Publish(natsStatus first, std::string why)
{
    unsigned notes = first == NATS_OK ? static_cast<unsigned>(kConnected) : 0u;
    // While the client has given up (a refused password or certificate, or no
    // connection at all) this thread tries anew, each round alone so that the
    // refusal is known, after a delay that grows as the client's would.
    Clock::time_point retryAt = Clock::time_point::max();
    int rounds = 0;     // failed rounds of this thread since the last connection
    bool told = false;  // why the bridge is not connected has been logged
    const auto failed = [&](const std::string& reason) {
        m_failedConnects.fetch_add(1, std::memory_order_relaxed);
        if (!told)
            Log("NATS bridge " + m_cfg.node + " cannot connect to the server (" + reason + "); retrying; " + Counters());
        told = true;
        retryAt = Clock::now() + std::chrono::milliseconds(Backoff(++rounds));
    };
    if (first == NATS_NOT_YET_CONNECTED)
        m_failedConnects.fetch_add(1, std::memory_order_relaxed);
    else if (first != NATS_OK)
        failed(why);
    const std::chrono::seconds countersEvery(m_cfg.countersIntervalS);
    Clock::time_point countersAt = Clock::now() + countersEvery;
    std::string countersShown = Counters();
    bool drain = false;
    Clock::time_point drainUntil = Clock::time_point::max();
    bool records = true;  // whether a record not yet read should wake this thread
    bool linked = false;  // a connection stood before
    for (;;) {
        if ((notes & kDrain) && !drain) {
            drain = true;
            drainUntil = Clock::now() + std::chrono::milliseconds(m_cfg.closeWaitMs);
        }
        Clock::time_point now = Clock::now();
        if (m_cfg.durable)
            SendDurable(now);
        else
            SendPlain(now, drain);
        if (notes & (kDisconnected | kClosed)) {
            // What the server did not confirm may have gone with the line.
            m_lost.store(m_lost.load(std::memory_order_relaxed) + m_unconfirmed, std::memory_order_relaxed);
            m_unconfirmed = 0;
        }
        if (notes & kDisconnected)
            Log("NATS bridge " + m_cfg.node + " lost its connection to the server; reconnecting; " + Counters());
        if ((notes & kClosed) && m_nc && natsConnection_IsClosed(m_nc)) {
            // The client gave up, for good: its last round found no server or was
            // refused, or (durable) the line broke. One round of this thread's own
            // tells why.
            if (!m_cfg.durable || !m_linkUp.load())
                m_failedConnects.fetch_add(1, std::memory_order_relaxed);
            Disconnect();
            natsOptions_SetRetryOnFailedConnect(m_options, false, nullptr, nullptr);
            retryAt = Clock::now();
        }
        if ((notes & kNoServer) && !told) {
            told = true;
            Log("NATS bridge " + m_cfg.node + " cannot connect to the server (" + natsStatus_GetText(NATS_NO_SERVER) +
                "); retrying; " + Counters());
        }
        if (Clock::now() >= retryAt && !drain) {
            retryAt = Clock::time_point::max();
            const natsStatus s = AnyServerAnswers() ? Connect(why) : NATS_NO_SERVER;
            if (s == NATS_OK)
                notes |= linked ? kReconnected : kConnected;
            else if (!m_stopping.load())
                failed(s == NATS_NO_SERVER ? natsStatus_GetText(s) : why);
        }
        if ((notes & (kConnected | kReconnected)) && m_nc) {
            linked = true;
            rounds = 0;
            told = false;
            // Once the server answers, it holds the subscriptions, so events from other
            // nodes reach this core from the moment the line is out.
            const natsStatus s = natsConnection_FlushTimeout(m_nc, 5000);
            const std::string how = notes & kReconnected ? " reconnected to " : " connected to ";
            std::string with = " with " + std::to_string(m_subs.size()) + " subscriptions";
            if (m_cfg.durable) {
                // A server that restarted may have lost what it had not stored yet.
                m_stream.store(CheckStream());
                m_goBack = true;
                m_goBackAt = Clock::now();
                with = " with the stream " + m_cfg.stream;
            }
            Log("NATS bridge " + m_cfg.node + how + ServerUrl() + with + (s == NATS_OK ? "" : " (not confirmed yet)") +
                "; " + Counters());
            if (m_cfg.durable)
                SendDurable(Clock::now());
        }
        notes = 0;
        now = Clock::now();
        if (drain && (Drained() || now >= drainUntil || !m_connected.load() ||
                      (m_cfg.durable && m_stream.load() == kStreamRefused)))
            break;
        if (now >= countersAt) {
            // A line at most once an interval, and only when something happened.
            {
                std::lock_guard<std::mutex> hold(m_linkLock);
                CountMissed();
            }
            const std::string counters = Counters();
            if (counters != countersShown)
                Log("NATS bridge " + m_cfg.node + " counters: " + counters);
            countersShown = counters;
            countersAt = now + countersEvery;
        }
        Clock::time_point until = std::min(std::min(retryAt, countersAt), drainUntil);
        records = true;
        if (m_cfg.durable) {
            // Acknowledgements are looked for each millisecond while any is awaited;
            // records wait while nothing can be sent.
            if (m_window.Size() > 0 && m_connected.load())
                until = std::min(until, now + std::chrono::milliseconds(1));
            if (m_goBack)
                until = std::min(until, m_goBackAt);
            if (m_stream.load() == kStreamUnchecked && m_js)
                until = std::min(until, m_streamCheckAt);
            records = m_js && m_connected.load() && m_stream.load() == kStreamReady && !m_goBack &&
                      m_window.Size() < kMaxUnacked;
            // A full window: the acknowledgement that makes room wakes it at once, not
            // at the next look; the look stays for one that comes as this is set.
            m_roomWanted.store(!records && m_window.Size() >= kMaxUnacked);
        } else if (m_unconfirmed) {
            until = std::min(until, m_confirmAt);
        }
        if (!m_queue.Wait(notes, until, records))
            break;
    }
    LoseTheRest();
    m_drained.set_value();
}

void CBridge::SendPlain(Clock::time_point now, bool drain)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string subject = m_subjectHead + "00000000";
    char* typeText = &subject[m_subjectHead.size()];
    // Records published at one go: a bounded run, so that a steady stream does not
    // hold back a connection change.
    const int kRun = 4096;
    uint32_t type;
    const uint8_t* data;
    size_t size;
    int n = 0;
    uint32_t named = 0;  // the type the subject names; a stream keeps to a few types
    for (; n < kRun && m_queue.Front(type, data, size); ++n) {
        for (int d = 0; d < 8 && type != named; ++d)
            typeText[d] = kHex[(type >> (28 - 4 * d)) & 15];
        named = type;
        if (m_nc && natsConnection_Publish(m_nc, subject.c_str(), data, static_cast<int>(size)) == NATS_OK)
            ++m_unconfirmed;
        else
            Count(m_unpublished);
        m_queue.Pop();
    }
    // A run that emptied the queue: the client would send it only when its flusher
    // next runs, so export_flush sends it now. Either way a round trip at most each
    // kConfirmEvery tells that the server has what came before it; a failed one (no
    // answer yet, or the line lost) leaves the buffer to the client.
    const bool emptied = n > 0 && n < kRun;
    if (m_unconfirmed && m_nc && m_connected.load(std::memory_order_relaxed) &&
        ((m_cfg.exportFlush && emptied) || now >= m_confirmAt || drain)) {
        if (natsConnection_FlushTimeout(m_nc, kFlushWaitMs) == NATS_OK) {
            m_exported.store(m_exported.load(std::memory_order_relaxed) + m_unconfirmed, std::memory_order_relaxed);
            m_unconfirmed = 0;
        }
        m_confirmAt = Clock::now() + kConfirmEvery;
    }
}

CBridge::ImportResult CBridge::Import(const uint8_t* data, size_t size)
{
    Envelope e;
    const char* why = nullptr;
    if (!DecodeEnvelope(data, size, e, &why) || e.flags == EVENT_RELEASE) {
        // A bare release word would ask this core to free a buffer.
        m_malformed.fetch_add(1, std::memory_order_relaxed);
        return kPassed;
    }
    if (e.nodeLength == m_cfg.node.size() && memcmp(e.node, m_cfg.node.data(), e.nodeLength) == 0)
        return kPassed;  // this node's own event, come back through a wildcard of another connection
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
    ev.flags = e.kind == kControl ? EVENT_CONTROL : e.flags;
    ev.type = e.type;
    memcpy(ev.body, e.body, EVENT_BODY_SIZE);
    // A control event comes back to this bridge too, and may be delivered before
    // the callback returns.
    const bool echoes = (ev.flags & EVENT_CONTROL) && m_cfg.exportControls;
    if (echoes)
        m_echoes.Expect(ev.payload, ev.payloadSize);
    _EventParmsOut out = {sizeof out, 1, 0};
    m_callback(&ev, &out);
    if (echoes && out.result != EVENT_RESULT_OK)
        m_echoes.Forget(ev.payload, ev.payloadSize);
    (out.result == EVENT_RESULT_OK ? m_imported : m_refused).fetch_add(1, std::memory_order_relaxed);
    return out.result == EVENT_RESULT_OK ? kTaken : kRefused;
}

void CBridge::OnConnected(natsConnection*, void* closure)
{
    CBridge* self = static_cast<CBridge*>(closure);
    if (self->m_stopping.load())
        return;
    self->m_linkUp.store(true);
    self->m_connected.store(true);
    self->m_queue.Note(kConnected);
}

void CBridge::OnClosed(natsConnection*, void* closure)
{
    CBridge* self = static_cast<CBridge*>(closure);
    if (self->m_stopping.load())
        return;
    self->m_linkBroke.store(true);
    self->m_connected.store(false);
    self->m_queue.Note(kClosed);
}

void CBridge::OnDisconnected(natsConnection*, void* closure)
{
    CBridge* self = static_cast<CBridge*>(closure);
    if (self->m_stopping.load())
        return;
    self->m_linkBroke.store(true);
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
    self->m_reconnects.fetch_add(1, std::memory_order_relaxed);
    self->m_queue.Note(kReconnected);
}

void CBridge::OnError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure)
{
    CBridge* self = static_cast<CBridge*>(closure);
    if (err != NATS_SLOW_CONSUMER || !sub)
        return;
    // The client does not hold the subscription it names here: it may have been
    // destroyed meanwhile, and only one of this connection's own is asked.
    std::lock_guard<std::mutex> hold(self->m_linkLock);
    if (std::find(self->m_subs.begin(), self->m_subs.end(), sub) != self->m_subs.end())
        self->CountMissed();
}

void CBridge::CountMissed()
{
    uint64_t missed = m_missedBefore;
    for (size_t i = 0; i < m_subs.size(); ++i) {
        int64_t dropped = 0;
        if (natsSubscription_GetDropped(m_subs[i], &dropped) == NATS_OK && dropped >= 0)
            m_subsMissed[i] = static_cast<uint64_t>(dropped);
        missed += m_subsMissed[i];
    }
    m_missed.store(missed, std::memory_order_relaxed);
}

void CBridge::OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
    (void)static_cast<CBridge*>(closure)->Import(reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)),
                                                 static_cast<size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
}

int64_t CBridge::ReconnectDelay(natsConnection*, int attempts, void* closure)
{
    CBridge* self = static_cast<CBridge*>(closure);
    // Called before each round over the servers: from the second on, the one before
    // failed. A first connection that fails twice found no server (a refusal would
    // have ended the client's tries by now).
    if (attempts >= 2)
        self->m_failedConnects.fetch_add(1, std::memory_order_relaxed);
    if (attempts == 2 && !self->m_linkUp.load() && !self->m_stopping.load())
        self->m_queue.Note(kNoServer);
    return self->Backoff(attempts);
}

void CBridge::LoseTheRest()
{
    // Published without a round trip since (plain), and every record not let go,
    // whether sent and unacknowledged (durable) or never sent.
    uint64_t lost = m_unconfirmed;
    m_unconfirmed = 0;
    (void)m_window.Clear();
    m_queue.Reread();
    uint32_t type;
    const uint8_t* data;
    size_t size;
    for (; m_queue.Front(type, data, size); ++lost)
        m_queue.Pop();
    m_lost.store(m_lost.load(std::memory_order_relaxed) + lost, std::memory_order_relaxed);
}

bool CBridge::Drained()
{
    uint32_t type;
    const uint8_t* data;
    size_t size;
    return m_unconfirmed == 0 && m_window.Size() == 0 && !m_queue.Front(type, data, size);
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
    const uint64_t dropped = m_refusedExports.load(std::memory_order_relaxed) +
                             m_lostAtBreak.load(std::memory_order_relaxed) + m_unpublished.load(std::memory_order_relaxed);
    std::string text = n(m_disconnects) + " disconnects, " + n(m_exported) + " exported, " + std::to_string(dropped) +
                       " dropped, " + n(m_imported) + " imported, " + n(m_refused) + " refused, " + n(m_malformed) +
                       " malformed, " + n(m_missed) + " missed, " + n(m_failedConnects) + " failed connects, " +
                       n(m_lost) + " lost";
    if (m_cfg.durable)
        text += ", " + n(m_redelivered) + " redelivered, " + n(m_repeats) + " repeated";
    return text;
}

}  // namespace zobridge
