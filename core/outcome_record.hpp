#pragma once
// Results made into the outcome records that the identify and save routes reply with, in
// one place, so the members and their order are decided once:
//   failure       {"success": false, "message": text, "reason": kind}
//   identified    {"success": true, "title", "artist", "album", "coverart", then "year",
//                 "genre", "label", "isrc", "coverart_hq", "track_key", "lyrics", "web_url"}
//   saved         {"success": true, "new_path"}, with "already_there": true when nothing
//                 was copied because the path already held the result, and "cover" (with
//                 "cover_reason" when it failed) when the request asked for it
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <string_view>

#include "core/outcome.hpp"
#include "core/results.hpp"

namespace tunvera {

inline boost::json::object failure_record(FailureKind kind, std::string_view message) {
    return boost::json::object{
        {"success", false}, {"message", message}, {"reason", reason_name(kind)}};
}

template <class T>
boost::json::object failure_record(const Outcome<T>& failed) {
    return failure_record(failed.kind, failed.error);
}

inline boost::json::value passed_value(const Passed& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        // Not braces: a braced json::value of one text is an array holding it.
        return boost::json::value(*text);
    if (const auto* other = std::get_if<JsonText>(&value))
        return boost::json::parse(other->text);
    return nullptr;
}

// The further values as members, in the reply's order.
inline boost::json::object further_members(const MatchExtras& further) {
    boost::json::object members;
    for (const auto& field : MATCH_EXTRA_FIELDS)
        members.emplace(field.name, further.*field.member);
    return members;
}

inline boost::json::object identification_record(const Outcome<Match>& identified) {
    if (!identified.ok())
        return failure_record(identified);
    const Match& match = *identified.value;
    boost::json::object record{{"success", true},
                               {"title", passed_value(match.title)},
                               {"artist", passed_value(match.artist)},
                               {"album", passed_value(match.album)},
                               {"coverart", passed_value(match.coverart)}};
    for (auto& [key, value] : further_members(match.further))
        record.emplace(key, std::move(value));
    if (!match.fit.confidence.empty()) {
        auto number = [](const std::optional<double>& v) {
            return v ? boost::json::value(*v) : boost::json::value(nullptr);
        };
        record["confidence"] = match.fit.confidence;
        record["match"] = boost::json::object{{"offset", number(match.fit.offset)},
                                              {"timeskew", number(match.fit.timeskew)},
                                              {"frequencyskew", number(match.fit.frequencyskew)}};
    }
    return record;
}

inline boost::json::object save_record(const Outcome<Saved>& saved) {
    if (!saved.ok())
        return failure_record(saved);
    boost::json::object record{{"success", true}, {"new_path", saved.value->new_path}};
    if (!saved.value->original.empty())
        record["original"] = saved.value->original;
    if (saved.value->already_there)
        record["already_there"] = true;
    if (!saved.value->cover.empty()) {
        record["cover"] = saved.value->cover;
        if (!saved.value->cover_reason.empty())
            record["cover_reason"] = saved.value->cover_reason;
    }
    return record;
}

}  // namespace tunvera
