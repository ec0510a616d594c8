#pragma once
// What a file's tag says now, read with TagLib: any ID3v2 version, ID3v1 (and APE) for the
// fields the ID3v2 tag leaves empty.
#include <optional>
#include <string>

#include "core/outcome.hpp"

namespace tunvera::tag_utils {

struct FileTags {
    std::string title;
    std::string artist;
    std::string album;
    bool front_cover = false;  // an ID3v2 picture of type 3 (cover, front)
    std::string id3_version;   // "ID3v2.3", "ID3v2.4", "ID3v2.2", "ID3v1", or empty for none
    double duration = 0;       // seconds; 0 when it cannot be found out
    // The legacy 8-bit encoding the texts above were decoded from ("windows-1251"), or
    // empty when they were read as the tag says (tag_utils/tag_quality.hpp).
    std::string encoding;
    bool usable = false;   // title and artist can stand without identification
    std::string track;     // the track number, "" when the tag has none
    int bitrate = 0;       // kbit/s (the average of a VBR file); 0 when it cannot be found out
    std::string year;      // four digits (or what the tag has), "" when none
    std::string genre;     // several genres joined by " / "
    std::string label;     // TPUB (APE "LABEL")
    bool picture = false;  // any ID3v2 picture, front cover or not
};

// Fails with the system's text when the file cannot be opened (file_error), or a short text
// when it is not a regular file (file_error) or holds no MPEG audio that TagLib can read
// (tag_error: not audio at all).
Outcome<FileTags> read_file_tags(const std::string& path);

}  // namespace tunvera::tag_utils
