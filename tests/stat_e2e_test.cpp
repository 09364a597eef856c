// The live counters of the real service as zodvr-stat reads them: counts that match
// what the test's plugins sent and received once dispatch has drained, refusals by
// result code, a plugin's own counters and the buffers it keeps, the segment of a
// stopped, a crashed and a restarted service, two services in two directories, a
// segment of another version and one the reader may not read; the JSON checked by
// python3's json module and the Prometheus text by the Prometheus client's parser.
// test-labels: e2e
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/stat_layout.h"
#include "core/stat_segment.h"
#include "support/probe.h"
#include "support/stat_json.h"
#include "support/test_support.h"

namespace {

using zotest::Contains;

const char kPressKey[] = "press any key to stop the core";

// Every sample of the Prometheus text, as "name{id}=value" lines (id empty for the
// service's own metrics), and each family's name and type as "family name=type".
const char kParsePrometheus[] = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(sys.stdin.read()):
    print('family %s=%s' % (f.name, f.type))
    for s in f.samples:
        print('%s{%s}=%d' % (s.name, s.labels.get('id', ''), int(s.value)))
)";

using zotest::kPython;
using zotest::Numbers;
using zotest::RunTool;

std::map<std::string, int64_t> JsonCounters(const std::string& dir) { return zotest::JsonCounters(ZO_STAT_PATH, dir); }

// A service staged in a temporary directory with its own HOME, started in the
// foreground with --counters, and the plugins the test gives it.
class Service {
public:
    explicit Service(const std::vector<std::pair<std::string, zotest::ProbeConfig>>& plugins)
    {
        const std::string exe = m_dir / "zodvrserver";
        zotest::CopyFile(zotest::ServerPath(), exe);
        chmod(exe.c_str(), 0755);
        zotest::MakeDir(m_dir / "plugins");
        for (const auto& plugin : plugins)
            zotest::InstallProbe(m_dir / "plugins", plugin.first, plugin.second, "counted");
        m_segment = "/dev/shm/" + zo::stat::SegmentName(zotest::RealPath(m_dir.path()));
    }
    ~Service()
    {
        m_server.reset();
        // A service killed by the test leaves its segment behind.
        unlink(m_segment.c_str());
    }

    void Start()
    {
        m_server.reset(new zotest::Process({m_dir / "zodvrserver", "-d", "--counters"}, {"HOME=" + m_dir.path()},
                                           m_dir.path()));
        ASSERT_TRUE(zotest::WaitUntil([this] { return Contains(m_server->Output(), kPressKey); }))
            << "the service should start:\n" << m_server->Output();
    }
    // The clean stop: a key on the console.
    int Stop()
    {
        m_server->WriteStdin("\n");
        return m_server->Wait();
    }
    void Kill()
    {
        kill(m_server->pid(), SIGKILL);
        m_server->Wait();
    }
    const std::string& Dir() const { return m_dir.path(); }
    const std::string& Segment() const { return m_segment; }
    pid_t Pid() const { return m_server->pid(); }
    std::map<std::string, uint64_t> Result(const std::string& plugin) const
    {
        return zotest::ReadCounts(m_dir / ("plugins/" + plugin + ".result"));
    }

private:
    zotest::TempDir m_dir;
    std::string m_segment;
    std::unique_ptr<zotest::Process> m_server;
};

int StatStatus(const std::string& dir, std::string* output = nullptr, const zotest::RunAs* as = nullptr)
{
    int status = 0;
    const std::string text = RunTool({ZO_STAT_PATH, dir}, "", &status, as);
    if (output)
        *output = text;
    return status;
}

const int kSend = 5000, kOrphans = 7, kStrays = 3, kKeep = 3, kPayload = 188;

