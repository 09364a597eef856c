// The bridge's durable mode: exports to a JetStream stream, acknowledged by the
// server before they leave the ring, and imports from a durable consumer,
// acknowledged once the core delivered them.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge.h"

namespace zobridge {
namespace {

// The header that carries an export's id; the server's duplicate window drops a
// message whose id it stored already.
const char kMsgIdHeader[] = "Nats-Msg-Id";

// Messages one fetch asks for, and how long it waits for the first.
const int kFetchBatch = 256;
const int64_t kFetchWaitMs = 100;

// Fetched batches that wait for their delivery mark at most.
const size_t kMarkedBatches = 8;

// Origins whose whole export windows the consumer can hold back at once behind
// their gaps: a leader elected while exports were on the way may store up to a
// window of an origin's later ones before the lost ones that it sends again. Those
// stay unacknowledged until the lost ones came, and the server delivers nothing
// new while its limit of unacknowledged events is reached, not even the lost ones.
const size_t kHeldBackOrigins = 8;

// How long the import thread waits for the server to confirm that a subscription
// it ends gets nothing more.
const int64_t kUnsubscribeWaitMs = 2000;

// How long the publisher waits before it looks for a stream again that it could not
// check, and the import thread before it tries its consumer again.
const std::chrono::milliseconds kRetryEvery{500};

// How long fetches may bring nothing before the import thread asks the server
// whether its consumer still stands and has nothing to deliver.
const std::chrono::milliseconds kConsumerCheckAfter{2000};

const int64_t kNanosPerMs = 1000000;
const int64_t kNanosPerSecond = 1000000000;

// Splits "<origin>:<run>:<seq>"; false for any other id.
bool ParseMsgId(const char* id, std::string& origin, uint64_t& run, uint64_t& seq)
{
    const char* last = strrchr(id, ':');
    if (!last || last == id)
        return false;
    const char* middle = static_cast<const char*>(memrchr(id, ':', static_cast<size_t>(last - id)));
    if (!middle || middle == id)
        return false;
    char* end = nullptr;
    seq = strtoull(last + 1, &end, 10);
    if (!end || *end || end == last + 1)
        return false;
    const std::string runText(middle + 1, last);
    run = strtoull(runText.c_str(), &end, 16);
    if (!end || *end || runText.empty())
        return false;
    origin.assign(id, middle);
    return true;
}

// The sequence number of an export's own message, or 0.
uint64_t MsgSeq(natsMsg* msg)
{
    const char* id = nullptr;
    if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) != NATS_OK || !id)
        return 0;
    const char* last = strrchr(id, ':');
    return last ? strtoull(last + 1, nullptr, 10) : 0;
}

// What a consumer that fetches bring nothing from has not delivered yet, or -1 when
// the server no longer has it or its stream; 0 also when the server does not answer
// (a cluster that elects). One that went with its stream or its leader's store (a
// cluster that lost it while it formed), or one that keeps events it does not
// deliver (pull requests lost with a leader), would stay silent for ever.
int64_t Undelivered(jsCtx* js, const char* stream, const char* name)
{
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetConsumerInfo(&ci, js, stream, name, nullptr, &jerr);
    int64_t undelivered = 0;
    if (s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr || jerr == JSStreamNotFoundErr)
        undelivered = -1;
    else if (s == NATS_OK)
        undelivered = static_cast<int64_t>(ci->NumPending);
    jsConsumerInfo_Destroy(ci);
    return undelivered;
}

std::string Setting(const char* what, const std::string& found, const std::string& wanted)
{
    return std::string(what) + " " + found + ", not " + wanted;
}

}  // namespace

