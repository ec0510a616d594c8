/*
 * Computes whole-second clip positions from a playing time, without keeping state. The asked-for
 * window is slid back until it ends inside the file; a second clip starts at two thirds, or at
 * zero when it would not fit there, and passes through the same fitting.
 */
#include "work/clips.hpp"

#include <cmath>

namespace tunvera::work {

// Compared in long double so that start + duration cannot overflow.
std::int64_t fitted_start(double playing_time, std::int64_t start, std::int64_t duration) {
    // The negated test also catches NaN, which then counts as unknown like zero.
    if (!(playing_time > 0))
        return start;
    const long double end = static_cast<long double>(start) + static_cast<long double>(duration);
    if (!(end > playing_time))
        return start;
    // With 20 s, start 15 and duration 10, the window would end at 25, so it moves to 10; a file
    // shorter than the duration starts at 0.
    if (playing_time >= static_cast<double>(duration)) {
        // Lies in [0, start) here, so it fits.
        return static_cast<std::int64_t>(std::trunc(static_cast<long double>(playing_time) -
                                                    static_cast<long double>(duration)));
    }
    return 0;
}

audio_utils::ClipPlan first_clip(double playing_time, std::int64_t start, std::int64_t duration) {
    return audio_utils::ClipPlan{fitted_start(playing_time, start, duration), duration, 0};
}

std::optional<std::int64_t> second_position(double playing_time, std::int64_t duration,
                                            std::int64_t first_start) {
    std::int64_t start = 0;
    // Infinity must not reach the integer cast, which would be undefined.
    if (playing_time > 0 && std::isfinite(playing_time)) {
        start = static_cast<std::int64_t>(std::floor(playing_time * 2 / 3));
        if (static_cast<double>(start + duration) > playing_time)
            start = 0;
    }
    if (start == first_start)
        return std::nullopt;
    return start;
}

std::optional<audio_utils::ClipPlan> second_clip(double playing_time, std::int64_t start,
                                                 std::int64_t duration) {
    const auto at = second_position(playing_time, duration, start);
    if (!at)
        return std::nullopt;
    return first_clip(playing_time, *at, duration);
}

}  // namespace tunvera::work
