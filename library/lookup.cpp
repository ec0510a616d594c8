// The records the page shows beside its files, read from the database a path at a time.
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/paths.hpp"
#include "library/state.hpp"

namespace tunvera::library {

namespace json = boost::json;

namespace {

// The first of FURTHER_COLUMNS in the lookup's statement.
constexpr int FURTHER_FIRST = 21;
// The year and genre edits, after FURTHER_COLUMNS.
constexpr int EDIT_YEAR = 29;
constexpr int EDIT_GENRE = 30;

json::value text_or_null(const sqlite::Statement& s, int i) {
    if (s.is_null(i))
        return nullptr;
    const auto text = s.text_view(i);
    return json::string(text.data(), text.size());
}

json::value time_or_null(const sqlite::Statement& s, int i) {
    if (s.is_null(i))
        return nullptr;
    return json::string(utc_text(s.int64(i)));
}

// The row `s` stands on, as a lookup gives it after "path".
void put_record(json::object& out, const sqlite::Statement& s) {
    // Each part is null or an object, decided by its first column.
    auto part = [&](const char* name, int first, auto fill) {
        if (s.is_null(first)) {
            out[name] = nullptr;
            return;
        }
        json::object o;
        fill(o);
        out[name] = std::move(o);
    };
    part("identification", 2, [&](json::object& o) {
        o["outcome"] = text_or_null(s, 2);
        o["title"] = text_or_null(s, 3);
        o["artist"] = text_or_null(s, 4);
        o["album"] = text_or_null(s, 5);
        o["coverart"] = text_or_null(s, 6);
        o["message"] = text_or_null(s, 7);
        o["reason"] = text_or_null(s, 8);
        o["at"] = time_or_null(s, 9);
        // The further values of a match, after the others; none for rows from before them.
        if (!s.is_null(FURTHER_FIRST)) {
            int column = FURTHER_FIRST;
            for (const auto& field : MATCH_EXTRA_FIELDS)
                o[field.name] = text_or_null(s, column++);
        }
    });
    part("edit", 10, [&](json::object& o) {
        o["title"] = text_or_null(s, 10);
        o["artist"] = text_or_null(s, 11);
        o["album"] = text_or_null(s, 12);
        o["at"] = time_or_null(s, 13);
        // Only those the user set: a null is no edit of it.
        if (!s.is_null(EDIT_YEAR))
            o["year"] = text_or_null(s, EDIT_YEAR);
        if (!s.is_null(EDIT_GENRE))
            o["genre"] = text_or_null(s, EDIT_GENRE);
    });
    part("saved", 14, [&](json::object& o) {
        o["new_path"] = text_or_null(s, 14);
        o["at"] = time_or_null(s, 15);
    });
    part("tagged_from", 16, [&](json::object& o) {
        o["source"] = text_or_null(s, 16);
        o["at"] = time_or_null(s, 17);
    });
}

}  // namespace

std::string lookup_records(Library& lib, const std::vector<std::string>& paths) {
    json::array out;
    if (!lib.status.available)
        return "[]";
    try {
        for (const std::string& given : paths) {
            const auto key = file_key(given);
            if (!key)
                continue;
            auto& s = lib.db.statement(
                "SELECT size, mtime_ns, outcome, title, artist, album, coverart, message, "
                "reason, identified_at, edit_title, edit_artist, edit_album, edited_at, "
                "saved_to, saved_at, tagged_from, tagged_at, inode, device, "
                "ctime_ns, " FURTHER_COLUMNS
                ", edit_year, edit_genre FROM files "
                "WHERE path = ?1");
            s.bind(1, key->path);
            if (!s.step())
                continue;
            // Rows from before the inode was kept are known by size and time alone.
            const bool same =
                s.int64(0) == key->size && s.int64(1) == key->mtime_ns &&
                (s.is_null(18) || (s.int64(18) == key->inode && s.int64(19) == key->device &&
                                   s.int64(20) == key->ctime_ns));
            if (same) {
                json::object record;
                record["path"] = given;
                put_record(record, s);
                out.push_back(std::move(record));
            }
            s.reset();
        }
    } catch (const sqlite::Error& e) {
        report(lib, e);
        return "[]";
    }
    return json::serialize(out);
}

}  // namespace tunvera::library
