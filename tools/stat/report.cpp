/*
 * Turns one Snapshot into text, as a table for people, as JSON or in the Prometheus format,
 * without touching the segment itself. The reports take a finished copy, so the figures in one
 * report come from the same update of the counters. The table and the JSON share Refused for the
 * total, and all three use BusyNs for the estimated time, which keeps those figures alike. Pieces
 * are formatted by Format and appended to one string, or go through the JSON writer, and the
 * caller prints or serves the result.
 */
#include "tools/stat/report.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <vector>

#include "tools/examine/json_writer.h"

namespace zostat {

using zo::stat::Row;

namespace {

// Declared apart from the definition because GCC takes the format attribute in this place only on
// a declaration. With it the compiler checks the arguments against the format string, which
// matters with so many PRIu64 fields.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // Caps each result at 511 characters plus the terminator; vsnprintf cuts what goes beyond and
    // still ends the string. The sample lambda in PrometheusReport appends to a std::string
    // instead, so the directory label does not count towards this limit.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

std::string Utc(int64_t us)
{
    const time_t t = static_cast<time_t>(us / 1000000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// Indexed by the refusal kinds of the segment, as is kRefusalCodes, so the order must match
// zo::stat and both arrays must change together. The names are also JSON keys and cause labels in
// Prometheus, so renaming one changes what consumers see.
const char* const kRefusalNames[zo::stat::kRefusalKinds] = {"halted", "no_stream", "stream_limit", "throttled",
                                                             "no_memory"};
const int kRefusalCodes[zo::stat::kRefusalKinds] = {1, 3, 4, 5, -1};

uint64_t Refused(const zo::stat::Core& c)
{
    uint64_t all = 0;
    for (uint64_t r : c.refused)
        all += r;
    return all;
}

// Seconds as Prometheus wants them, from nanoseconds or microseconds.
std::string Seconds(uint64_t units, double perSecond) { return Format("%.9g", units / perSecond); }

// A label value: backslash, double quote and newline escaped.
std::string Label(const std::string& text)
{
    // Works byte by byte, which leaves UTF-8 intact because its multi-byte sequences contain no
    // ASCII values. A file name a"b comes out as a\"b.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// A plugin's counter name as a metric name: [a-zA-Z0-9_], never starting with a digit.
std::string MetricName(const char* name)
{
    // Each byte outside the set becomes one underscore, so queue-depth gives queue_depth and a
    // two-byte UTF-8 letter gives two underscores. Different names can therefore meet in one
    // metric name, which PrometheusReport allows for when it collects its families. An empty name
    // becomes unnamed.
    std::string out;
    for (const char* p = name; *p; ++p) {
        const char c = *p;
        out += ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') ? c : '_';
    }
    return out.empty() ? "unnamed" : out;
}

}  // namespace

// Scales the timed nanoseconds by the ratio of all Write and IOCTL calls to the timed ones, taken
// from the row's own counts and not from sampleEvery. With 1000 calls, 10 of them timed at 50000
// ns together, the result is 5000000 ns.
uint64_t BusyNs(const Row& row)
{
    const uint64_t calls = row.writeCalls + row.ioctlCalls;
    // Avoids a division by zero; a row may have calls with none of them timed yet, and then shows
    // no busy time.
    if (row.sampledCalls == 0)
        return 0;
    // The product is formed in double because sampledNs times calls could pass 64 bits. The cost
    // is some rounding in very large values, which an estimate can bear.
    return static_cast<uint64_t>(static_cast<double>(row.sampledNs) * calls / row.sampledCalls);
}

// Picks the largest units that fit and cuts the rest: 93784 s gives 1d02h03m without its 4
// seconds, 3723 s gives 1h02m03s and 75 s gives 1m15s. Only below a minute does a fraction show,
// as in 4.3s.
std::string Duration(uint64_t us)
{
    const uint64_t s = us / 1000000;
    if (s >= 86400)
        return Format("%" PRIu64 "d%02" PRIu64 "h%02" PRIu64 "m", s / 86400, s / 3600 % 24, s / 60 % 60);
    if (s >= 3600)
        return Format("%" PRIu64 "h%02" PRIu64 "m%02" PRIu64 "s", s / 3600, s / 60 % 60, s % 60);
    if (s >= 60)
        return Format("%" PRIu64 "m%02" PRIu64 "s", s / 60, s % 60);
    return Format("%.1fs", us / 1e6);
}

// Divides by 1024 until the value is below 1024 or TiB is reached, so 1536 gives 1.5 KiB, while
// 5000 TiB stay in TiB. Counts under 1024 print as whole bytes.
std::string Bytes(uint64_t bytes)
{
    if (bytes < 1024)
        return Format("%" PRIu64 " B", bytes);
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = bytes / 1024.0;
    int unit = 0;
    while (value >= 1024 && unit < 3)
        value /= 1024, ++unit;
    return Format("%.1f %s", value, units[unit]);
}

std::string Id(uint32_t id) { return Format("0x%" PRIx32, id); }

// Builds the table from the top down: the service line, the core's totals, then a row per sender
// with its own counters indented below it. The column widths in the heading and in the row format
// must be changed together. A value wider than its column pushes the rest of the line to the right
// and is not cut.
std::string PlainReport(const Snapshot& s, const std::string& directory)
{
    const zo::stat::Core& c = s.core;
    std::string out;
    out += Format("zodvr service in %s: process %" PRIu32 ", up %s (since %s)\n", directory.c_str(), s.header.pid,
                  Duration(c.uptimeUs).c_str(), Utc(s.header.startTime).c_str());
    out += Format("events     admitted %" PRIu64 ", refused %" PRIu64 ", dispatched %" PRIu64 ", delivered %" PRIu64
                  ", skipped %" PRIu64 "\n",
                  c.admitted, Refused(c), c.dispatched, c.delivered, c.skipped);
    out += Format("refused    halted (1) %" PRIu64 ", no stream (3) %" PRIu64 ", stream limit (4) %" PRIu64
                  ", throttled (5) %" PRIu64 ", -1 %" PRIu64 ": full queue %" PRIu64 ", no memory %" PRIu64
                  ", during the stop %" PRIu64 "\n",
                  c.refused[zo::stat::kHalted], c.refused[zo::stat::kNoStream], c.refused[zo::stat::kStreamLimit],
                  c.refused[zo::stat::kThrottled], c.refused[zo::stat::kNoMemory], c.refusedFullQueue,
                  c.refusedCopyFailed, c.refusedStopping);
    out += Format("queue      %" PRIu64 " events, %s of %s; peak %" PRIu64 " events, %s\n", c.queueEvents,
                  Bytes(c.queueBytes).c_str(), c.queueBound ? Bytes(c.queueBound).c_str() : "no bound",
                  c.queuePeakEvents, Bytes(c.queuePeakBytes).c_str());
    // Events per wake-up stays 0.0 until the first wake-up instead of dividing by zero.
    out += Format("dispatch   %" PRIu64 " wake-ups, %.1f events per wake-up\n", c.wakeUps,
                  c.wakeUps ? static_cast<double>(c.dispatched) / c.wakeUps : 0.0);
    out += Format("streams    %" PRIu64 " open; throttling %s, %" PRIu64 " episodes\n", c.streamsOpen,
                  c.throttling ? "on" : "off", c.throttleEpisodes);
    out += Format("readers    %" PRIu64 " active; read threads started %" PRIu64 ", refused %" PRIu64 "\n",
                  c.readersActive, c.readThreadsStarted, c.readThreadsRefused);
    out += Format("kept       %" PRIu64 " buffers, %s\n", c.keptBuffers, Bytes(c.keptBytes).c_str());
    out += Format("\n%-10s %-24s %5s %10s %8s %10s %8s %9s %9s %9s %5s\n", "ID", "FILE", "OPEN", "SENT", "REFUSED",
                  "WRITE", "IOCTL", "BUSY", "AVG", "SLOWEST", "KEPT");
    for (const Row& row : s.rows) {
        // The average divides the estimated busy time by all calls, which comes to the mean of the
        // timed ones. With 5000000 ns over 1000 calls, BUSY shows 0.005s and AVG 5.0us.
        const uint64_t calls = row.writeCalls + row.ioctlCalls;
        const uint64_t busy = BusyNs(row);
        out += Format("%-10s %-24s %5" PRId32 " %10" PRIu64 " %8" PRIu64 " %10" PRIu64 " %8" PRIu64 " %8.3fs %7.1fus %7.1fus %5" PRIu64 "\n",
                      Id(row.id).c_str(), row.file, row.openCode, row.sent, row.refused, row.writeCalls, row.ioctlCalls,
                      busy / 1e9, calls ? busy / 1e3 / calls : 0.0, row.slowestNs / 1e3, row.keptBuffers);
        // The count comes from shared memory and Read bounds only the number of rows, so the
        // second test is what keeps the index inside the array.
        for (uint32_t i = 0; i < row.ownCount && i < zo::stat::kMaxOwnCounters; ++i)
            out += Format("%-10s   %s %" PRIu64 "\n", "", row.own[i].name, row.own[i].value);
    }
    out += Format("\nWrite and IOCTL times: about one call in %" PRIu32 " is timed; BUSY is estimated from those.\n",
                  s.header.sampleEvery);
    return out;
}

// Writes the snapshot as one object. Each BeginObject or BeginArray needs its End in the right
// place, or later members would land in the wrong object. Durations and sizes stay in their raw
// units, named in the key, and the inputs of busy_ns_estimated are written beside it, so a
// consumer can repeat the estimate.
std::string JsonReport(const Snapshot& s, const std::string& directory, const std::string& path)
{
    const zo::stat::Core& c = s.core;
    zoexamine::CJsonWriter j;
    j.BeginObject();
    j.Member("directory", directory).Member("segment", path);
    j.Member("layout_version", static_cast<int64_t>(s.header.version));
    // Sixteen hex digits in a string, since a reader that holds JSON numbers as doubles would
    // round integers above 2^53.
    j.Member("generation", Format("%016" PRIx64, s.header.generation));
    j.Member("pid", static_cast<int64_t>(s.header.pid));
    j.Member("start_time_us", s.header.startTime).Member("updated_time_us", c.updatedTime);
    j.Member("uptime_us", static_cast<int64_t>(c.uptimeUs));
    j.Member("sample_every", static_cast<int64_t>(s.header.sampleEvery));
    j.Key("events").BeginObject();
    j.Member("admitted", static_cast<int64_t>(c.admitted)).Member("refused", static_cast<int64_t>(Refused(c)));
    j.Member("dispatched", static_cast<int64_t>(c.dispatched)).Member("delivered", static_cast<int64_t>(c.delivered));
    j.Member("skipped", static_cast<int64_t>(c.skipped));
    j.EndObject();
    j.Key("refused").BeginObject();
    for (int k = 0; k < zo::stat::kRefusalKinds; ++k)
        j.Member(kRefusalNames[k], static_cast<int64_t>(c.refused[k]));
    j.Key("no_memory_by_cause").BeginObject();
    j.Member("full_queue", static_cast<int64_t>(c.refusedFullQueue));
    j.Member("copy_failed", static_cast<int64_t>(c.refusedCopyFailed));
    j.Member("stopping", static_cast<int64_t>(c.refusedStopping));
    j.EndObject().EndObject();
    j.Key("queue").BeginObject();
    j.Member("events", static_cast<int64_t>(c.queueEvents)).Member("bytes", static_cast<int64_t>(c.queueBytes));
    j.Member("bound_bytes", static_cast<int64_t>(c.queueBound));
    j.Member("peak_events", static_cast<int64_t>(c.queuePeakEvents));
    j.Member("peak_bytes", static_cast<int64_t>(c.queuePeakBytes));
    j.EndObject();
    j.Key("dispatch").BeginObject().Member("wake_ups", static_cast<int64_t>(c.wakeUps)).EndObject();
    j.Member("streams_open", static_cast<int64_t>(c.streamsOpen));
    j.Key("throttling").BeginObject().Member("on", c.throttling != 0);
    j.Member("episodes", static_cast<int64_t>(c.throttleEpisodes)).EndObject();
    j.Key("readers").BeginObject().Member("active", static_cast<int64_t>(c.readersActive));
    j.Member("started", static_cast<int64_t>(c.readThreadsStarted));
    j.Member("refused", static_cast<int64_t>(c.readThreadsRefused)).EndObject();
    j.Key("kept").BeginObject().Member("buffers", static_cast<int64_t>(c.keptBuffers));
    j.Member("bytes", static_cast<int64_t>(c.keptBytes)).EndObject();
    j.Key("senders").BeginArray();
    for (const Row& row : s.rows) {
        j.BeginObject();
        j.Member("id", static_cast<int64_t>(row.id)).Member("file", std::string(row.file));
        j.Member("core", row.id == 0x80000000u).Member("open_code", static_cast<int64_t>(row.openCode));
        j.Member("sent", static_cast<int64_t>(row.sent)).Member("refused", static_cast<int64_t>(row.refused));
        j.Member("write_calls", static_cast<int64_t>(row.writeCalls));
        j.Member("ioctl_calls", static_cast<int64_t>(row.ioctlCalls));
        j.Member("sampled_calls", static_cast<int64_t>(row.sampledCalls));
        j.Member("sampled_ns", static_cast<int64_t>(row.sampledNs));
        j.Member("busy_ns_estimated", static_cast<int64_t>(BusyNs(row)));
        j.Member("slowest_call_ns", static_cast<int64_t>(row.slowestNs));
        j.Member("slowest_call_time_us", row.slowestTime);
        j.Member("kept_buffers", static_cast<int64_t>(row.keptBuffers));
        j.Member("kept_bytes", static_cast<int64_t>(row.keptBytes));
        j.Key("counters").BeginObject();
        for (uint32_t i = 0; i < row.ownCount && i < zo::stat::kMaxOwnCounters; ++i)
            j.Member(row.own[i].name, static_cast<int64_t>(row.own[i].value));
        j.EndObject();
        j.EndObject();
    }
    j.EndArray();
    j.EndObject();
    return j.Text() + "\n";
}

// Writes each metric as a family, its HELP and TYPE lines first and then its samples, since the
// format wants all lines of a metric together. That is why the per-plugin part loops over metrics
// outside and rows inside. A null s is allowed and gives only zodvr_up 0, which Answer serves
// while no service is live.
std::string PrometheusReport(const Snapshot* s, const std::string& directory)
{
    std::string out;
    const std::string dir = "directory=\"" + Label(directory) + "\"";
    const auto family = [&out](const char* name, const char* type, const char* help) {
        out += Format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    };
    // Puts the directory label on each sample, so the counters of several services stay apart when
    // they are collected together. Further labels must come in already escaped and without a
    // leading comma; an empty string means there are none.
    const auto sample = [&out, &dir](const std::string& name, const std::string& labels, const std::string& value) {
        out += name + "{" + dir + (labels.empty() ? "" : "," + labels) + "} " + value + "\n";
    };
    const auto number = [](uint64_t v) { return Format("%" PRIu64, v); };
    family("zodvr_up", "gauge", "Whether a running service publishes its counters in the directory.");
    sample("zodvr_up", "", s ? "1" : "0");
    if (!s)
        return out;
    const zo::stat::Core& c = s->core;
    family("zodvr_start_time_seconds", "gauge", "When the service started, in seconds since the epoch.");
    sample("zodvr_start_time_seconds", "", Seconds(s->header.startTime, 1e6));
    family("zodvr_uptime_seconds", "gauge", "How long the service has run.");
    sample("zodvr_uptime_seconds", "", Seconds(c.uptimeUs, 1e6));
    family("zodvr_events_admitted_total", "counter", "Events accepted into the queue.");
    sample("zodvr_events_admitted_total", "", number(c.admitted));
    family("zodvr_events_refused_total", "counter", "Events refused, by result code and, for -1, by cause.");
    // Stops before kNoMemory because the three samples after the loop report that kind by cause.
    // Adding its total as well would count those refusals twice in a sum over the metric.
    for (int k = 0; k < zo::stat::kNoMemory; ++k)
        sample("zodvr_events_refused_total", Format("result=\"%d\",cause=\"%s\"", kRefusalCodes[k], kRefusalNames[k]),
               number(c.refused[k]));
    sample("zodvr_events_refused_total", "result=\"-1\",cause=\"full_queue\"", number(c.refusedFullQueue));
    sample("zodvr_events_refused_total", "result=\"-1\",cause=\"copy_failed\"", number(c.refusedCopyFailed));
    sample("zodvr_events_refused_total", "result=\"-1\",cause=\"stopping\"", number(c.refusedStopping));
    family("zodvr_events_dispatched_total", "counter", "Events the dispatch thread has taken from the queue.");
    sample("zodvr_events_dispatched_total", "", number(c.dispatched));
    family("zodvr_deliveries_total", "counter", "Write and IOCTL calls of the dispatch thread.");
    sample("zodvr_deliveries_total", "", number(c.delivered));
    family("zodvr_deliveries_skipped_total", "counter", "Deliveries skipped for want of memory for a reference.");
    sample("zodvr_deliveries_skipped_total", "", number(c.skipped));
    family("zodvr_queue_events", "gauge", "Events queued now.");
    sample("zodvr_queue_events", "", number(c.queueEvents));
    family("zodvr_queue_bytes", "gauge", "Bytes the queued events hold now.");
    sample("zodvr_queue_bytes", "", number(c.queueBytes));
    family("zodvr_queue_bound_bytes", "gauge", "The bound on the bytes queued events may hold.");
    sample("zodvr_queue_bound_bytes", "", number(c.queueBound));
    family("zodvr_queue_peak_events", "gauge", "The most events dispatch found queued at once since the start.");
    sample("zodvr_queue_peak_events", "", number(c.queuePeakEvents));
    family("zodvr_queue_peak_bytes", "gauge", "The most bytes queued at once since the start.");
    sample("zodvr_queue_peak_bytes", "", number(c.queuePeakBytes));
    family("zodvr_dispatch_wakeups_total", "counter", "Wake-ups of the dispatch thread.");
    sample("zodvr_dispatch_wakeups_total", "", number(c.wakeUps));
    family("zodvr_streams_open", "gauge", "Tracked streams open now.");
    sample("zodvr_streams_open", "", number(c.streamsOpen));
    family("zodvr_throttling", "gauge", "1 while memory is short and tracked streams are refused.");
    sample("zodvr_throttling", "", number(c.throttling));
    family("zodvr_throttle_episodes_total", "counter", "Low-memory episodes since the start.");
    sample("zodvr_throttle_episodes_total", "", number(c.throttleEpisodes));
    family("zodvr_readers_active", "gauge", "Read threads registered now.");
    sample("zodvr_readers_active", "", number(c.readersActive));
    family("zodvr_read_threads_started_total", "counter", "Read threads started for read requests.");
    sample("zodvr_read_threads_started_total", "", number(c.readThreadsStarted));
    family("zodvr_read_threads_refused_total", "counter", "Read threads the system would not start.");
    sample("zodvr_read_threads_refused_total", "", number(c.readThreadsRefused));
    family("zodvr_kept_buffers", "gauge", "Payload buffers plugins hold past their call.");
    sample("zodvr_kept_buffers", "", number(c.keptBuffers));
    family("zodvr_kept_bytes", "gauge", "Bytes of the payload buffers plugins hold.");
    sample("zodvr_kept_bytes", "", number(c.keptBytes));

    const auto rowLabels = [](const Row& row) {
        return Format("id=\"%s\",file=\"%s\"", Id(row.id).c_str(), Label(row.file).c_str());
    };
    // One entry of the table below describes a whole metric. The value member is a plain function
    // pointer, so the lambdas given to it cannot capture anything and must get all they need from
    // the row.
    struct PerRow {
        const char* name;
        const char* type;
        const char* help;
        std::string (*value)(const Row&);
    };
    const PerRow perRow[] = {
        {"zodvr_plugin_events_sent_total", "counter", "Events of this sender dispatch has taken.",
         [](const Row& r) { return Format("%" PRIu64, r.sent); }},
        {"zodvr_plugin_events_refused_total", "counter", "Events of this sender the core refused.",
         [](const Row& r) { return Format("%" PRIu64, r.refused); }},
        {"zodvr_plugin_write_calls_total", "counter", "Write calls of the dispatch thread.",
         [](const Row& r) { return Format("%" PRIu64, r.writeCalls); }},
        {"zodvr_plugin_ioctl_calls_total", "counter", "IOCTL calls of the dispatch thread.",
         [](const Row& r) { return Format("%" PRIu64, r.ioctlCalls); }},
        {"zodvr_plugin_sampled_calls_total", "counter", "Write and IOCTL calls that were timed.",
         [](const Row& r) { return Format("%" PRIu64, r.sampledCalls); }},
        {"zodvr_plugin_sampled_call_seconds_total", "counter", "Time inside the timed calls.",
         [](const Row& r) { return Seconds(r.sampledNs, 1e9); }},
        {"zodvr_plugin_busy_seconds_total", "counter", "Time inside Write and IOCTL, estimated from the timed calls.",
         [](const Row& r) { return Seconds(BusyNs(r), 1e9); }},
        {"zodvr_plugin_slowest_call_seconds", "gauge", "The slowest timed call.",
         [](const Row& r) { return Seconds(r.slowestNs, 1e9); }},
        {"zodvr_plugin_slowest_call_time_seconds", "gauge", "When the slowest timed call ended, since the epoch.",
         [](const Row& r) { return Seconds(static_cast<uint64_t>(r.slowestTime), 1e6); }},
        {"zodvr_plugin_kept_buffers", "gauge", "Payload buffers the plugin holds now.",
         [](const Row& r) { return Format("%" PRIu64, r.keptBuffers); }},
        {"zodvr_plugin_kept_bytes", "gauge", "Bytes of the payload buffers the plugin holds now.",
         [](const Row& r) { return Format("%" PRIu64, r.keptBytes); }},
    };
    for (const PerRow& m : perRow) {
        family(m.name, m.type, m.help);
        for (const Row& row : s->rows)
            sample(m.name, rowLabels(row), m.value(row));
    }
    // A plugin's own counters: a family per name, each plugin that has it a sample.
    std::vector<std::string> names;
    // This first pass gathers the distinct family names in order of first appearance; the second
    // writes them. Names are compared after MetricName, so hit-rate of one plugin and hit_rate of
    // another become one family with a sample each, and its TYPE line is written once.
    for (const Row& row : s->rows)
        for (uint32_t i = 0; i < row.ownCount && i < zo::stat::kMaxOwnCounters; ++i) {
            // The prefix keeps a plugin's counter from colliding with the built-in metrics, and it
            // makes the full name start with a letter whatever the plugin chose.
            const std::string name = "zodvr_plugin_own_" + MetricName(row.own[i].name) + "_total";
            bool seen = false;
            for (const std::string& n : names)
                seen = seen || n == name;
            if (!seen)
                names.push_back(name);
        }
    for (const std::string& name : names) {
        family(name.c_str(), "counter", "A counter the plugin publishes of its own.");
        for (const Row& row : s->rows)
            for (uint32_t i = 0; i < row.ownCount && i < zo::stat::kMaxOwnCounters; ++i)
                if ("zodvr_plugin_own_" + MetricName(row.own[i].name) + "_total" == name)
                    sample(name, rowLabels(row), Format("%" PRIu64, row.own[i].value));
    }
    return out;
}

}  // namespace zostat
