// Admission and dispatch driven on one thread: the input is a sequence of callback
// calls (events of any flags and type, streams, releases, halts, read requests,
// answers of a read thread) from several plugin ids against probe plugins, some of
// which keep what they are given. After each input every reference is released and
// the core is taken down. Checked: every accepted event reaches each receiver its
// flags and masks select exactly once, with its payload intact; no buffer is freed
// or changed while a plugin keeps it; nothing leaks (the sanitizers).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <wx/dynlib.h>
#include <wx/log.h>

#include "core/core_test_peer.h"
#include "fuzz_support.h"
#include "plugins/library.h"
#include "plugins/records.h"
#include "pt/sync.h"
#include "pt/thread.h"

namespace {

// A receiver: a copy of the probe plugin with its configuration. None supports
// read, so a read request starts no thread.
struct Receiver {
    const char* name;
    uint32_t id;
    uint32_t masks[EVENT_ROUTE_COUNT];
    bool write;
    bool keep;
};

const Receiver kReceivers[] = {
    {"plain.so", 1, {0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0}, true, false},
    {"keeper.so", 2, {0x01000003u, 0x00000010u, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0x01FFFFFFu}, true, true},
    {"ioctl.so", 3, {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0}, false, true},
    {"picky.so", 4, {0x01000010u, 0, 0, 0x00000001u, 0, 0, 0, 0, 0}, true, false},
};
const size_t kCount = sizeof kReceivers / sizeof kReceivers[0];

// Senders: the receivers, an id no plugin has, the core, and 0 (requests).
const uint32_t kSources[] = {1, 2, 3, 4, 9, CORE_ID, 0};
const uint32_t kTypes[] = {0, 0x00000010u, 0x01000000u, 0x01000001u, EVENT_TYPE_XML, EVENT_TYPE_LOG,
                           0x00000003u, 0xFE000000u};
const uint32_t kMagic = 0x7A6F667Au;

// Byte k of the payload of event seq, after the seq itself.
uint8_t PayloadByte(uint32_t seq, size_t k) { return static_cast<uint8_t>((seq + k) * 31u); }

struct Accepted {
    uint32_t sourceId, flags, type, payloadSize;
};

// One delivery as the probe logged it.
struct Delivery {
    bool write;
    uint32_t code;  // IOCTL only
    void* payload;
    uint32_t payloadSize;
    uint32_t seq;  // from the body (Write) or the payload; ~0u when neither carries it
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Unhex(const std::string& s)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

uint32_t U32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The probes once per process: loaded copies in a scratch directory.
struct Plugins {
    Plugins()
    {
        for (size_t i = 0; i < kCount; ++i) {
            const Receiver& r = kReceivers[i];
            const std::string path = dir / r.name;
            zofuzz::CopyFile(ZO_FUZZ_PLUGIN_DIR "/probe.so", path);
            std::string conf = "id=" + std::to_string(r.id) + "\nsupportsWrite=" + (r.write ? "1" : "0") +
                               "\nkeep=" + (r.keep ? "1" : "0") + "\nreleaseAtClose=1\n";
            for (int m = 0; m < EVENT_ROUTE_COUNT; ++m)
                conf += "mask" + std::to_string(m) + "=" + std::to_string(r.masks[m]) + "\n";
            zofuzz::WriteFile(path + ".conf", conf.data(), conf.size());
            PLUGININFO plugin;
            if (!zo::LoadLibrary(path, plugin))
                zofuzz::Fail("cannot load " + path);
            plugin.fileName = r.name;
            paths.push_back(path);
            infos.push_back(plugin);
            releaseKept.push_back(reinterpret_cast<int (*)()>(plugin.library->GetSymbol("ProbeReleaseKept")));
        }
    }
    ~Plugins()
    {
        for (PLUGININFO& plugin : infos)
            zo::ReleaseLibrary(plugin.library);
    }
    zofuzz::ScratchDir dir;
    std::vector<std::string> paths;
    std::vector<PLUGININFO> infos;
    std::vector<int (*)()> releaseKept;
};

class Run {
public:
    explicit Run(Plugins& plugins) : m_plugins(plugins), m_core(plugins.dir.path())
    {
        dvrcore& core = m_core.core;
        for (size_t i = 0; i < kCount; ++i) {
            unlink((plugins.paths[i] + ".log").c_str());
            PLUGININFO info = plugins.infos[i];
            _LoadParmsIn in = zo::LoadRecord(&core, &FlatPluginEvent);
            info.loadParms = zo::NewRecord<_LoadParmsOut>();
            if (info.Load(&in, &info.loadParms) != 0 || info.loadParms.id != kReceivers[i].id)
                zofuzz::Fail("the probe " + plugins.paths[i] + " refused Load");
            CCoreTestPeer(core).m_plugins.Append(info);
        }
        for (auto& p : CCoreTestPeer(core).m_plugins) {
            _OpenParmsIn in = zo::NewRecord<_OpenParmsIn>();
            _OpenParmsOut out = zo::NewRecord<_OpenParmsOut>();
            p.Open(&in, &out);
        }
        m_logOffsets.assign(kCount, 0);
        m_delivered.resize(kCount);
        m_held.resize(kCount);
    }