TEST(StatE2E, CountsMatchWhatThePluginsSentAndReceived)
{
    Service service({{"sender.so",
                      {{"id", "0xC0C1"}, {"send", std::to_string(kSend)}, {"payload", std::to_string(kPayload)},
                       {"orphans", std::to_string(kOrphans)}, {"strays", std::to_string(kStrays)}}},
                     {"receiver.so", {{"id", "0xC0C2"}, {"mask1", "0xFFFFFFFF"}, {"keep", std::to_string(kKeep)}}}});
    service.Start();
    ASSERT_TRUE(zotest::WaitUntil([&] { return service.Result("sender.so")["done"] == 1; }));
    // Drained: dispatch took every admitted event, and the receiver's own count of
    // its Write calls has caught up with the core's.
    std::map<std::string, int64_t> c;
    ASSERT_TRUE(zotest::WaitUntil([&] {
        c = JsonCounters(service.Dir());
        return c["senders.c0c1.sent"] == kSend && c["events.admitted"] == c["events.dispatched"] &&
               c["senders.c0c2.write_calls"] == c["senders.c0c2.counters.writes"] && c["kept.buffers"] == kKeep;
    })) << "the counters should settle on what was sent";

    EXPECT_EQ(c["pid"], service.Pid());
    EXPECT_EQ(c["senders.c0c1.counters.accepted"], kSend) << "the sender's own counter";
    EXPECT_EQ(static_cast<int64_t>(service.Result("sender.so")["accepted"]), kSend);
    EXPECT_EQ(c["senders.c0c1.refused"], kOrphans + kStrays);
    EXPECT_EQ(c["refused.no_stream"], kOrphans) << "continuations of no stream are refused with 3";
    EXPECT_EQ(c["refused.halted"], kStrays) << "events of no reader thread are refused with 1";
    EXPECT_EQ(c["refused.stream_limit"] + c["refused.throttled"] + c["refused.no_memory"], 0);
    EXPECT_EQ(c["events.refused"], kOrphans + kStrays);
    // The receiver gets every event of the sender through Write, and the core's
    // messages that its mask selects.
    EXPECT_GE(c["senders.c0c2.write_calls"], kSend);
    EXPECT_EQ(c["senders.c0c2.sent"], 0);
    EXPECT_EQ(c["events.dispatched"], c["senders.c0c1.sent"] + c["senders.80000000.sent"]);
    EXPECT_EQ(c["events.delivered"], c["senders.c0c1.write_calls"] + c["senders.c0c1.ioctl_calls"] +
                                         c["senders.c0c2.write_calls"] + c["senders.c0c2.ioctl_calls"]);
    EXPECT_EQ(c["senders.c0c2.kept_buffers"], kKeep);
    EXPECT_GE(c["kept.bytes"], kKeep * kPayload);
    EXPECT_EQ(c["senders.c0c2.kept_bytes"], c["kept.bytes"]);
    EXPECT_EQ(c["queue.events"], 0);
    EXPECT_GE(c["queue.peak_events"], 1);
    EXPECT_GT(c["queue.bound_bytes"], 0);
    EXPECT_GE(c["dispatch.wake_ups"], 1);
    // About one call in sample_every is timed, the gaps drawn at random around it.
    const double sampledMean =
        double(c["senders.c0c2.write_calls"] + c["senders.c0c2.ioctl_calls"]) / c["sample_every"];
    EXPECT_GE(c["senders.c0c2.sampled_calls"], int64_t(sampledMean / 2));
    EXPECT_LE(c["senders.c0c2.sampled_calls"], int64_t(sampledMean * 3 / 2 + 1));
    EXPECT_GE(c["senders.c0c2.busy_ns_estimated"], c["senders.c0c2.sampled_ns"]);
    EXPECT_EQ(c["throttling.on"], 0);
    EXPECT_EQ(c["layout_version"], zo::stat::kLayoutVersion);

    // The same figures in the Prometheus text, as its parser reads them.
    int status = 0;
    const std::string text = RunTool({ZO_STAT_PATH, "--prometheus", service.Dir()}, "", &status);
    ASSERT_EQ(status, 0) << text;
    const std::string parsed = RunTool({kPython, "-c", kParsePrometheus}, text, &status);
    ASSERT_EQ(status, 0) << "the Prometheus parser should accept the output:\n" << text << parsed;
    const std::map<std::string, int64_t> p = Numbers(parsed);
    EXPECT_EQ(p.at("zodvr_up{}"), 1);
    EXPECT_EQ(p.at("zodvr_plugin_events_sent_total{0xc0c1}"), kSend);
    EXPECT_EQ(p.at("zodvr_plugin_events_refused_total{0xc0c1}"), kOrphans + kStrays);
    EXPECT_EQ(p.at("zodvr_plugin_own_accepted_total{0xc0c1}"), kSend);
    EXPECT_EQ(p.at("zodvr_plugin_kept_buffers{0xc0c2}"), kKeep);
    EXPECT_TRUE(Contains(parsed, "family zodvr_events_admitted=counter\n"));
    EXPECT_TRUE(Contains(parsed, "family zodvr_queue_events=gauge\n"));
    // Counters carry _total, and their values are those of the JSON.
    EXPECT_EQ(p.at("zodvr_events_admitted_total{}"), c["events.admitted"]);
    EXPECT_EQ(p.at("zodvr_deliveries_total{}"), c["events.delivered"]);

    // The plain report and one screen of the watch view name both plugins.
    std::string report;
    ASSERT_EQ(StatStatus(service.Dir(), &report), 0) << report;
    EXPECT_TRUE(Contains(report, "sender.so") && Contains(report, "receiver.so")) << report;
    const std::string watch = RunTool({ZO_STAT_PATH, "--watch", "--iterations=2", service.Dir()}, "", &status);
    EXPECT_EQ(status, 0) << watch;
    EXPECT_EQ(zotest::Count(watch, "receiver.so"), 2u) << watch;
    EXPECT_TRUE(Contains(watch, "SENT/s")) << watch;

    EXPECT_EQ(service.Stop(), 0);
}

