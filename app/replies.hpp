#pragma once
// The work's typed results made into the JSON that the routes reply with, in one place, so
// that the members and their order are decided once:
//   failure       {"success": false, "message": text, "reason": kind}
//   identified    {"success": true, "title", "artist", "album", "coverart", then "year",
//                 "genre", "label", "isrc", "coverart_hq", "track_key", "lyrics", "web_url"}
//   saved         {"success": true, "new_path"}, with "original" when the source was to go
//                 (and "original_reason" when it was kept), "already_there": true when
//                 nothing was copied because the path already held the result, "cover"
//                 (with "cover_reason" when it failed) when the request asked for it, and
//                 "undoable": false when the save cannot be undone
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"
#include "core/results.hpp"
#include "library/history.hpp"
#include "library/store.hpp"
#include "library/undo.hpp"
#include "tag_utils/tag_reader.hpp"

namespace tunvera::app {

boost::json::object failure_record(FailureKind kind, std::string_view message);

template <class T>
boost::json::object failure_record(const Outcome<T>& failed) {
    return failure_record(failed.kind, failed.error);
}

boost::json::value passed_value(const Passed& value);

// The further values of a match as members, in the reply's order.
boost::json::object further_members(const MatchExtras& further);

boost::json::object identification_record(const Outcome<Match>& identified);

boost::json::object save_record(const Outcome<Saved>& saved);

// The memory's records of files, as POST "/api/library-records" lists them: {"path",
// "identification": {...} or null, "edit": {...} or null, "saved": {"new_path", "at"} or null,
// "tagged_from": {"source", "at"} or null}.
boost::json::array file_records(const std::vector<library::FileRecord>& records);

// The history's saves: {"source", "new_path", "target_folder", "original_deleted", "at",
// "title", "artist", "album", "id", "cannot_undo" (why not, or null), "undone" (what its undo
// did, or null)}; times as UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".
boost::json::array history_records(const std::vector<library::HistoryEntry>& saves);

// What an undo did: {"path", "undone", "reason"} per file.
boost::json::object undone_record(const library::UndoneFile& file);

// {"path", "title", "artist", "album", "front_cover", "id3_version" (text or null),
// "duration", "usable", "encoding", "audio": true, "bitrate", "year", "genre", "label",
// "picture"} or {"path", "error", "usable": false, "encoding": "", "audio"} ("audio" false
// when the file holds no audio at all).
boost::json::object tags_record(const std::string& path, const Outcome<tag_utils::FileTags>& tags);

}  // namespace tunvera::app