CBridge::StreamState CBridge::CheckStream()
{
    m_streamCheckAt = Clock::now() + kRetryEvery;
    if (!m_js)
        return kStreamUnchecked;
    const char* subjects[] = {m_streamSubject.c_str()};
    jsStreamConfig want;
    jsStreamConfig_Init(&want);
    want.Name = m_cfg.stream.c_str();
    want.Subjects = subjects;
    want.SubjectsLen = 1;
    want.Retention = js_LimitsPolicy;
    want.Storage = m_cfg.streamMemory ? js_MemoryStorage : js_FileStorage;
    want.Replicas = m_cfg.streamReplicas;
    want.MaxBytes = m_cfg.streamMaxBytes ? static_cast<int64_t>(m_cfg.streamMaxBytes) : -1;
    want.MaxMsgs = m_cfg.streamMaxMsgs ? static_cast<int64_t>(m_cfg.streamMaxMsgs) : -1;
    want.MaxAge = static_cast<int64_t>(m_cfg.streamMaxAgeS) * kNanosPerSecond;
    want.Duplicates = static_cast<int64_t>(m_cfg.duplicateWindowS) * kNanosPerSecond;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, m_js, want.Name, nullptr, &jerr);
    if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
        s = js_AddStream(&si, m_js, &want, nullptr, &jerr);
        if (s == NATS_OK) {
            Log("NATS bridge " + m_cfg.node + " created the stream " + m_cfg.stream + " over " + m_streamSubject);
            jsStreamInfo_Destroy(si);
            return kStreamReady;
        }
        if (jerr == JSStreamInvalidConfig || jerr == JSStreamReplicasNotSupportedErr ||
            jerr == JSStreamSubjectOverlapErr) {
            // The server refused these settings: they stay refused until a new
            // connection. Anything else (a cluster that is not ready, no peers yet) is
            // tried again.
            std::string why = nats_GetLastError(nullptr) ? nats_GetLastError(nullptr) : natsStatus_GetText(s);
            if (why[0] == '(' && why.find("): ") != std::string::npos)
                why.erase(0, why.find("): ") + 3);  // the client's source line
            Log("NATS bridge " + m_cfg.node + " cannot create the stream " + m_cfg.stream + " (" + why +
                "); nothing is exported or imported through it");
            return kStreamRefused;
        }
    }
    if (s != NATS_OK) {
        // JetStream not there yet (a server that starts, a cluster that elects), or a
        // race with another node that creates it: looked for again soon, and said
        // once for each reason.
        const std::string why = std::string(natsStatus_GetText(s)) + ", error " + std::to_string(jerr);
        if (why != m_streamTold)
            Log("NATS bridge " + m_cfg.node + " cannot check the stream " + m_cfg.stream + " yet (" + why +
                "); retrying");
        m_streamTold = why;
        jsStreamInfo_Destroy(si);
        return kStreamUnchecked;
    }
    // Every setting the bridge configures must be the stream's, so that what the
    // operator reads in this configuration holds.
    const jsStreamConfig& got = *si->Config;
    std::vector<std::string> faults;
    bool covered = false;
    for (int i = 0; i < got.SubjectsLen; ++i)
        covered = covered || m_streamSubject == got.Subjects[i];
    if (!covered)
        faults.push_back("its subjects do not hold " + m_streamSubject);
    const auto number = [](int64_t v) { return v < 0 ? std::string("no limit") : std::to_string(v); };
    const auto storage = [](jsStorageType t) { return std::string(t == js_MemoryStorage ? "memory" : "file"); };
    if (got.Retention != js_LimitsPolicy)
        faults.push_back("its retention is not by limits");
    if (got.Storage != want.Storage)
        faults.push_back(Setting("storage", storage(got.Storage), storage(want.Storage)));
    if (got.Replicas != want.Replicas && !(got.Replicas == 0 && want.Replicas == 1))
        faults.push_back(Setting("replicas", std::to_string(got.Replicas), std::to_string(want.Replicas)));
    if (got.MaxBytes != want.MaxBytes)
        faults.push_back(Setting("max bytes", number(got.MaxBytes), number(want.MaxBytes)));
    if (got.MaxMsgs != want.MaxMsgs)
        faults.push_back(Setting("max messages", number(got.MaxMsgs), number(want.MaxMsgs)));
    if (got.MaxAge != want.MaxAge)
        faults.push_back(Setting("max age", std::to_string(got.MaxAge / kNanosPerSecond) + " s",
                                 std::to_string(want.MaxAge / kNanosPerSecond) + " s"));
    if (got.Duplicates != want.Duplicates)
        faults.push_back(Setting("duplicate window", std::to_string(got.Duplicates / kNanosPerSecond) + " s",
                                 std::to_string(want.Duplicates / kNanosPerSecond) + " s"));
    jsStreamInfo_Destroy(si);
    m_streamTold.clear();
    if (faults.empty())
        return kStreamReady;
    std::string text;
    for (const std::string& f : faults)
        text += (text.empty() ? "" : "; ") + f;
    Log("NATS bridge " + m_cfg.node + " refuses the stream " + m_cfg.stream + ", which exists with other settings (" +
        text + "); nothing is exported or imported through it until it matches");
    return kStreamRefused;
}

