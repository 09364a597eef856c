// The table of tracked streams on its own: the count after each start, the limit,
// restarts, sources apart, throttling and the close of a refused event's stream.
#include <gtest/gtest.h>

#include "events/stream_table.h"
#include "zodvr/plugin.h"

namespace {

TEST(StreamTable, AStreamAdmits766ContinuationsAfterEachStart)
{
    CStreamTable streams;
    EXPECT_EQ(streams.Track(5, false, false), EVENT_RESULT_NO_STREAM) << "A continuation needs an open stream.";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(streams.Track(5, true, false), EVENT_RESULT_OK);
        EXPECT_EQ(streams.Continuations(5), 0);
        for (int i = 0; i < 766; ++i)
            ASSERT_EQ(streams.Track(5, false, false), EVENT_RESULT_OK) << "continuation " << i + 1;
        EXPECT_EQ(streams.Continuations(5), 766);
        EXPECT_EQ(streams.Track(5, false, false), EVENT_RESULT_STREAM_LIMIT);
        EXPECT_EQ(streams.Continuations(5), -1) << "The 767th continuation should close the stream.";
        EXPECT_EQ(streams.Track(5, false, false), EVENT_RESULT_NO_STREAM);
    }
}

TEST(StreamTable, StartsRestartSourcesAreApartAndThrottlingCloses)
{
    struct Step {
        uint32_t sourceId;
        bool start, throttling;
        int32_t result;
        long count5, count6;  // afterwards
    } steps[] = {
        {5, true, false, EVENT_RESULT_OK, 0, -1},
        {5, false, false, EVENT_RESULT_OK, 1, -1},
        {6, false, false, EVENT_RESULT_NO_STREAM, 1, -1},
        {6, true, false, EVENT_RESULT_OK, 1, 0},
        {5, true, false, EVENT_RESULT_OK, 0, 0},             // a start restarts the count
        {5, false, true, EVENT_RESULT_THROTTLED, -1, 0},     // throttling closes the stream
        {5, true, true, EVENT_RESULT_THROTTLED, -1, 0},      // and leaves no stream at a start
        {6, false, false, EVENT_RESULT_OK, -1, 1},
        {5, true, false, EVENT_RESULT_OK, 0, 1},
    };
    CStreamTable streams;
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        EXPECT_EQ(streams.Track(s.sourceId, s.start, s.throttling), s.result);
        EXPECT_EQ(streams.Continuations(5), s.count5);
        EXPECT_EQ(streams.Continuations(6), s.count6);
    }
    streams.Close(6);
    EXPECT_EQ(streams.Continuations(6), -1) << "A closed stream should be gone.";
    streams.Close(7);
    EXPECT_EQ(streams.Continuations(5), 0) << "Closing a source without a stream should touch no other.";
}

}  // namespace
