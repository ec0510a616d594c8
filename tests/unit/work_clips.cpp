// Where one file's clips are cut, and when two matches name one track.
#include <gtest/gtest.h>

#include "work/clips.hpp"
#include "work/one_file.hpp"

namespace tunvera::work {
namespace {

TEST(WorkSecondPosition, FromTwoThirdsOrTheStartAndNeverTheFirstClipAgain) {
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

TEST(WorkSameTrack, ByTrackKeyOrIsrcButNeverByEmptyValues) {
    EXPECT_TRUE(same_track("111", "", "111", ""));
    EXPECT_TRUE(same_track("111", "GB123", "222", "GB123"));
    EXPECT_FALSE(same_track("111", "GB123", "222", "US999"));
    EXPECT_FALSE(same_track("", "", "", ""));
    EXPECT_FALSE(same_track("", "GB123", "", ""));
}

}  // namespace
}  // namespace tunvera::work
