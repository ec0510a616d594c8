#pragma once
// Writing the ID3v2.3 tag: the title, artist and album text frames and the front cover,
// every text in UTF-16 with a byte-order mark; every other frame of the tag kept.
#include <optional>
#include <string>

#include "core/outcome.hpp"

namespace tunvera::tags::id3 {

struct TagValues {
    std::string title;  // empty: the frame is left as it was
    std::string artist;
    std::string album;
    std::optional<std::string> picture;  // JPEG bytes; absent: the pictures are left alone
};

// Reads the tag of `path` (an empty one when there is none or it cannot be read), sets the
// values and writes it back. `picture_error` receives the reason when the picture could not
// be put in; the text frames are written all the same.
Outcome<bool> write_tag(const std::string& path, const TagValues& values,
                        std::string& picture_error);

}  // namespace tunvera::tags::id3
