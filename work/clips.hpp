#pragma once
// Where the clips of a file are cut: the one owner of clip positions. The file's playing
// time is measured once and every position is drawn from it.
#include <cstdint>
#include <optional>

#include "audio_utils/identify.hpp"

namespace tunvera::work {

// The window moved back so that it ends at the end of the file; an unknown playing time (0)
// leaves it alone.
std::int64_t fitted_start(double playing_time, std::int64_t start, std::int64_t duration);

// The first clip: the asked-for window fitted into the file, and from the file's start when
// that window gives no usable clip.
audio_utils::ClipPlan first_clip(double playing_time, std::int64_t start, std::int64_t duration);

// Where the second clip of a file not recognised at `first_start` is cut: from two thirds
// of the file, or from the start when a clip from there would run past the end. Nothing
// when that is the first clip again.
std::optional<std::int64_t> second_position(double playing_time, std::int64_t duration,
                                            std::int64_t first_start);

// The second clip, when there is one (second_position).
std::optional<audio_utils::ClipPlan> second_clip(double playing_time, std::int64_t start,
                                                 std::int64_t duration);

}  // namespace tunvera::work
