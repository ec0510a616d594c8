#pragma once
// Tags as other programs read them: mutagen (through tests/support/tag_view.py), ffprobe,
// exiftool and eyeD3. Each reader is looked for once; a test skips when one is absent.
#include <boost/json/object.hpp>
#include <filesystem>
#include <optional>
#include <string>

namespace tunvera::testing {

// Why a reader cannot be used here (absent from this machine), or nothing when it can.
// Names: "mutagen", "ffprobe", "exiftool", "eyeD3".
std::optional<std::string> tag_reader_missing(const std::string& reader);

// mutagen's view: {"id3": {key: [texts]} or null, "version": [2, 3, 0] or null,
// "unknown": [frame ids it could not read], "ape": {key: [texts]}, "warnings": [...]}.
boost::json::object mutagen_view(const std::filesystem::path& file);

// The tags ffprobe gives for the file (format_tags), as key → text.
boost::json::object ffprobe_tags(const std::filesystem::path& file);

// ffprobe's measure of the first audio stream, as it prints them: seconds and bit/s.
struct ProbedAudio {
    std::string duration;
    std::string bit_rate;
};
ProbedAudio ffprobe_audio(const std::filesystem::path& file);

// What exiftool's validation and eyeD3 complain of: empty when nothing.
std::string exiftool_warnings(const std::filesystem::path& file);
std::string eyed3_warnings(const std::filesystem::path& file);

}  // namespace tunvera::testing
