#pragma once
// Track identification: measure the file, cut a clip with ffmpeg, have it recognised and
// reduce the match to title, artist, album and cover address.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "audio_utils/recognizer.hpp"
#include "core/outcome.hpp"
#include "core/results.hpp"

namespace tunvera::audio_utils {

// Playing time in seconds from ffprobe, or 0 when it cannot be found out. Never fails.
boost::asio::awaitable<double> get_audio_duration_async(std::string file_path);

// Where a clip is cut from the file, in seconds: from `start` for `duration`, and once more
// from `retry` when that gives no usable clip (a start past the end, a broken frame). The
// positions are chosen by the caller (work/clips.hpp).
struct ClipPlan {
    std::int64_t start = 0;
    std::int64_t duration = 10;
    std::int64_t retry = 0;
};

// The match, or the failure with its text and kind (see FailureKind). Throws only when an
// existing clip cannot be removed. `patience` and `sent` as for recognize_clip.
boost::asio::awaitable<Outcome<Match>> identify_audio(Recognizer& recognizer, std::string file_path,
                                                      ClipPlan plan,
                                                      Patience patience = Patience::bounded,
                                                      std::int64_t* sent = nullptr);

// The match in a recognition answer: "Not recognized" (kind not_recognized) without a
// "track", the four values with one, a service_error naming the member when the answer has
// an unexpected shape.
Outcome<Match> reduce_match(const boost::json::object& match);

// How far a match can be trusted. "confident": |timeskew| and |frequencyskew| at most 1e-3
// and, where the answer has an offset, the clip placed within 15 s of where it was cut from
// the file, or the match naming the file's own title and artist; "probable": the low skews
// alone; "doubtful": the rest, skews the answer lacks included.
std::string match_confidence(const Match& match, std::string_view own_title,
                             std::string_view own_artist);

// The "text" of the first "Album" entry of a "SONG" section (null when that entry has no
// text), or empty text; a failure naming the member on unexpected shapes.
Outcome<Passed> extract_album(const boost::json::object& track);

}  // namespace tunvera::audio_utils
