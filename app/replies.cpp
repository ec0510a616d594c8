/*
 * Builds the JSON replies from the typed results of the work. The builders that take an Outcome
 * test ok() first: a failure goes to failure_record, and only a success has its value read. Small
 * helpers settle how an absent value looks, as null or as no member at all, and that choice is
 * part of the reply's contract with the client. Members appear in the order they are inserted, so
 * moving a line here changes the text that is sent.
 */
#include "app/replies.hpp"

#include <boost/json/parse.hpp>

namespace tunvera::app {

namespace json = boost::json;

json::object failure_record(FailureKind kind, std::string_view message) {
    return json::object{{"success", false}, {"message", message}, {"reason", reason_name(kind)}};
}

// A plain string becomes a JSON string, while JsonText is parsed and embedded as the structure it
// describes: the text [1,2] arrives at the client as an array of two numbers, not as a quoted
// string. Any other alternative of Passed gives null.
json::value passed_value(const Passed& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        // Not braces: a braced json::value of one text is an array holding it.
        return json::value(*text);
    if (const auto* other = std::get_if<JsonText>(&value)) {
        // Passing an error code makes parse report malformed text instead of throwing, so one bad
        // value turns into null and the rest of the record still goes out.
        boost::system::error_code ec;
        auto parsed = json::parse(other->text, ec);
        return ec ? json::value(nullptr) : parsed;
    }
    return nullptr;
}

json::object further_members(const MatchExtras& further) {
    json::object members;
    // The table pairs each member name with a pointer to the field that holds its value, so its
    // order is the reply's order. file_records reads the names from the same table by index.
    for (const auto& field : MATCH_EXTRA_FIELDS)
        members.emplace(field.name, further.*field.member);
    return members;
}

json::object identification_record(const Outcome<Match>& identified) {
    if (!identified.ok())
        return failure_record(identified);
    const Match& match = *identified.value;
    json::object record{{"success", true},
                        {"title", passed_value(match.title)},
                        {"artist", passed_value(match.artist)},
                        {"album", passed_value(match.album)},
                        {"coverart", passed_value(match.coverart)}};
    // These are added after the four main members. Since emplace leaves an existing key alone, a
    // further field named "title" could not overwrite the one set above.
    for (auto& [key, value] : further_members(match.further))
        record.emplace(key, std::move(value));
    // Without a confidence both "confidence" and "match" are left out. With one, "match" has all
    // three numbers, and a number that was not given is null.
    if (!match.fit.confidence.empty()) {
        auto number = [](const std::optional<double>& v) {
            return v ? json::value(*v) : json::value(nullptr);
        };
        record["confidence"] = match.fit.confidence;
        record["match"] = json::object{{"offset", number(match.fit.offset)},
                                       {"timeskew", number(match.fit.timeskew)},
                                       {"frequencyskew", number(match.fit.frequencyskew)}};
    }
    return record;
}

json::object save_record(const Outcome<Saved>& saved) {
    if (!saved.ok())
        return failure_record(saved);
    // A successful save has these two members at least; the ones below are added only when they
    // say something.
    json::object record{{"success", true}, {"new_path", saved.value->new_path}};
    if (!saved.value->original.empty())
        record["original"] = saved.value->original;
    // Tested apart from "original", whereas "cover_reason" further down is sent only together with
    // "cover".
    if (!saved.value->original_reason.empty())
        record["original_reason"] = saved.value->original_reason;
    if (saved.value->already_there)
        record["already_there"] = true;
    if (!saved.value->cover.empty()) {
        record["cover"] = saved.value->cover;
        if (!saved.value->cover_reason.empty())
            record["cover_reason"] = saved.value->cover_reason;
    }
    // Sent only when false, so a client must read a missing "undoable" as true.
    if (!saved.value->undoable)
        record["undoable"] = false;
    return record;
}

namespace {

json::value text_or_null(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

// Only an absent time gives null; a stored 0 is still a time and is formatted like the others.
json::value time_or_null(const std::optional<std::int64_t>& ms) {
    return ms ? json::value(library::utc_text(*ms)) : json::value(nullptr);
}

// Calls fill only when the part is there, so the lambdas passed in can use it without a check. An
// absent part becomes null as a whole, not an object full of nulls.
template <class Part, class Fill>
json::value part_or_null(const std::optional<Part>& part, Fill fill) {
    if (!part)
        return nullptr;
    json::object o;
    fill(*part, o);
    return o;
}

}  // namespace

json::array file_records(const std::vector<library::FileRecord>& records) {
    json::array out;
    out.reserve(records.size());
    for (const auto& r : records) {
        json::object record;
        record["path"] = r.path;
        record["identification"] = part_or_null(r.identification, [](const auto& p, auto& o) {
            o["outcome"] = text_or_null(p.outcome);
            o["title"] = text_or_null(p.title);
            o["artist"] = text_or_null(p.artist);
            o["album"] = text_or_null(p.album);
            o["coverart"] = text_or_null(p.coverart);
            o["message"] = text_or_null(p.message);
            o["reason"] = text_or_null(p.reason);
            o["at"] = time_or_null(p.at_ms);
            // Entry i belongs to name i of the table, so p.further must be stored in the table's
            // order and must not be longer than it, or the index would run past the table's end.
            for (std::size_t i = 0; i < p.further.size(); ++i)
                o[MATCH_EXTRA_FIELDS[i].name] = text_or_null(p.further[i]);
        });
        record["edit"] = part_or_null(r.edit, [](const auto& p, auto& o) {
            o["title"] = text_or_null(p.title);
            o["artist"] = text_or_null(p.artist);
            o["album"] = text_or_null(p.album);
            o["at"] = time_or_null(p.at_ms);
            // Unlike the title, artist and album above, an unset year or genre is left out instead
            // of sent as null.
            if (p.year)
                o["year"] = *p.year;
            if (p.genre)
                o["genre"] = *p.genre;
        });
        record["saved"] = part_or_null(r.saved, [](const auto& p, auto& o) {
            o["new_path"] = text_or_null(p.new_path);
            o["at"] = time_or_null(p.at_ms);
        });
        record["tagged_from"] = part_or_null(r.tagged_from, [](const auto& p, auto& o) {
            o["source"] = text_or_null(p.source);
            o["at"] = time_or_null(p.at_ms);
        });
        out.push_back(std::move(record));
    }
    return out;
}

json::object undone_record(const library::UndoneFile& file) {
    return json::object{{"path", file.path}, {"undone", file.undone}, {"reason", file.reason}};
}

json::array history_records(const std::vector<library::HistoryEntry>& saves) {
    json::array out;
    out.reserve(saves.size());
    for (const auto& e : saves)
        out.push_back(json::object{
            {"source", text_or_null(e.source)},
            {"new_path", text_or_null(e.new_path)},
            {"target_folder", text_or_null(e.target_folder)},
            {"original_deleted", e.original_deleted},
            {"at", library::utc_text(e.at_ms)},
            {"title", text_or_null(e.title)},
            {"artist", text_or_null(e.artist)},
            {"album", text_or_null(e.album)},
            {"id", e.id},
            {"cannot_undo", text_or_null(e.cannot_undo)},
            {"undone", e.undone ? json::value(undone_record(*e.undone)) : json::value(nullptr)}});
    return out;
}

// Both forms carry "path", "usable", "encoding" and "audio", so a client can read those four
// without first checking for "error".
json::object tags_record(const std::string& path, const Outcome<tag_utils::FileTags>& tags) {
    if (!tags.ok()) {
        return {{"path", path},
                {"error", tags.error},
                {"usable", false},
                {"encoding", ""},
                {"audio", tags.kind != FailureKind::tag_error}};
    }
    const auto& t = *tags.value;
    return {
        {"path", path},
        {"title", t.title},
        {"artist", t.artist},
        {"album", t.album},
        {"track", t.track},
        {"front_cover", t.front_cover},
        {"id3_version", t.id3_version.empty() ? json::value(nullptr) : json::value(t.id3_version)},
        {"duration", t.duration},
        {"usable", t.usable},
        {"encoding", t.encoding},
        {"audio", true},
        {"bitrate", t.bitrate},
        {"year", t.year},
        {"genre", t.genre},
        {"label", t.label},
        {"picture", t.picture}};
}

}  // namespace tunvera::app