void CBridge::GoBack()
{
    m_progressAt = Clock::now();
    m_queue.Reread();
    m_readSeq = m_releasedSeq + 1;
    m_goBack = false;
}

void CBridge::SendDurable(Clock::time_point now)
{
    uint64_t end = 0;
    const size_t acked = m_window.TakeAcked(end);
    if (acked) {
        m_queue.Release(end);
        m_releasedSeq += acked;
        m_exported.store(m_exported.load(std::memory_order_relaxed) + acked, std::memory_order_relaxed);
    }
    if (acked || m_window.Size() == 0)
        m_progressAt = now;
    if (m_linkBroke.exchange(false)) {
        // What was sent on the line that broke may be lost: once a new one stands,
        // everything from the first record not acknowledged goes again before
        // anything newer, so that the stream keeps the order.
        m_goBack = true;
        m_goBackAt = now;
        m_stream.store(kStreamUnchecked);
        m_streamCheckAt = now;
    }
    const bool stuck = !m_goBack && now - m_progressAt > std::chrono::milliseconds(m_cfg.publishAckMs);
    if ((m_window.TakeFailed() || stuck) && !m_goBack) {
        // Timed out or refused, or no answer at all for too long: after a pause,
        // everything from the first record not acknowledged goes again, in order.
        // The stream may have gone, too.
        m_goBack = true;
        m_goBackAt = now + std::chrono::milliseconds(m_cfg.reconnectWaitMs);
        m_stream.store(kStreamUnchecked);
        m_streamCheckAt = m_goBackAt;
    }
    if (!m_js || !m_connected.load(std::memory_order_relaxed))
        return;
    if (m_stream.load(std::memory_order_relaxed) == kStreamUnchecked) {
        if (now < m_streamCheckAt)
            return;
        m_stream.store(CheckStream());
    }
    if (m_stream.load(std::memory_order_relaxed) != kStreamReady)
        return;
    if (m_goBack) {
        if (now < m_goBackAt)
            return;
        GoBack();
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = m_cfg.publishAckMs;
    static const char kHex[] = "0123456789ABCDEF";
    std::string subject = m_subjectHead + "00000000";
    char* typeText = &subject[m_subjectHead.size()];
    std::string id = m_idHead;
    const size_t idHead = id.size();
    uint32_t type;
    const uint8_t* data;
    size_t size;
    // The bound holds new records back; those in the window go again whatever it holds.
    size_t unacked = m_window.Size();
    while ((m_readSeq <= m_releasedSeq + unacked || unacked < kMaxUnacked) && m_queue.Next(type, data, size, end)) {
        const uint64_t seq = m_readSeq++;
        if (seq <= m_sentSeq && m_window.IsAcked(seq))
            continue;  // stored already: sending it again would only be dropped
        m_sentSeq = std::max(m_sentSeq, seq);
        for (int d = 0; d < 8; ++d)
            typeText[d] = kHex[(type >> (28 - 4 * d)) & 15];
        id.resize(idHead);
        id += std::to_string(seq);
        natsMsg* msg = nullptr;
        natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, reinterpret_cast<const char*>(data),
                                      static_cast<int>(size));
        if (s == NATS_OK)
            s = natsMsgHeader_Set(msg, kMsgIdHeader, id.c_str());
        // In the window before the client has it: its answer may come at once.
        unacked = m_window.Sent(seq, end, msg);
        if (s == NATS_OK)
            s = js_PublishMsgAsync(m_js, &msg, &po);
        if (s != NATS_OK) {
            m_window.Failed(seq, msg);
            natsMsg_Destroy(msg);
            break;
        }
    }
}