TEST(StatE2E, StoppedCrashedAndRestartedServices)
{
    Service service({{"receiver.so", {{"id", "0xC0C2"}, {"mask1", "0xFFFFFFFF"}}}});
    std::string text;
    EXPECT_EQ(StatStatus(service.Dir(), &text), 69) << text;
    EXPECT_TRUE(Contains(text, "no service runs in")) << text;

    service.Start();
    ASSERT_EQ(StatStatus(service.Dir(), &text), 0) << text;
    struct stat st;
    ASSERT_EQ(stat(service.Segment().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "readable by the service's group only";
    const int64_t firstGeneration = JsonCounters(service.Dir())["pid"];
    EXPECT_EQ(firstGeneration, service.Pid());

    // A crash leaves the segment, which the reader tells from a live one.
    service.Kill();
    ASSERT_TRUE(zotest::FileExists(service.Segment()));
    EXPECT_EQ(StatStatus(service.Dir(), &text), 69) << text;
    EXPECT_TRUE(Contains(text, "ended without stopping")) << text;
    EXPECT_TRUE(Contains(text, std::to_string(firstGeneration))) << "the message names the process:\n" << text;

    // The next start replaces it; a clean stop removes it.
    service.Start();
    ASSERT_EQ(StatStatus(service.Dir(), &text), 0) << text;
    EXPECT_EQ(JsonCounters(service.Dir())["pid"], service.Pid());
    EXPECT_EQ(service.Stop(), 0);
    EXPECT_FALSE(zotest::FileExists(service.Segment())) << "a clean stop removes the segment";
    EXPECT_EQ(StatStatus(service.Dir(), &text), 69) << text;
}

TEST(StatE2E, TwoServicesInTwoDirectoriesKeepTheirOwnCounters)
{
    Service first({{"sender.so", {{"id", "0xC0C1"}, {"send", "100"}}}});
    Service second({{"sender.so", {{"id", "0xC0C1"}, {"send", "250"}}}});
    first.Start();
    second.Start();
    ASSERT_NE(first.Segment(), second.Segment());
    std::map<std::string, int64_t> a, b;
    ASSERT_TRUE(zotest::WaitUntil([&] {
        a = JsonCounters(first.Dir());
        b = JsonCounters(second.Dir());
        return a["senders.c0c1.sent"] == 100 && b["senders.c0c1.sent"] == 250;
    })) << "each service's reader should see only its own sender";
    EXPECT_EQ(a["pid"], first.Pid());
    EXPECT_EQ(b["pid"], second.Pid());
    EXPECT_EQ(first.Stop(), 0);
    EXPECT_EQ(b["pid"], JsonCounters(second.Dir())["pid"]) << "the other service's segment stays";
    EXPECT_EQ(second.Stop(), 0);
}

TEST(StatE2E, ASegmentOfAnotherVersionOrWithoutPermissionIsToldApart)
{
    // A segment of a later layout, where a service in this directory would put it.
    zotest::TempDir dir;
    const std::string path = "/dev/shm/" + zo::stat::SegmentName(zotest::RealPath(dir.path()));
    zo::stat::Segment segment = {};
    memcpy(segment.header.magic, zo::stat::kMagic, sizeof(segment.header.magic));
    segment.header.version = zo::stat::kLayoutVersion + 1;
    segment.header.segmentSize = sizeof(segment) + 64;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, &segment, sizeof(segment)), static_cast<ssize_t>(sizeof(segment)));
    close(fd);
    std::string text;
    EXPECT_EQ(StatStatus(dir.path(), &text), 65) << text;
    EXPECT_TRUE(Contains(text, "layout version " + std::to_string(zo::stat::kLayoutVersion + 1))) << text;
    unlink(path.c_str());

    if (geteuid() != 0)
        GTEST_SKIP() << "reading as another account needs root";
    Service service({{"receiver.so", {{"id", "0xC0C2"}, {"mask1", "0xFFFFFFFF"}}}});
    chmod(service.Dir().c_str(), 0755);
    service.Start();
    const zotest::RunAs nobody{65534, 65534};
    EXPECT_EQ(StatStatus(service.Dir(), &text, &nobody), 77) << text;
    EXPECT_TRUE(Contains(text, "no permission to read " + service.Segment())) << text;
    EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