    void Execute(const uint8_t* data, size_t size)
    {
        m_data = data;
        m_end = data + size;
        while (m_data < m_end) {
            const uint8_t op = Next();
            switch (op % 8) {
            case 0: case 1: case 2: Event(); break;
            case 3: ReleaseKept(Next() % kCount); break;
            case 4: Request(EVENT_HALT); break;
            case 5: Request(Next() & 0x05FFu); break;
            case 6: Drain(); break;
            case 7: Control(); break;
            }
        }
    }

    // Dispatches the rest, checks every delivery, then closes (the keepers release
    // what they hold), unloads and takes the core down.
    void Finish()
    {
        dvrcore& core = m_core.core;
        Drain();
        for (size_t i = 0; i < kCount; ++i)
            CheckDeliveries(i);
        if (m_reader)
            core.ReadThread(m_readRequest, pt::pthrself(), false);
        for (auto& p : CCoreTestPeer(core).m_plugins) {
            _CloseParmsIn in = zo::NewRecord<_CloseParmsIn>();
            _CloseParmsOut out = zo::NewRecord<_CloseParmsOut>();
            p.Close(&in, &out);
        }
        for (auto& p : CCoreTestPeer(core).m_plugins) {
            _UnloadParmsIn in = zo::NewRecord<_UnloadParmsIn>();
            _UnloadParmsOut out = zo::NewRecord<_UnloadParmsOut>();
            p.Unload(&in, &out);
        }
        CCoreTestPeer(core).m_plugins.Clear();
        if (!CCoreTestPeer(core).m_eventQueue.Empty())
            zofuzz::Fail("events left in the queue after the drain");
    }

private:
    uint8_t Next() { return m_data < m_end ? *m_data++ : 0; }
    uint32_t NextBytes(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | Next();
        return v;
    }
    uint32_t Next16() { return NextBytes(2); }
    uint32_t Next32() { return NextBytes(4); }

    void Event()
    {
        const uint8_t shape = Next();
        _EventParmsIn e;
        memset(&e, 0, sizeof e);
        e.size = sizeof e;
        e.version = 1;
        e.sourceId = kSources[Next() % (sizeof kSources / sizeof kSources[0])];
        e.flags = (shape & 0x80) ? Next32() : Next16() & 0x1FFFu;
        e.type = (shape & 0x40) ? Next32() : kTypes[Next() % (sizeof kTypes / sizeof kTypes[0])];
        e.body[EVENT_BODY_STREAM_START] = (shape & 0x20) ? 1 : Next() % 3;
        e.requestId = (shape & 0x10) ? 1 + Next() % 3 : 0;
        const uint32_t seq = static_cast<uint32_t>(m_accepted.size());
        memcpy(e.body, &seq, sizeof seq);
        memcpy(e.body + 4, &kMagic, sizeof kMagic);
        std::vector<uint8_t> payload((shape & 0x08) ? Next() % 64 : 0);
        for (size_t k = 0; k < payload.size(); ++k)
            payload[k] = k < 4 ? reinterpret_cast<const uint8_t*>(&seq)[k] : PayloadByte(seq, k);
        e.payload = payload.empty() ? nullptr : payload.data();
        e.payloadSize = (shape & 0x04) ? Next() % 4 : static_cast<uint32_t>(payload.size());
        if (e.payloadSize > payload.size())
            e.payloadSize = static_cast<uint32_t>(payload.size());

        // A release decoded here names the sender's own buffer, which the core never
        // counted: the release of something the plugin does not hold.
        const bool request = e.flags == EVENT_RELEASE || e.sourceId == 0;
        if (!request && e.requestId && !ReaderMayHandOff())
            return;
        _EventParmsOut out = {sizeof out, 1, 0x7eadbeef};
        if (FlatPluginEvent(&e, &out) != 0)
            zofuzz::Fail("the callback returned other than 0");
        if (request)
            return;
        if (out.result == EVENT_RESULT_OK)
            m_accepted.push_back({e.sourceId, e.flags, e.type, e.payload ? e.payloadSize : 0});
        else if (out.result != EVENT_RESULT_HALTED && out.result != EVENT_RESULT_NO_STREAM &&
                 out.result != EVENT_RESULT_STREAM_LIMIT && out.result != EVENT_RESULT_THROTTLED &&
                 out.result != EVENT_RESULT_NO_MEMORY)
            zofuzz::Fail("an event got the result " + std::to_string(out.result));
    }