void CBridge::OnPubAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure)
{
    CBridge* self = static_cast<CBridge*>(closure);
    const uint64_t seq = MsgSeq(msg);
    if (pa && !pae) {
        if (self->m_window.Acked(seq, msg) && self->m_roomWanted.load(std::memory_order_relaxed) &&
            self->m_roomWanted.exchange(false))
            self->m_queue.Note(kAcked);
    } else
        self->m_window.Failed(seq, msg);
    natsMsg_Destroy(msg);
}

void CBridge::Delivered(const _WriteParmsIn& in)
{
    uint64_t mark;
    memcpy(&mark, in.body, sizeof mark);
    if (mark <= m_markBack.load(std::memory_order_relaxed))
        return;
    m_markBack.store(mark, std::memory_order_release);
    std::lock_guard<std::mutex> hold(m_markLock);
    m_markCame.notify_all();
}

bool CBridge::SendMark(uint64_t mark)
{
    _EventParmsIn ev;
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = 1;
    ev.sourceId = m_cfg.id;
    ev.flags = EVENT_ROUTE_7;
    ev.type = kDeliveryMarkType;
    memcpy(ev.body, &mark, sizeof mark);
    _EventParmsOut out = {sizeof out, 1, 0};
    m_callback(&ev, &out);
    return out.result == EVENT_RESULT_OK;
}

void CBridge::WaitForMark(Clock::time_point until)
{
    std::unique_lock<std::mutex> hold(m_markLock);
    m_markCame.wait_until(hold, until);
}

