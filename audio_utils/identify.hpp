#pragma once
// Track identification: measure the file, cut a clip with ffmpeg, have it recognised and
// reduce the match to title, artist, album and cover address.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

#include "audio_utils/recognizer.hpp"

namespace tunvera::audio_utils {

// Playing time in seconds from ffprobe, or 0 when it cannot be found out. Never fails.
boost::asio::awaitable<double> get_audio_duration_async(std::string file_path);

// The identification result: {"success": true, "title", "artist", "album", "coverart"}
// or {"success": false, "message", "reason"} (the kind of failure, see FailureKind). Throws
// only when an existing clip cannot be removed.
boost::asio::awaitable<boost::json::object> identify_audio(Recognizer& recognizer,
                                                           std::string file_path,
                                                           std::int64_t start_sec,
                                                           std::int64_t duration_sec);

// The result for a match record: "Not recognized" (reason "not_recognized") without a
// "track", the four values with
// one, a failure naming the member when the record has an unexpected shape.
boost::json::object reduce_match(const boost::json::object& match);

// The "text" of the first "Album" entry of a "SONG" section (null when that entry has no
// text), or empty text; a failure naming the member on unexpected shapes.
Outcome<boost::json::value> extract_album(const boost::json::object& track);

}  // namespace tunvera::audio_utils
