// Real services joined by the bridge, for the bridge's end-to-end tests: each node is
// the service binary in a folder of its own with the bridge and probe plugins, and the
// message server is a real nats-server on a free port of 127.0.0.1 that the test
// starts and ends by its process id. The test itself speaks the server's text
// protocol to start traffic: it publishes an envelope that a node's bridge imports,
// and a probe there answers it by sending the events under test. The including test
// defines ZO_BRIDGE_PATH, the bridge library built beside it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "envelope.h"
#include "support/probe.h"
#include "support/test_support.h"

namespace zobridgetest {

const char kPressKey[] = "press any key to stop the core";
const uint32_t kBridgeId = 0x4E415453;
const uint32_t kDataType = 0x123;  // the events under test; its own dispatch key
const uint32_t kGoType = 0x60D;    // what the test publishes to start a sender
const char kGoSubject[] = "zodvr.test.0000060D";
const char kToken[] = "t0k3n-Sh0uld-N3ver-Sh0w";

using zotest::Contains;

using zotest::Count;

inline std::string Hex(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// A program's path through PATH or the system folders, or "" when it is not installed.
inline std::string FindProgram(const std::string& name)
{
    std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    for (const char* known : {"/usr/sbin/", "/usr/bin/"})
        if (access((known + name).c_str(), X_OK) == 0)
            return known + name;
    return "";
}

inline std::string NatsServerPath() { return FindProgram("nats-server"); }

// A port of 127.0.0.1 that was free a moment ago: the kernel's choice for port 0.
inline int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// A socket connected to 127.0.0.1:port whose reads give up after timeoutSeconds,
// or -1.
inline int ConnectLoopback(int port, long timeoutSeconds)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval deadline{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A nats-server of the test's own on 127.0.0.1, asking every client for kToken
// unless told what else to ask.
class NatsServer {
public:
    explicit NatsServer(int port, const std::vector<std::string>& security = {"--auth", kToken})
        : m_port(port), m_security(security)
    {
        Start();
    }

    void Start()
    {
        std::vector<std::string> argv = {NatsServerPath(), "-a", "127.0.0.1", "-p", std::to_string(m_port)};
        argv.insert(argv.end(), m_security.begin(), m_security.end());
        m_process.reset(new zotest::Process(argv));
    }
    // False at once when the server gave up ("[FTL]", a port taken among them).
    bool Ready()
    {
        (void)zotest::WaitUntil([&] {
            const std::string out = m_process->Output();
            return Contains(out, "Server is ready") || Contains(out, "[FTL]");
        });
        return Contains(m_process->Output(), "Server is ready");
    }
    // Ends the server at once, as a crash would.
    int Kill()
    {
        kill(m_process->pid(), SIGKILL);
        return m_process->Wait();
    }
    std::string Output() { return m_process->Output(); }
    pid_t pid() const { return m_process->pid(); }
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }

private:
    int m_port;
    std::vector<std::string> m_security;
    std::unique_ptr<zotest::Process> m_process;
};

// A message for the server's text protocol; one with an id carries it in the
// header that JetStream's duplicate window reads, as a durable bridge's exports do.
struct RawMessage {
    std::string subject;
    std::vector<uint8_t> data;
    std::string id;
    std::string reply;  // where the server answers, as a JetStream request asks
};

// Publishes messages in order through the server's text protocol and waits until
// the server has taken them (its answer to the PING behind them).
inline ::testing::AssertionResult PublishRaw(int port, const std::vector<RawMessage>& messages)
{
    const int fd = ConnectLoopback(port, 20);
    if (fd < 0)
        return ::testing::AssertionFailure() << "cannot connect to the server";
    std::string out = std::string("CONNECT {\"verbose\":false,\"pedantic\":false,\"headers\":true,\"auth_token\":\"") +
                      kToken + "\"}\r\n";
    for (const RawMessage& m : messages) {
        const std::string header = m.id.empty() ? "" : "NATS/1.0\r\nNats-Msg-Id: " + m.id + "\r\n\r\n";
        const std::string total = std::to_string(header.size() + m.data.size());
        const std::string head = m.subject + (m.reply.empty() ? "" : " " + m.reply) + " ";
        out += m.id.empty() ? "PUB " + head + total + "\r\n"
                            : "HPUB " + head + std::to_string(header.size()) + " " + total + "\r\n" + header;
        out.append(m.data.begin(), m.data.end());
        out += "\r\n";
    }
    out += "PING\r\n";
    std::string in;
    bool sent = send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    char buffer[4096];
    while (sent && !Contains(in, "PONG") && !Contains(in, "-ERR")) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        in.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (!Contains(in, "PONG"))
        return ::testing::AssertionFailure() << "the server did not take the messages: " << in;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult PublishRaw(int port, const std::string& subject, const std::vector<uint8_t>& data)
{
    return PublishRaw(port, {{subject, data, "", ""}});
}

// A subscriber of the test's own that takes what the server sends on a subject and
// never answers, for as long as it lives.
class SilentSubscriber {
public:
    SilentSubscriber(int port, const std::string& subject) : m_fd(ConnectLoopback(port, 20))
    {
        const std::string out = std::string("CONNECT {\"verbose\":false,\"pedantic\":false,\"auth_token\":\"") +
                                kToken + "\"}\r\nSUB " + subject + " 1\r\nPING\r\n";
        std::string in;
        if (m_fd >= 0 && send(m_fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
            char buffer[256];
            ssize_t n;
            while (!Contains(in, "PONG") && (n = recv(m_fd, buffer, sizeof buffer, 0)) > 0)
                in.append(buffer, static_cast<size_t>(n));
        }
        m_ready = Contains(in, "PONG");
    }
    ~SilentSubscriber()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // Whether the server took the subscription.
    bool Ready() const { return m_ready; }

private:
    int m_fd;
    bool m_ready = false;
};

// The body of an HTTP GET of path from 127.0.0.1:port (a server's monitoring
// port), or "" when it does not answer.
inline std::string HttpGet(int port, const std::string& path)
{
    const int fd = ConnectLoopback(port, 10);
    std::string in;
    const std::string out = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd >= 0 && send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            in.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0)
        close(fd);
    const size_t body = in.find("\r\n\r\n");
    return body == std::string::npos ? "" : in.substr(body + 4);
}

// The bytes of envelope e, as a bridge publishes them.
inline std::vector<uint8_t> Encoded(const zobridge::Envelope& e)
{
    std::vector<uint8_t> bytes(zobridge::EnvelopeSize(e.nodeLength, e.payloadSize));
    zobridge::EncodeEnvelope(e, bytes.data());
    return bytes;
}

// The envelope that starts the senders listening to kGoType.
inline std::vector<uint8_t> GoEnvelope()
{
    zobridge::Envelope e;
    e.sourceId = 0x7E57;
    e.flags = EVENT_ROUTE_1;
    e.type = kGoType;
    e.node = "test";
    e.nodeLength = 4;
    return Encoded(e);
}

// One core: the service binary, the bridge with its configuration and the token
// file, and copies of the probe.
class Node {
public:
    Node(const std::string& bridgeConfig, const std::vector<std::pair<std::string, zotest::ProbeConfig>>& probes)
    {
        const std::string exe = m_dir / "zodvrserver";
        zotest::CopyFile(zotest::ServerPath(), exe);
        chmod(exe.c_str(), 0755);
        zotest::MakeDir(m_dir / "plugins");
        zotest::CopyFile(ZO_BRIDGE_PATH, Plugin("qDVRpiBridge.so"));
        zotest::WriteFile(Plugin("qDVRpiBridge.conf"), bridgeConfig);
        zotest::WriteFile(Plugin("token"), std::string("token = ") + kToken + "\n");
        for (const auto& p : probes) {
            zotest::InstallProbe(m_dir / "plugins", p.first, p.second);
            m_probes.push_back(p.first);
        }
    }

    std::string Plugin(const std::string& name) const { return m_dir / ("plugins/" + name); }
    const zotest::TempDir& dir() const { return m_dir; }

    // switches: given to the service beside -d.
    ::testing::AssertionResult Start(const std::vector<std::string>& switches = {})
    {
        std::vector<std::string> argv = {m_dir / "zodvrserver", "-d"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        m_process.reset(new zotest::Process(argv, {"HOME=" + m_dir.path()}, m_dir.path()));
        return WaitFor(kPressKey);
    }
    // Generous: a start whose first round finds no server lasts a round.
    ::testing::AssertionResult WaitFor(const std::string& text)
    {
        if (zotest::WaitUntil([&] { return Contains(m_process->Output(), text); }, std::chrono::seconds(60)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "The service never wrote \"" << text << "\"; it wrote:\n" << Output();
    }
    int Stop(std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        m_process->CloseStdin();
        return m_process->Wait(deadline);
    }
    std::string Output() { return m_process ? m_process->Output() : ""; }
    pid_t pid() const { return m_process->pid(); }
    // Ends the service at once, as a crash would. A probe's line that the kill cut
    // short is dropped, as a reader skips one still being written: the next run
    // appends to the same log, and its first line would run on from it.
    int Kill()
    {
        kill(m_process->pid(), SIGKILL);
        const int status = m_process->Wait();
        for (const std::string& probe : m_probes) {
            const std::string log = Plugin(probe) + ".log";
            const off_t whole = static_cast<off_t>(zotest::ReadWholeLines(log).size());
            struct stat st;
            if (stat(log.c_str(), &st) == 0 && st.st_size > whole && truncate(log.c_str(), whole) != 0)
                ADD_FAILURE() << "cannot cut the unfinished line of " << log;
        }
        return status;
    }

    // The events of a type that the probe copy received through Write, in order.
    std::vector<zotest::ProbeCall> Received(const std::string& probe, uint32_t type) const
    {
        std::vector<zotest::ProbeCall> calls;
        for (const zotest::ProbeCall& c : zotest::ProbeCalls(Plugin(probe), "Write"))
            if (c.In<_WriteParmsIn>().type == type)
                calls.push_back(c);
        return calls;
    }

private:
    zotest::TempDir m_dir;
    std::vector<std::string> m_probes;  // the probe copies' file names
    std::unique_ptr<zotest::Process> m_process;
};

inline std::string BridgeConfig(const std::string& node, const NatsServer& server, const std::string& extra)
{
    return "# node " + node + "\nnode = " + node + "\nurl = " + server.Url() +
           "\ncredentials = token\nreconnect_wait_ms = 20\nreconnect_max_ms = 200\n" + extra;
}

// A probe that sends count events of kDataType with payloads of size bytes each
// time an event of listenType reaches it.
inline zotest::ProbeConfig Sender(uint32_t id, uint32_t listenMask, int listenRoute, unsigned count, unsigned size)
{
    return {{"id", Hex(id)},
            {"mask" + std::to_string(listenRoute), Hex(listenMask)},
            {"supportsWrite", "1"},
            {"send", "Write"},
            {"sendCalls", "0"},
            {"sendCount", std::to_string(count)},
            {"sendFlags", "0x10402"},  // route bits 1 and 8, and a bit the core carries unread
            {"sendType", Hex(kDataType)},
            {"sendPayload", std::to_string(size)},
            {"sendStart", "5"}};
}

// The same with other flags for what it sends.
inline zotest::ProbeConfig WithFlags(zotest::ProbeConfig probe, uint32_t flags)
{
    for (auto& setting : probe)
        if (setting.first == "sendFlags")
            setting.second = Hex(flags);
    return probe;
}

inline zotest::ProbeConfig Receiver(uint32_t id)
{
    return {{"id", Hex(id)}, {"mask1", Hex(kDataType)}, {"supportsWrite", "1"}};
}

// The probe's payload for its seq-th event: thread index 0, seq, then byte k = k.
inline std::vector<uint8_t> ProbePayload(unsigned size, uint32_t seq)
{
    std::vector<uint8_t> bytes(size);
    for (unsigned k = 0; k < size; ++k)
        bytes[k] = static_cast<uint8_t>(k);
    const uint32_t zero = 0;
    memcpy(bytes.data(), &zero, size < 4 ? size : 4);
    if (size > 4)
        memcpy(bytes.data() + 4, &seq, size < 8 ? size - 4 : 4);
    return bytes;
}

inline uint32_t Seq(const zotest::ProbeCall& c)
{
    uint32_t seq = UINT32_MAX;
    if (c.payload.size() >= 8)
        memcpy(&seq, c.payload.data() + 4, 4);
    return seq;
}

}  // namespace zobridgetest
