// The window of durable exports: the ring goes only up to the first export not
// acknowledged, and only the current attempt of an export counts.
#include <gtest/gtest.h>

#include "publish_window.h"

namespace {

using zobridge::CPublishWindow;

// Attempts are told apart by address only.
const char kFirst = 0, kSecond = 0, kThird = 0;

TEST(PublishWindow, LetsTheRingGoUpToTheFirstExportNotAcknowledged)
{
    CPublishWindow w;
    for (uint64_t seq = 1; seq <= 3; ++seq)
        w.Sent(seq, seq * 100, &kFirst);
    w.Acked(2, &kFirst);
    uint64_t end = 0;
    EXPECT_EQ(w.TakeAcked(end), 0u) << "An acknowledgement behind an open one should free nothing yet.";
    w.Acked(1, &kFirst);
    ASSERT_EQ(w.TakeAcked(end), 2u);
    EXPECT_EQ(end, 200u) << "The ring should go up to behind the second record.";
    EXPECT_EQ(w.Size(), 1u);
    EXPECT_FALSE(w.IsAcked(3));
    w.Acked(3, &kFirst);
    EXPECT_TRUE(w.IsAcked(3));
    ASSERT_EQ(w.TakeAcked(end), 1u);
    EXPECT_EQ(end, 300u);
    EXPECT_FALSE(w.TakeFailed());
}

TEST(PublishWindow, AnswersForAnAttemptSentAgainOrAlreadyReleasedArePassedOver)
{
    CPublishWindow w;
    w.Sent(7, 70, &kFirst);
    w.Sent(8, 80, &kFirst);
    w.Failed(7, &kFirst);
    EXPECT_TRUE(w.TakeFailed()) << "A failed attempt should make the publisher send again.";
    EXPECT_FALSE(w.TakeFailed()) << "A failure is told once.";
    // Both go again; the first attempt of 8 answers late, as a timeout.
    w.Sent(7, 70, &kSecond);
    w.Sent(8, 80, &kSecond);
    w.Failed(8, &kFirst);
    EXPECT_FALSE(w.TakeFailed()) << "The failure of an attempt sent again should not count.";
    w.Acked(7, &kFirst);
    uint64_t end = 0;
    EXPECT_EQ(w.TakeAcked(end), 0u) << "The acknowledgement of an earlier attempt should not count.";
    w.Acked(7, &kSecond);
    w.Acked(8, &kSecond);
    ASSERT_EQ(w.TakeAcked(end), 2u);
    EXPECT_EQ(end, 80u);
    w.Acked(8, &kThird);
    w.Failed(8, &kSecond);
    EXPECT_FALSE(w.TakeFailed()) << "Answers for a released export should be passed over.";
    w.Sent(9, 90, &kFirst);
    w.Acked(9, &kFirst);
    w.Failed(9, &kFirst);
    EXPECT_FALSE(w.TakeFailed()) << "A timeout after the acknowledgement should not undo it.";
    EXPECT_EQ(w.Clear(), 1u);
    EXPECT_EQ(w.Size(), 0u);
}

}  // namespace