bool CBridge::Subscribe()
{
    if (m_importSub)
        return true;
    if (m_stream.load() != kStreamReady)
        return false;
    {
        // The context holds the connection: the publisher may destroy its own handle
        // as soon as the lock is free.
        std::lock_guard<std::mutex> hold(m_linkLock);
        if (!m_nc || natsConnection_Status(m_nc) != NATS_CONN_STATUS_CONNECTED)
            return false;
        jsOptions o;
        jsOptions_Init(&o);
        o.Wait = 2000;
        if (natsConnection_JetStream(&m_importJs, m_nc, &o) != NATS_OK) {
            m_importJs = nullptr;
            return false;
        }
        m_importNc = m_nc;
    }
    // A new consumer starts with what comes after it; one that exists goes on from
    // the last event it acknowledged. One that still awaits acknowledgements from an
    // earlier run (a core killed, or stopped before its receivers had everything), or
    // from this run's last subscription, is made anew from its first unacknowledged
    // event: the server would bring those back only after the acknowledgement wait,
    // behind newer ones, and each origin's order would not hold. After a break the
    // server that answers may not know yet what the lost one delivered, so it is
    // made anew then in any case; what this run took already is dropped as a repeat.
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = m_cfg.node.c_str();
    cc.DeliverPolicy = js_DeliverNew;
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = static_cast<int64_t>(m_cfg.importAckWaitMs) * kNanosPerMs;
    cc.MaxAckPending = static_cast<int64_t>(kFetchBatch * (kMarkedBatches + 2) + kHeldBackOrigins * kMaxUnacked);
    cc.FilterSubject = m_streamSubject.c_str();
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetConsumerInfo(&ci, m_importJs, m_cfg.stream.c_str(), cc.Durable, nullptr, &jerr);
    if (s == NATS_OK)
        m_resumeAt = ci->AckFloor.Stream + 1;
    if (s == NATS_OK && (ci->NumAckPending > 0 || m_subscribedBefore)) {
        m_redeliveredUpTo = ci->Delivered.Stream;
        s = js_DeleteConsumer(m_importJs, m_cfg.stream.c_str(), cc.Durable, nullptr, &jerr);
        if (s == NATS_OK) {
            jsConsumerInfo_Destroy(ci);
            ci = nullptr;
            s = NATS_NOT_FOUND;
        }
    }
    if (s == NATS_OK) {
        // Its start stays as it was; its waits follow this configuration.
        jsConsumerConfig have = *ci->Config;
        if (have.AckWait != cc.AckWait || have.MaxAckPending != cc.MaxAckPending) {
            have.AckWait = cc.AckWait;
            have.MaxAckPending = cc.MaxAckPending;
            jsConsumerInfo* updated = nullptr;
            s = js_UpdateConsumer(&updated, m_importJs, m_cfg.stream.c_str(), &have, nullptr, &jerr);
            jsConsumerInfo_Destroy(updated);
        }
    } else if (s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr) {
        // Once this run knew where the consumer stood, it is made anew from there,
        // also when an earlier try deleted it and could not make it again (a cluster
        // that elects answers late): from the stream's end, what came meanwhile
        // would be skipped.
        if (m_resumeAt) {
            cc.DeliverPolicy = js_DeliverByStartSequence;
            cc.OptStartSeq = m_resumeAt;
        }
        jsConsumerInfo* made = nullptr;
        s = js_AddConsumer(&made, m_importJs, m_cfg.stream.c_str(), &cc, nullptr, &jerr);
        if (s == NATS_OK && made)
            m_resumeAt = made->AckFloor.Stream + 1;
        jsConsumerInfo_Destroy(made);
    }
    jsConsumerInfo_Destroy(ci);
    if (s == NATS_OK) {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = m_cfg.stream.c_str();
        so.Consumer = m_cfg.node.c_str();
        s = js_PullSubscribe(&m_importSub, m_importJs, m_streamSubject.c_str(), m_cfg.node.c_str(), nullptr, &so,
                             &jerr);
    }
    if (s != NATS_OK) {
        if (!m_consumerTold)
            Log("NATS bridge " + m_cfg.node + " cannot use the durable consumer " + m_cfg.node + " of the stream " +
                m_cfg.stream + " (" + natsStatus_GetText(s) + ", error " + std::to_string(jerr) + "); retrying");
        m_consumerTold = true;
        Unsubscribe();
        return false;
    }
    Log("NATS bridge " + m_cfg.node + " imports through the durable consumer " + m_cfg.node + " of the stream " +
        m_cfg.stream);
    m_subscribedBefore = true;
    m_consumerTold = false;
    return true;
}

void CBridge::Unsubscribe()
{
    // Not acknowledged: the server delivers them again, and what the core took
    // already is dropped as a repeat.
    for (auto& batch : m_waiting)
        for (natsMsg* msg : batch.second)
            natsMsg_Destroy(msg);
    m_waiting.clear();
    if (m_importSub && !natsConnection_IsClosed(m_importNc)) {
        // The client's reading thread may still hand a message of a pull request to
        // this subscription, and it does not hold the subscription while it does: it
        // goes from the server first, and only once the server answered a ping sent
        // after that, so that nothing for it is on the way any more, is it freed.
        natsSubscription_Unsubscribe(m_importSub);
        (void)natsConnection_FlushTimeout(m_importNc, kUnsubscribeWaitMs);
    }
    natsSubscription_Destroy(m_importSub);
    m_importSub = nullptr;
    jsCtx_Destroy(m_importJs);
    m_importJs = nullptr;
    m_importNc = nullptr;
}

