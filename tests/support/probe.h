// Copies of the probe plugin: their configuration and the calls they recorded.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zotest {

// One call the probe received.
struct ProbeCall {
    std::string entry;  // "Load", "Write", ...
    unsigned long tid = 0;  // the calling thread's pthread id
    long lwp = 0;           // and its system id
    std::vector<uint8_t> in, out, payload;
    bool hasPayload = false;

    // The input or output record as the given record type; all zero where the log
    // line held less.
    template <class T> T In() const { return As<T>(in); }
    template <class T> T Out() const { return As<T>(out); }

private:
    template <class T> static T As(const std::vector<uint8_t>& bytes)
    {
        T t{};
        if (!bytes.empty())
            memcpy(&t, bytes.data(), std::min(sizeof t, bytes.size()));
        return t;
    }
};

typedef std::vector<std::pair<std::string, std::string>> ProbeConfig;

// Copies the probe library to dir/fileName and writes its configuration beside it;
// returns the full path of the copy.
std::string InstallProbe(const std::string& dir, const std::string& fileName, const ProbeConfig& config = {},
                         const std::string& library = "probe");
// The calls recorded by the copy at soPath, in order.
std::vector<ProbeCall> ReadProbeLog(const std::string& soPath);
// Only the calls to one entry point.
std::vector<ProbeCall> ProbeCalls(const std::string& soPath, const std::string& entry);

// Counts the calls a copy records as its log grows, reading each line once: for
// waits on long logs, which decoding the whole log at every look would slow down
// in proportion to its length.
class ProbeLogTail {
public:
    explicit ProbeLogTail(const std::string& soPath) : m_path(soPath + ".log") {}
    // The calls to entry recorded so far.
    size_t Count(const std::string& entry);

private:
    std::string m_path;
    uint64_t m_read = 0;                    // bytes of whole lines counted
    std::map<std::string, size_t> m_counts;  // by entry point
};

}  // namespace zotest
