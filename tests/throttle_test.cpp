// The throttling state machine: admission's flag follows every reading, while the
// messages of a low-memory episode come once at its start and once at its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "support/core_fixture.h"

namespace {

const char* const kLow = "log:available system memory is low, throttling video";
const char* const kOk = "log:available system memory ok, not throttling video";

std::string Alarm(int throttling, long time)
{
    return "alarm:<?xml ?><zoDVR><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
           "\" Time=\"" + std::to_string(time) + "\" /></zoDVR>";
}

// What the core sent, as "log:<text>" and "alarm:<document>"; anything else is
// shown with its flags and type so that a stray event fails the comparison.
std::vector<std::string> Sent(dvrcore& core)
{
    std::vector<std::string> sent;
    for (const auto& e : zotest::TakeQueuedEvents(core)) {
        if (e.sourceId == CORE_ID && e.flags == EVENT_ROUTE_6 && e.type == EVENT_TYPE_LOG)
            sent.push_back("log:" + e.payload);
        else if (e.sourceId == CORE_ID && e.flags == EVENT_ROUTE_2 && e.type == EVENT_TYPE_XML)
            sent.push_back("alarm:" + e.payload);
        else
            sent.push_back("other flags=" + std::to_string(e.flags) + " type=" + std::to_string(e.type) + ": " +
                           e.payload);
    }
    return sent;
}

const long kNow = -1;  // m_lowMemorySince equals the time of the reading

// One reading at every second from `from` to `to` (0: only at `from`); after each,
// the expected state, and the messages expected after the first of them (none
// after the others).
struct Step {
    bool low;
    long from, to;
    bool throttling;
    long since;
    std::vector<std::string> sent;
};

void RunReadings(const char* what, const std::vector<Step>& steps)
{
    SCOPED_TRACE(what);
    zotest::TestCore c;
    for (const Step& s : steps) {
        for (long now = s.from; now <= (s.to ? s.to : s.from); ++now) {
            SCOPED_TRACE((s.low ? "low at " : "not low at ") + std::to_string(now));
            c.core.Throttle(s.low, now);
            EXPECT_EQ(CCoreTestPeer(c.core).m_bThrottling.load(), s.throttling) << "Admission should see the latest reading.";
            EXPECT_EQ(CCoreTestPeer(c.core).m_lowMemorySince, s.since == kNow ? now : s.since)
                << "The time of the last low reading is wrong.";
            EXPECT_EQ(Sent(c.core), now == s.from ? s.sent : std::vector<std::string>{})
                << "The messages of the episode are wrong.";
        }
    }
}

TEST(Throttle, AnEpisodeOpensAtOnceAndClosesAfterAFullMinuteWithoutLowMemory)
{
    RunReadings("readings example", {
        {false, 50, 0, false, 0, {}},  // no episode open: nothing happens
        {true, 100, 0, true, 100, {kLow, Alarm(1, 100)}},
        {true, 101, 130, true, kNow, {}},
        {false, 131, 0, false, 130, {}},
        {false, 132, 189, false, 130, {}},  // 59 seconds are not enough
        {false, 190, 0, false, 0, {kOk, Alarm(0, 130)}},
        {false, 191, 0, false, 0, {}},
        {true, 300, 0, true, 300, {kLow, Alarm(1, 300)}},  // a new episode
    });
    RunReadings("low again while recovering", {
        {true, 100, 0, true, 100, {kLow, Alarm(1, 100)}},
        {true, 101, 130, true, kNow, {}},
        {false, 131, 149, false, 130, {}},
        {true, 150, 0, true, 150, {}},  // the same episode, silently
        {false, 151, 0, false, 150, {}},
        {false, 190, 209, false, 150, {}},  // the minute counts again from 150
        {false, 210, 0, false, 0, {kOk, Alarm(0, 150)}},
    });
}

TEST(Throttle, AClockSetBackDuringAnEpisodeDelaysItsEndUntilTheLastLowTimeIsAMinutePast)
{
    RunReadings("set back while recovering", {
        {true, 1000, 0, true, 1000, {kLow, Alarm(1, 1000)}},
        {false, 1001, 0, false, 1000, {}},
        {false, 500, 560, false, 1000, {}},  // far more than a minute of readings, but earlier
        {false, 1059, 0, false, 1000, {}},
        {false, 1060, 0, false, 0, {kOk, Alarm(0, 1000)}},
    });
    RunReadings("low again after the clock went back", {
        {true, 1000, 0, true, 1000, {kLow, Alarm(1, 1000)}},
        {true, 500, 0, true, 500, {}},  // continues the episode with the earlier time
        {false, 501, 559, false, 500, {}},
        {false, 560, 0, false, 0, {kOk, Alarm(0, 500)}},
    });
}

}  // namespace
