#pragma once
// A small copy of the picture a file carries in its ID3v2 tag, for the list to show where
// identification gave no cover.
#include <string>

#include "core/outcome.hpp"

namespace tunvera::tag_utils {

// Longest side of a thumbnail, in pixels: the list shows covers at 32 px, 96 keeps them sharp
// on a screen of three times the density.
inline constexpr int THUMBNAIL_SIZE = 96;

struct Thumbnail {
    std::string content_type;  // "image/jpeg", or "image/png" for a picture with transparency
    std::string bytes;
};

// Pictures larger than these are not decoded: a cover is rarely over 3000 x 3000, and a
// thumbnail must not cost the service hundreds of megabytes. JPEG is decoded at down to an
// eighth of its size where that still covers the thumbnail, so only the decoded size of
// PNG (4096 x 4096, 64 MB) is its limit; a progressive JPEG still keeps its whole-size
// coefficients, hence the limit on the source as well.
inline constexpr long long MAX_PICTURE_PIXELS = 36LL * 1000 * 1000;
inline constexpr long long MAX_DECODED_PIXELS = 4096LL * 4096;

// The front cover (APIC type 3), else the file's first picture, scaled to fit THUMBNAIL_SIZE
// (never enlarged). JPEG and PNG pictures only, within the limits above. Fails with
// file_error when the file cannot be opened and tag_error when it holds no picture that can
// be shown; the text says which.
Outcome<Thumbnail> file_thumbnail(const std::string& path);

// The same for a picture's own bytes (exposed for tests).
Outcome<Thumbnail> make_thumbnail(const std::string& picture);

}  // namespace tunvera::tag_utils
