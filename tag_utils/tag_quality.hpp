#pragma once
// Whether a tag can stand without identification: junk values ("Unknown Artist", "Track 01",
// a web address) and text in a legacy 8-bit encoding that a reader takes for ISO-8859-1
// ("Óòåêàé" for "Утекай") mean the file still needs identifying.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunvera::tag_utils {

// A placeholder: empty, a stand-in name ("Unknown Artist", "Unknown", "Artist", "Title",
// "Track 01", "Audio Track"), only digits, or a web address or site name anywhere in it.
bool is_placeholder(std::string_view text);

// Text that was decoded with the wrong encoding: a replacement character, UTF-8 read as
// ISO-8859-1 ("BjÃ¶rk"), or letters nearly all from the accented half of ISO-8859-1
// (an 8-bit Cyrillic or Greek text read as ISO-8859-1).
bool looks_garbled(std::string_view text);

struct Legacy {
    std::string encoding;              // e.g. "windows-1251"
    std::vector<std::string> decoded;  // the fields, as UTF-8, in the order given
};

// For fields whose characters all lie in ISO-8859-1 (as TagLib gives $00 frames and ID3v1),
// the legacy encoding of a non-Latin script they are really in, detected by uchardet over
// all of them, with their decoded text. Nothing when they are plain ISO-8859-1 (or ASCII),
// or the detected encoding is another Latin one that cannot be told from it in a few words.
std::optional<Legacy> decode_legacy(const std::vector<std::string>& latin1_fields);

// One more field of the same tag in the encoding decode_legacy found for the others; the
// field as it is when it is not in ISO-8859-1's range or does not decode.
std::string decode_as(const std::string& latin1_field, const std::string& encoding);

// Title and artist present, neither a placeholder nor garbled.
bool is_usable(const std::string& title, const std::string& artist);

}  // namespace tunvera::tag_utils
