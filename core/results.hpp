#pragma once
// The results of the domain's two pieces of work, as plain values that the work, the replies
// (core/outcome_record.hpp) and the library memory all read; no side depends on another's
// module for them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tunvera {

// A value of the recognition service's answer that the result passes on as it came: its
// text, null, or a value of another JSON type kept as its JSON text, so that a reply repeats
// it unchanged.
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};
using Passed = std::variant<std::string, std::nullptr_t, JsonText>;

// The text of a passed value; null for null or another type.
inline const std::string* text_of(const Passed& value) {
    return std::get_if<std::string>(&value);
}

// The further values of a match (audio_utils/match_extras.hpp), each empty text where the
// answer has nothing usable on its path.
struct MatchExtras {
    std::string year;
    std::string genre;
    std::string label;
    std::string isrc;
    std::string coverart_hq;
    std::string track_key;
    std::string lyrics;
    std::string web_url;
    bool operator==(const MatchExtras&) const = default;
};

// Each further value's name (its member in the identify reply and its column in the library
// memory) and its place in MatchExtras, in the reply's order.
struct ExtraField {
    const char* name;
    std::string MatchExtras::*member;
};
inline constexpr ExtraField MATCH_EXTRA_FIELDS[] = {
    {"year", &MatchExtras::year},
    {"genre", &MatchExtras::genre},
    {"label", &MatchExtras::label},
    {"isrc", &MatchExtras::isrc},
    {"coverart_hq", &MatchExtras::coverart_hq},
    {"track_key", &MatchExtras::track_key},
    {"lyrics", &MatchExtras::lyrics},
    {"web_url", &MatchExtras::web_url},
};

// What identification found: the track's "title", "subtitle" (the artist), its first album
// entry's text and its cover address, each empty text where the answer has nothing on its
// path. The album is null when its entry has no text.
// How the answer's first match sits: where in the recording the clip starts (seconds) and how
// far it is sped up and pitched, each absent where the answer lacks it; and what that says.
struct MatchFit {
    std::optional<double> offset;
    std::optional<double> timeskew;
    std::optional<double> frequencyskew;
    std::int64_t clip_start = 0;  // where the clip sent was cut from the file, in seconds
    std::string confidence;       // "confident", "probable" or "doubtful"; empty: not judged
};

struct Match {
    Passed title = std::string();
    Passed artist = std::string();
    Passed album = std::string();
    Passed coverart = std::string();
    MatchExtras further;
    MatchFit fit;
};

// What a save did: the path the file now has (after a copy, with any collision suffix; in
// place, the source's own), whether the source was deleted (after a move, or replaced), and
// whether that path already held this very result, so nothing was copied.
struct Saved {
    std::string new_path;
    bool source_deleted = false;
    std::string original;  // "trashed", "removed" or "kept" when the source was to go, else empty
    bool already_there = false;
    // The outermost folder the save made below its target folder for the template's folders,
    // "" when it made none: an undo removes them again once they are empty.
    std::string made_folders;
    // Told only when the request asks: "written", "none" (no cover address) or "failed",
    // with why in `cover_reason`; empty: not told.
    std::string cover{};
    std::string cover_reason{};
    std::string original_reason{};  // why the source was kept when it was to go
    // False when the save cannot be undone (a file tagged in place whose old tag could not
    // be kept): the reply says so only then.
    bool undoable = true;
};

}  // namespace tunvera
