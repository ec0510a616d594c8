#pragma once
// Writing the ID3v2.3 tag: the text frames asked for and the front cover, every text in
// UTF-16 with a byte-order mark; every other frame of the tag kept, the values of an ID3v1
// or APE tag taken in, and those end tags rewritten with the new values (tag_utils/keep.hpp).
#include <optional>
#include <string>

#include "core/outcome.hpp"

namespace tunvera::tag_utils::id3 {

struct TagValues {
    std::string title;  // empty: the frame is left as it was
    std::string artist;
    std::string album;
    std::string year;                    // TYER
    std::string genre;                   // TCON
    std::string label;                   // TPUB
    std::string isrc;                    // TSRC
    std::string lyrics;                  // USLT, language "XXX", no description
    std::optional<std::string> picture;  // JPEG bytes; absent: the pictures are left alone
};

struct Written {
    bool changed = false;       // whether the tag write changed any byte
    std::string picture_error;  // why the picture could not be put in, if it could not
};

// Reads the tag of `source` (an empty one when there is none or it cannot be read), sets the
// values, and writes the whole tagged file to `out_fd`, an empty file named `out_path`.
// `source` itself is only read.
Outcome<Written> write_tagged_copy(const std::string& source, int out_fd,
                                   const std::string& out_path, const TagValues& values);

// Whether the ID3v2 tags of the two files hold the same frames, byte for byte and in the
// same order (padding aside); a file without a tag holds none.
Outcome<bool> same_tag_values(const std::string& a, const std::string& b);
// The same for two open files (read through copies of the descriptors); `shown_a` and
// `shown_b` name them in errors.
Outcome<bool> same_tag_values(int a, const std::string& shown_a, int b, const std::string& shown_b);

}  // namespace tunvera::tag_utils::id3
