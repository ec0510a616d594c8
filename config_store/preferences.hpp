#pragma once
// Preferences kept beside the five settings, as further members of the same file: which
// of the further tag values a save writes, the cover size, and what becomes of a removed
// original. The five settings and their defaults stay as they are; a member is written
// only once the user has chosen it.
#include <optional>
#include <string>

#include "core/outcome.hpp"

namespace tunvera::config_store {

struct Preferences {
    bool write_year = true;
    bool write_genre = true;
    bool write_label = true;
    bool write_isrc = true;
    bool write_lyrics = true;
    std::string cover_size = "standard";  // "standard" or "large"
    std::string originals = "trash";      // "trash" or "delete"
};

// What POST /api/save-preferences sends: only the members given change.
struct PreferencesRequest {
    std::optional<bool> write_year;
    std::optional<bool> write_genre;
    std::optional<bool> write_label;
    std::optional<bool> write_isrc;
    std::optional<bool> write_lyrics;
    std::optional<std::string> cover_size;
    std::optional<std::string> originals;
};

// The allowed texts of the two choices.
bool is_cover_size(const std::string& value);
bool is_originals(const std::string& value);

// The stored preferences; a member that is absent or not of its form gives its default. A
// file_error only when the settings file had to be made anew and could not be written.
Outcome<Preferences> read_preferences();

// Stores the members given, every other member of the file kept.
Outcome<void> update_preferences(const PreferencesRequest& request);

}  // namespace tunvera::config_store
