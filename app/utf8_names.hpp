#pragma once
// Names the scan could not list (not valid UTF-8): what they would be called in UTF-8, read
// as Windows-1252, and the rename that gives them that name.
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace tunvera::app {

// Bytes as lower-case hex, and back (nullopt for an odd length or a character that is not a
// hex digit): how a name that is not text travels in JSON.
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

// The absolute path the file `relative` below the scanned folder `absolute_root` gets: its
// last name read as Windows-1252.
std::string utf8_path(const std::string& absolute_root, std::string_view relative);

// What rename_to_utf8 gives: a refusal of the request (`refused`, for a 400), or the
// outcome of the rename (the new absolute path).
struct Utf8Rename {
    std::optional<std::string> refused;
    Outcome<std::string> renamed;
};

// Renames the file `relative` (names joined by "/") below the folder `folder_path` to its
// name read as Windows-1252. Refused: a folder that is not one, a path that leaves the
// folder (absolute, "..", "." or empty parts, a link on the way), a name that is valid UTF-8
// already, a name that is not there or names a folder. A name that is taken fails: the file
// there is never replaced.
Utf8Rename rename_to_utf8(const std::string& folder_path, std::string_view relative);

}  // namespace tunvera::app
