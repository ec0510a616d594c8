/*
 * Picks the optional tag values out of a match's track object, turning a missing or wrongly typed
 * member into empty text instead of an error. Direct members go through text_at and text_in, which
 * check the type before they read. Values inside the sections array go through each_section, where
 * the visitor's return value decides whether the search ends.
 */
#include "audio_utils/match_extras.hpp"

#include <boost/json.hpp>
#include <cctype>
#include <string>
#include <string_view>

namespace tunvera::audio_utils {

namespace json = boost::json;

namespace {

std::string text_at(const json::object& object, std::string_view key) {
    const auto* v = object.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string text_in(const json::object& object, std::string_view outer, std::string_view key) {
    const auto* v = object.if_contains(outer);
    return v != nullptr && v->is_object() ? text_at(v->get_object(), key) : std::string();
}

// The sections of one type, in the answer's order; oddly shaped ones are passed over.
template <class Visit>
void each_section(const json::object& track, std::string_view type, Visit visit) {
    const auto* sections = track.if_contains("sections");
    if (sections == nullptr || !sections->is_array())
        return;
    for (const auto& section : sections->get_array()) {
        if (section.is_object() && text_at(section.get_object(), "type") == type) {
            if (visit(section.get_object()))
                return;
        }
    }
}

// The text of the first SONG section's metadata entry titled `title`.
std::string song_entry(const json::object& track, std::string_view title) {
    std::string found;
    each_section(track, "SONG", [&](const json::object& section) {
        const auto* metadata = section.if_contains("metadata");
        if (metadata == nullptr || !metadata->is_array())
            return false;
        for (const auto& entry : metadata->get_array()) {
            if (entry.is_object() && text_at(entry.get_object(), "title") == title) {
                found = text_at(entry.get_object(), "text");
                return true;
            }
        }
        // Returning false lets a later SONG section supply an entry that this one lacks.
        return false;
    });
    return found;
}

// Only the first four characters are checked: "2019-05-01" gives "2019", while "May 2019" gives
// empty text.
std::string year_of(const std::string& released) {
    if (released.size() < 4)
        return "";
    for (std::size_t i = 0; i < 4; ++i) {
        if (std::isdigit(static_cast<unsigned char>(released[i])) == 0)
            return "";
    }
    return released.substr(0, 4);
}

std::string lyrics_of(const json::object& track) {
    std::string lyrics;
    each_section(track, "LYRICS", [&](const json::object& section) {
        const auto* lines = section.if_contains("text");
        if (lines == nullptr || !lines->is_array())
            return false;
        // A flag, not a test for empty lyrics, so that a leading empty line keeps its line feed:
        // "" and "a" give a line feed and then "a".
        bool first = true;
        for (const auto& line : lines->get_array()) {
            if (!line.is_string())
                continue;
            if (!first)
                lyrics += '\n';
            lyrics += line.get_string();
            first = false;
        }
        // A section with a text array ends the search even if none of its lines were strings.
        return true;
    });
    return lyrics;
}

}  // namespace

MatchExtras match_extras(const json::object& track) {
    // The values are all strings given by position, so their order must follow MatchExtras.
    return MatchExtras{
        year_of(song_entry(track, "Released")),
        text_in(track, "genres", "primary"),
        song_entry(track, "Label"),
        text_at(track, "isrc"),
        text_in(track, "images", "coverarthq"),
        text_at(track, "key"),
        lyrics_of(track),
        text_at(track, "url"),
    };
}

}  // namespace tunvera::audio_utils
