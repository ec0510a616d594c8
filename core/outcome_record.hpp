#pragma once
// Results made into the outcome records that the identify and save routes reply with, in
// one place, so the members and their order are decided once:
//   failure       {"success": false, "message": text, "reason": kind}
//   identified    {"success": true, "title", "artist", "album", "coverart"}
//   saved         {"success": true, "new_path"}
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
        return boost::json::value(*text);
    if (const auto* other = std::get_if<JsonText>(&value))
        return boost::json::parse(other->text);
    return nullptr;
}

inline boost::json::object identification_record(const Outcome<Match>& identified) {
    if (!identified.ok())
        return failure_record(identified);
    const Match& match = *identified.value;
    return boost::json::object{{"success", true},
                               {"title", passed_value(match.title)},
                               {"artist", passed_value(match.artist)},
                               {"album", passed_value(match.album)},
                               {"coverart", passed_value(match.coverart)}};
}

inline boost::json::object save_record(const Outcome<Saved>& saved) {
    if (!saved.ok())
        return failure_record(saved);
    boost::json::object record{{"success", true}, {"new_path", saved.value->new_path}};
    if (!saved.value->original.empty())
        record["original"] = saved.value->original;
    return record;
}

}  // namespace tunvera