    // A halt or a read request (sourceId 0) for one of three request ids.
    void Request(uint32_t flags)
    {
        if (flags == EVENT_RELEASE)
            flags = 0;
        _EventParmsIn e;
        memset(&e, 0, sizeof e);
        e.size = sizeof e;
        e.version = 1;
        e.flags = flags;
        e.type = kTypes[Next() % (sizeof kTypes / sizeof kTypes[0])];
        e.requestId = 1 + Next() % 3;
        _EventParmsOut out = {sizeof out, 1, 0x7eadbeef};
        FlatPluginEvent(&e, &out);
        if (out.result != EVENT_RESULT_OK)
            zofuzz::Fail("a request got the result " + std::to_string(out.result));
    }

    // Throttling on or off, or this thread registered as the read thread of one
    // request id, or no longer.
    void Control()
    {
        dvrcore& core = m_core.core;
        const uint8_t what = Next();
        switch (what % 3) {
        case 0: CCoreTestPeer(core).m_bThrottling = !CCoreTestPeer(core).m_bThrottling; break;
        case 1:
            if (!m_reader) {
                m_readRequest = 1 + what / 3 % 3;
                core.ReadThread(m_readRequest, pt::pthrself(), true);
                m_reader = true;
            }
            break;
        case 2:
            if (m_reader) {
                core.ReadThread(m_readRequest, pt::pthrself(), false);
                m_reader = false;
            }
            break;
        }
    }

    // A registered read thread waits in the handoff until its previous buffer is
    // freed; on this one thread that wait would never end, so such an answer is
    // sent only once the buffer is gone.
    bool ReaderMayHandOff()
    {
        if (!m_reader)
            return true;
        auto pending = [&] {
            const auto readers = CCoreTestPeer(m_core.core).m_readers.Readers();
            const auto self = readers.find(pt::pthrself());
            return self != readers.end() && self->second;
        };
        if (pending())
            Drain();
        return !pending();
    }

    void ReleaseKept(size_t i)
    {
        ReadLog(i);
        CheckHeld();
        m_plugins.releaseKept[i]();
        m_held[i].clear();
    }

    void Drain()
    {
        m_core.core.ProcessEvents();
        for (size_t i = 0; i < kCount; ++i)
            ReadLog(i);
        CheckHeld();
    }

    // Takes the deliveries logged since the last look.
    void ReadLog(size_t i)
    {
        const std::string log = zofuzz::ReadFile(m_plugins.paths[i] + ".log");
        size_t at = m_logOffsets[i];
        for (size_t eol; (eol = log.find('\n', at)) != std::string::npos; at = eol + 1) {
            const std::string line = log.substr(at, eol - at);
            const bool write = line.compare(0, 6, "Write ") == 0;
            if (!write && line.compare(0, 6, "IOCTL ") != 0)
                continue;
            std::map<std::string, std::string> fields;
            for (size_t p = line.find(' '); p != std::string::npos;) {
                const size_t q = line.find(' ', p + 1);
                const std::string word = line.substr(p + 1, q == std::string::npos ? q : q - p - 1);
                const size_t eq = word.find('=');
                fields[word.substr(0, eq)] = word.substr(eq + 1);
                p = q;
            }
            const std::vector<uint8_t> in = Unhex(fields["in"]);
            Delivery d;
            d.write = write;
            d.bytes = Unhex(fields["payload"]);
            if (write) {
                if (in.size() != sizeof(_WriteParmsIn))
                    zofuzz::Fail("a Write record of the wrong size");
                _WriteParmsIn w;
                memcpy(&w, in.data(), sizeof w);
                d.code = 0;
                d.payload = w.payload;
                d.payloadSize = w.payloadSize;
                d.seq = U32(w.body + 4) == kMagic ? U32(w.body) : ~0u;
            } else {
                if (in.size() != sizeof(_IOCTLParmsIn))
                    zofuzz::Fail("an IOCTL record of the wrong size");
                _IOCTLParmsIn c;
                memcpy(&c, in.data(), sizeof c);
                d.code = c.code;
                d.payload = c.payload;
                d.payloadSize = c.payloadSize;
                d.seq = d.bytes.size() >= 4 ? U32(d.bytes.data()) : ~0u;
            }
            if (d.payload && kReceivers[i].keep)
                m_held[i].push_back(d);
            m_delivered[i].push_back(d);
        }
        m_logOffsets[i] = at;
    }

