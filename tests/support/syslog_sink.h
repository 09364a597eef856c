// The receiving end of the system log inside a private mount namespace: a
// datagram socket bound to a path, as a system log daemon owns /dev/log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zotest {

// One record as the C library's syslog sends it: "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
struct SyslogRecord {
    int facility = -1;  // the facility number (LOG_DAEMON >> 3 is 3)
    int severity = -1;  // LOG_ERR, LOG_INFO, ...
    std::string ident;
    pid_t pid = -1;     // -1 when the record carries none
    std::string text;
    std::string raw;
};

// Parses one datagram; a record it cannot read keeps only raw.
SyslogRecord ParseSyslogRecord(const std::string& datagram);

class SyslogSink {
public:
    explicit SyslogSink(const std::string& path);
    ~SyslogSink();
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    const std::string& path() const { return m_path; }
    // Every record received so far, in order of arrival.
    const std::vector<SyslogRecord>& Records();
    // Receives until cond holds for the records so far or the deadline passes.
    bool WaitFor(const std::function<bool(const std::vector<SyslogRecord>&)>& cond,
                 std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Waits for a record at index from or later whose text is text (and, when pid
    // is not -1, from pid); returns its index in Records(), or -1.
    int WaitForText(const std::string& text, pid_t pid = -1, size_t from = 0,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20));

private:
    void Receive(int timeoutMs);

    std::string m_path;
    int m_fd = -1;
    std::vector<SyslogRecord> m_records;
};

}  // namespace zotest