bool CBridge::ImportDurable(natsMsg* msg)
{
    jsMsgMetaData* meta = nullptr;
    uint64_t streamSeq = 0, deliveries = 1;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
        streamSeq = meta->Sequence.Stream;
        deliveries = meta->NumDelivered;
    }
    jsMsgMetaData_Destroy(meta);
    // Behind a refused event everything waits, so that each origin's order holds:
    // refused too until the server brings that one back.
    if (m_blocked && streamSeq > m_blockedAt) {
        natsMsg_NakWithDelay(msg, m_cfg.nakDelayMs, nullptr);
        return false;
    }
    const char* subject = natsMsg_GetSubject(msg);
    bool wanted = false;
    for (const std::string& import : m_cfg.imports)
        wanted = wanted || SubjectMatches(import, subject, strlen(subject));
    const char* id = nullptr;
    std::string origin;
    uint64_t run = 0, seq = 0;
    const bool numbered = natsMsgHeader_Get(msg, kMsgIdHeader, &id) == NATS_OK && id &&
                          ParseMsgId(id, origin, run, seq);
    if (!wanted)
        return true;
    if (numbered && m_seen.Seen(origin, run, seq)) {
        m_repeats.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (numbered && m_seen.Early(origin, run, seq)) {
        // An earlier event of the origin is missing: the server lost it while it
        // took later ones (a cluster that elects a new leader), and the origin sends
        // it again. This one comes again after it, for up to gap_wait_ms; then the
        // gap is passed over, and what comes later still gets in once.
        const auto gap = m_gaps.emplace(std::make_pair(origin, run), Clock::now()).first;
        if (Clock::now() - gap->second < std::chrono::milliseconds(m_cfg.gapWaitMs)) {
            natsMsg_NakWithDelay(msg, m_cfg.nakDelayMs, nullptr);
            return false;
        }
    }
    const ImportResult result = Import(reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)),
                                       static_cast<size_t>(natsMsg_GetDataLength(msg)));
    if (result == kRefused) {
        natsMsg_NakWithDelay(msg, m_cfg.nakDelayMs, nullptr);
        m_blocked = true;
        m_blockedAt = streamSeq;
        return false;
    }
    if (streamSeq == m_blockedAt)
        m_blocked = false;
    if (result == kTaken) {
        if (numbered) {
            m_seen.Take(origin, run, seq);
            if (!m_gaps.empty() && !m_seen.Early(origin, run, seq + 1))
                m_gaps.erase(std::make_pair(origin, run));
        }
        if (deliveries > 1 || streamSeq <= m_redeliveredUpTo)
            m_redelivered.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

void CBridge::Acknowledge()
{
    const uint64_t back = m_markBack.load(std::memory_order_acquire);
    size_t done = 0;
    for (; done < m_waiting.size() && m_waiting[done].first && m_waiting[done].first <= back; ++done) {
        for (natsMsg* msg : m_waiting[done].second) {
            natsMsg_Ack(msg, nullptr);
            natsMsg_Destroy(msg);
        }
    }
    m_waiting.erase(m_waiting.begin(), m_waiting.begin() + static_cast<long>(done));
    // A mark the core refused goes again, for every batch before it too.
    if (!m_waiting.empty() && !m_waiting.back().first && SendMark(m_marks + 1)) {
        ++m_marks;
        for (auto& batch : m_waiting)
            if (!batch.first)
                batch.first = m_marks;
    }
}

natsStatus CBridge::Fetch(std::vector<natsMsg*>& got)
{
    // The client's fetch (libnats 3.4) takes first what an earlier pull request
    // left over (one that outlived its fetch, on a slow server), asks for the rest
    // of the batch, and stops when its count equals that rest: more than half a
    // batch left over has passed it already, and the fetch writes past the end of
    // its list, into the heap. Left-overs are taken one fetch each, which cannot
    // overrun; a batch is asked for only when none wait.
    int leftOver = 0;
    if (natsSubscription_GetPending(m_importSub, &leftOver, nullptr) != NATS_OK)
        leftOver = 0;
    natsStatus s;
    do {
        natsMsgList list = {nullptr, 0};
        jsErrCode jerr = static_cast<jsErrCode>(0);
        s = natsSubscription_Fetch(&list, m_importSub, leftOver > 0 ? 1 : kFetchBatch, kFetchWaitMs, &jerr);
        for (int i = 0; i < list.Count; ++i) {
            got.push_back(list.Msgs[i]);
            list.Msgs[i] = nullptr;
        }
        natsMsgList_Destroy(&list);
    } while (s == NATS_OK && --leftOver > 0 && got.size() < static_cast<size_t>(kFetchBatch));
    return got.empty() ? s : NATS_OK;
}

void CBridge::ImportDurable()
{
    std::unique_lock<std::mutex> hold(m_importLock);
    Clock::time_point quietSince = Clock::now();  // since when fetches brought nothing
    bool undeliveredBefore = false;  // the last look found events it did not deliver
    while (!m_stopping.load()) {
        Acknowledge();
        Clock::time_point pause = Clock::time_point::min();
        if (m_waiting.size() >= kMarkedBatches)
            pause = Clock::now() + std::chrono::milliseconds(kFetchWaitMs);
        else if (!Subscribe())
            pause = Clock::now() + kRetryEvery;
        if (pause != Clock::time_point::min()) {
            hold.unlock();
            WaitForMark(pause);
            hold.lock();
            quietSince = Clock::now();
            continue;
        }
        std::vector<natsMsg*> fetched;
        const natsStatus s = Fetch(fetched);
        if (s == NATS_TIMEOUT) {
            if (Clock::now() - quietSince < kConsumerCheckAfter)
                continue;
            quietSince = Clock::now();
            const int64_t undelivered = Undelivered(m_importJs, m_cfg.stream.c_str(), m_cfg.node.c_str());
            // Events that came just after the fetch gave up are no fault: only a
            // second look in a row that finds some is.
            if (undelivered == 0 || (undelivered > 0 && !undeliveredBefore)) {
                undeliveredBefore = undelivered > 0;
                continue;
            }
            // Made anew from its first unacknowledged event by the next round.
            Log("NATS bridge " + m_cfg.node + " makes the durable consumer " + m_cfg.node + " anew: fetches bring "
                "nothing, and " + (undelivered < 0 ? std::string("the server no longer has it")
                                                   : "it has " + std::to_string(undelivered) + " events to deliver"));
            undeliveredBefore = false;
            Unsubscribe();
            continue;
        }
        quietSince = Clock::now();
        undeliveredBefore = false;
        if (s != NATS_OK) {
            // The line is down, or the consumer went with a server: the next round
            // makes them anew.
            Unsubscribe();
            hold.unlock();
            WaitForMark(Clock::now() + std::chrono::milliseconds(m_cfg.reconnectWaitMs));
            hold.lock();
            continue;
        }
        std::vector<natsMsg*> batch;
        for (natsMsg* msg : fetched) {
            if (ImportDurable(msg))
                batch.push_back(msg);
            else
                natsMsg_Destroy(msg);
        }
        if (!batch.empty()) {
            m_waiting.emplace_back(0, std::move(batch));
            if (SendMark(m_marks + 1))
                m_waiting.back().first = ++m_marks;
        }
        if (m_blocked) {
            // Behind a refusal every event fetched is refused too: one batch each
            // nak_delay_ms, when the refused one comes again, rather than the
            // server's whole backlog round and round.
            hold.unlock();
            WaitForMark(Clock::now() + std::chrono::milliseconds(m_cfg.nakDelayMs));
            hold.lock();
        }
    }
    // The core delivered what it had before its Close: acknowledged now. The rest
    // comes again at the next start.
    Acknowledge();
    Unsubscribe();
}

}  // namespace zobridge
