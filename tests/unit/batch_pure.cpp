// The batch module's pure parts: where a second clip is cut, which file states are final,
// the state a batch is shown in, and when two matches name one track.
#include <gtest/gtest.h>

#include "batch/batches.hpp"

namespace tunvera::batch {
namespace {

TEST(BatchSecondPosition, FromTwoThirdsOrTheStartAndNeverTheFirstClipAgain) {
    struct Case {
        double duration;
        std::int64_t clip;
        std::int64_t first;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {45, 12, 0, 30},  // 30 + 12 fits in 45
        {240, 12, 0, 160},
        {36, 12, 0, 24},            // ends exactly at the end
        {35.9, 12, 0, 23},          // 23 + 12 still fits
        {30, 12, 0, std::nullopt},  // short: the start, which was the first clip
        {30, 12, 15, 0},            // short, first clip elsewhere: the start
        {0, 12, 15, 0},             // length unknown: the start
        {-1, 12, 0, std::nullopt},
        {90, 12, 60, std::nullopt},  // two thirds is where the first clip was
        {1e300 * 1e300, 12, 5, 0},   // not a length
    };
    for (const auto& c : cases)
        EXPECT_EQ(second_position(c.duration, c.clip, c.first), c.expected)
            << c.duration << " " << c.clip << " " << c.first;
}

TEST(BatchStates, FinalStatesAndTheShownState) {
    for (const char* s : {"queued", "working"})
        EXPECT_FALSE(is_final(s)) << s;
    for (const char* s :
         {"identified", "saved", "not_recognised", "failed", "skipped", "cancelled"})
        EXPECT_TRUE(is_final(s)) << s;
    EXPECT_EQ(shown_state("running", true, true), "waiting");
    EXPECT_EQ(shown_state("running", false, true), "running");  // not asking: not held up
    EXPECT_EQ(shown_state("running", true, false), "running");
    EXPECT_EQ(shown_state("paused", true, true), "paused");
    EXPECT_EQ(shown_state("cancelled", true, true), "cancelled");
}

TEST(BatchSameTrack, ByTrackKeyOrIsrcButNeverByEmptyValues) {
    EXPECT_TRUE(same_track("111", "", "111", ""));
    EXPECT_TRUE(same_track("111", "GB123", "222", "GB123"));
    EXPECT_FALSE(same_track("111", "GB123", "222", "US999"));
    EXPECT_FALSE(same_track("", "", "", ""));
    EXPECT_FALSE(same_track("", "GB123", "", ""));
}

}  // namespace
}  // namespace tunvera::batch
