/*
 * Binds a datagram socket to a path and turns what arrives there into parsed syslog records.
 * Receive moves pending datagrams into m_records, which only grows, so an index from WaitForText
 * stays valid and can serve as a later starting point. Records, WaitFor and WaitForText all
 * collect through it on the caller's thread; nothing is read between calls.
 */
#include "support/syslog_sink.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

namespace zotest {

SyslogRecord ParseSyslogRecord(const std::string& datagram)
{
    SyslogRecord r;
    r.raw = datagram;
    const size_t close = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close == std::string::npos)
        return r;
    const int pri = atoi(datagram.substr(1, close - 1).c_str());
    // The time stamp "Mmm dd hh:mm:ss " follows the priority.
    const size_t head = close + 1 + 16;
    const size_t end = datagram.find(": ", head);
    if (datagram.size() < head || end == std::string::npos)
        return r;
    // The priority is facility * 8 + severity: 30 gives facility 3 and severity 6.
    r.facility = pri >> 3;
    r.severity = pri & 7;
    std::string tag = datagram.substr(head, end - head);
    // A tag "name[123]" splits into ident "name" and pid 123; atoi stops at the bracket. A tag
    // without brackets is kept whole and pid stays -1.
    if (!tag.empty() && tag.back() == ']') {
        const size_t open = tag.rfind('[');
        if (open != std::string::npos) {
            r.pid = (pid_t)atoi(tag.substr(open + 1).c_str());
            tag.erase(open);
        }
    }
    r.ident = tag;
    r.text = datagram.substr(end + 2);
    return r;
}

SyslogSink::SyslogSink(const std::string& path) : m_path(path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    // The size check above leaves room for the terminating null copied here.
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || bind(m_fd, (sockaddr*)&addr, sizeof addr) != 0)
        throw std::runtime_error("cannot bind a datagram socket at " + path);
}

SyslogSink::~SyslogSink()
{
    close(m_fd);
    // Closing a bound Unix socket leaves its file behind, and a later bind to the same path would
    // fail.
    unlink(m_path.c_str());
}

void SyslogSink::Receive(int timeoutMs)
{
    char buf[8192];
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return;
        const ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return;
        m_records.push_back(ParseSyslogRecord(std::string(buf, (size_t)n)));
        // Only the first poll may wait; after that the loop just empties what is already queued.
        timeoutMs = 0;
    }
}

const std::vector<SyslogRecord>& SyslogSink::Records()
{
    Receive(0);
    return m_records;
}

bool SyslogSink::WaitFor(const std::function<bool(const std::vector<SyslogRecord>&)>& cond,
                         std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Collecting and testing come before the deadline check, so even a zero deadline sees
        // records that have already arrived.
        Receive(0);
        if (cond(m_records))
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        Receive((int)std::min<long long>(left.count(), 50));
    }
}

int SyslogSink::WaitForText(const std::string& text, pid_t pid, size_t from, std::chrono::milliseconds deadline)
{
    int found = -1;
    WaitFor(
        [&](const std::vector<SyslogRecord>& records) {
            for (size_t i = from; i < records.size(); ++i) {
                if (records[i].text == text && (pid == -1 || records[i].pid == pid)) {
                    found = (int)i;
                    return true;
                }
            }
            return false;
        },
        deadline);
    return found;
}

}  // namespace zotest
