// The records the page shows beside its files, read from the database a path at a time.
#include <sys/stat.h>

#include "core/paths.hpp"
#include "library/state.hpp"

namespace tunvera::library {

namespace {

std::optional<std::int64_t> time_column(const sqlite::Statement& s, std::string_view name) {
    const int i = s.column(name);
    return s.is_null(i) ? std::nullopt : std::optional<std::int64_t>(s.int64(i));
}

std::optional<std::string> text_column(const sqlite::Statement& s, std::string_view name) {
    return s.text(s.column(name));
}

bool has(const sqlite::Statement& s, std::string_view name) {
    return !s.is_null(s.column(name));
}

// The row `s` stands on; each part is there when its first column is.
void put_record(FileRecord& out, const sqlite::Statement& s) {
    if (has(s, "outcome")) {
        auto& o = out.identification.emplace();
        o.outcome = text_column(s, "outcome");
        o.title = text_column(s, "title");
        o.artist = text_column(s, "artist");
        o.album = text_column(s, "album");
        o.coverart = text_column(s, "coverart");
        o.message = text_column(s, "message");
        o.reason = text_column(s, "reason");
        o.at_ms = time_column(s, "identified_at");
        // None for rows from before the further values were kept.
        if (has(s, MATCH_EXTRA_FIELDS[0].name))
            for (const auto& field : MATCH_EXTRA_FIELDS)
                o.further.push_back(text_column(s, field.name));
    }
    if (has(s, "edit_title")) {
        auto& o = out.edit.emplace();
        o.title = text_column(s, "edit_title");
        o.artist = text_column(s, "edit_artist");
        o.album = text_column(s, "edit_album");
        o.at_ms = time_column(s, "edited_at");
        o.year = text_column(s, "edit_year");
        o.genre = text_column(s, "edit_genre");
    }
    if (has(s, "saved_to"))
        out.saved = RememberedSave{text_column(s, "saved_to"), time_column(s, "saved_at")};
    if (has(s, "tagged_from"))
        out.tagged_from =
            RememberedSource{text_column(s, "tagged_from"), time_column(s, "tagged_at")};
}

}  // namespace

std::vector<FileRecord> lookup_records(Library& lib, const std::vector<std::string>& paths) {
    std::vector<FileRecord> out;
    if (!lib.status.available)
        return out;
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
                s.int64(s.column("size")) == key->size &&
                s.int64(s.column("mtime_ns")) == key->mtime_ns &&
                (!has(s, "inode") || (s.int64(s.column("inode")) == key->inode &&
                                      s.int64(s.column("device")) == key->device &&
                                      s.int64(s.column("ctime_ns")) == key->ctime_ns));
            if (same) {
                FileRecord record;
                record.path = given;
                put_record(record, s);
                out.push_back(std::move(record));
            }
            s.reset();
        }
    } catch (const sqlite::Error& e) {
        report(lib, e);
        out.clear();
    }
    return out;
}

}  // namespace tunvera::library
