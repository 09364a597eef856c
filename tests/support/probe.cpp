/*
 * Installs a copy of a plugin library and reads back what that copy logged. InstallProbe writes
 * the configuration to a ".conf" file beside the copy, and the readers open a ".log" file under
 * the same path, so the path it returns ties a copy to its records. ReadProbeLog decodes the whole
 * log at each call and ProbeCalls filters its result, while ProbeLogTail keeps a position and
 * running counts between calls.
 */
#include "support/probe.h"

#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace zotest {

std::string InstallProbe(const std::string& dir, const std::string& fileName, const ProbeConfig& config,
                         const std::string& library)
{
    const std::string path = dir + "/" + fileName;
    CopyFile(PluginPath(library), path);
    std::string text;
    for (const auto& kv : config)
        text += kv.first + "=" + kv.second + "\n";
    WriteFile(path + ".conf", text);
    return path;
}

static std::vector<uint8_t> Unhex(const std::string& s)
{
    std::vector<uint8_t> bytes;
    // Stopping at i + 1 < size leaves out an odd last digit and yields no bytes for an empty
    // string; "0aff" gives 10 and 255.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        bytes.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    return bytes;
}

std::vector<ProbeCall> ReadProbeLog(const std::string& soPath)
{
    std::vector<ProbeCall> calls;
    std::istringstream lines(ReadWholeLines(soPath + ".log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        ProbeCall call;
        std::string word;
        words >> call.entry;
        while (words >> word) {
            const auto eq = word.find('=');
            const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            if (key == "tid") call.tid = std::stoul(value);
            else if (key == "lwp") call.lwp = std::stol(value);
            else if (key == "in") call.in = Unhex(value);
            else if (key == "out") call.out = Unhex(value);
            else if (key == "payload") { call.payload = Unhex(value); call.hasPayload = true; }
        }
        calls.push_back(call);
    }
    return calls;
}

std::vector<ProbeCall> ProbeCalls(const std::string& soPath, const std::string& entry)
{
    std::vector<ProbeCall> calls;
    for (const auto& c : ReadProbeLog(soPath))
        if (c.entry == entry)
            calls.push_back(c);
    return calls;
}

size_t ProbeLogTail::Count(const std::string& entry)
{
    std::ifstream in(m_path, std::ios::binary);
    // The file is opened anew at each call, so the position has to be restored from m_read.
    in.seekg(static_cast<std::streamoff>(m_read));
    std::string line;
    // A line still being written has no end yet: it is counted at a later look.
    while (in && std::getline(in, line) && !in.eof()) {
        // getline drops the line end, so one byte is added for it: "Load tid=1" moves the position
        // by 11.
        m_read += line.size() + 1;
        ++m_counts[line.substr(0, line.find(' '))];
    }
    const auto found = m_counts.find(entry);
    return found == m_counts.end() ? 0 : found->second;
}

}  // namespace zotest