    // The payload of a delivery is the sender's, byte for byte.
    static bool Intact(const Delivery& d, const uint8_t* bytes)
    {
        for (size_t k = 4; k < d.payloadSize; ++k)
            if (bytes[k] != PayloadByte(d.seq, k))
                return false;
        return true;
    }

    // Every buffer a keeper holds is still there, unchanged; reading a freed one is
    // the address sanitizer's report.
    void CheckHeld()
    {
        for (const auto& held : m_held)
            for (const Delivery& d : held)
                if (d.seq != ~0u && !Intact(d, static_cast<const uint8_t*>(d.payload)))
                    zofuzz::Fail("a kept buffer changed while its plugin held it");
    }

    // Each accepted event reached receiver i once if its flags and masks select it,
    // through the entry they name, else never.
    void CheckDeliveries(size_t i)
    {
        const Receiver& r = kReceivers[i];
        std::vector<int> seen(m_accepted.size(), 0);
        size_t anonymous = 0;
        for (const Delivery& d : m_delivered[i]) {
            if (d.seq == ~0u || d.seq >= m_accepted.size()) {
                ++anonymous;
                continue;
            }
            const Accepted& a = m_accepted[d.seq];
            const uint32_t want = (a.flags & EVENT_BROADCAST) && r.id != a.sourceId ? IOCTL_EVENT_BROADCAST
                                  : (a.flags & EVENT_CONTROL)                       ? IOCTL_EVENT_CONTROL
                                                                                    : 0;
            if (d.write != (want == 0) || d.code != want)
                zofuzz::Fail(std::string(r.name) + " got event " + std::to_string(d.seq) + " through the wrong entry");
            if (d.payloadSize != a.payloadSize || (d.payloadSize && !d.payload) || d.bytes.size() != d.payloadSize ||
                (d.payloadSize >= 4 && !Intact(d, d.bytes.data())))
                zofuzz::Fail(std::string(r.name) + " got event " + std::to_string(d.seq) + " with a wrong payload");
            ++seen[d.seq];
        }
        size_t unnamed = 0;
        for (size_t seq = 0; seq < m_accepted.size(); ++seq) {
            const Accepted& a = m_accepted[seq];
            bool selected;
            if (((a.flags & EVENT_BROADCAST) && r.id != a.sourceId) || (a.flags & EVENT_CONTROL))
                selected = true;
            else
                selected = r.write && EventMatches(EventDispatchKey(a.type), a.flags, r.masks);
            const bool named = selected && (!(((a.flags & EVENT_BROADCAST) && r.id != a.sourceId) ||
                                              (a.flags & EVENT_CONTROL)) || a.payloadSize >= 4);
            if (named && seen[seq] != 1)
                zofuzz::Fail(std::string(r.name) + " got event " + std::to_string(seq) + " " +
                             std::to_string(seen[seq]) + " times, not once");
            if (!selected && seen[seq] != 0)
                zofuzz::Fail(std::string(r.name) + " got event " + std::to_string(seq) + ", which it does not select");
            if (selected && !named)
                ++unnamed;
        }
        if (anonymous != unnamed)
            zofuzz::Fail(std::string(r.name) + " got " + std::to_string(anonymous) + " IOCTL calls without a payload "
                         "to tell them by, not " + std::to_string(unnamed));
    }

    Plugins& m_plugins;
    zofuzz::UnstartedCore m_core;
    const uint8_t* m_data = nullptr;
    const uint8_t* m_end = nullptr;
    std::vector<Accepted> m_accepted;  // by sequence number
    std::vector<size_t> m_logOffsets;
    std::vector<std::vector<Delivery>> m_delivered, m_held;
    bool m_reader = false;
    uint32_t m_readRequest = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static wxLogNull quiet;
    static Plugins plugins;
    Run run(plugins);
    run.Execute(data, size);
    run.Finish();
    return 0;
}
