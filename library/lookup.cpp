// The records the page shows beside its files, read from the database a path at a time.
#include <sys/stat.h>

#include "core/paths.hpp"
#include "library/state.hpp"

namespace tunvera::library {

namespace {

// The row `s` stands on; each part is there when its first column is.
void put_record(FileRecord& out, const sqlite::Statement& s) {
    // A row may hold just an edit or a save, since touch() inserts it with these columns NULL.
    if (!s.is_null("outcome")) {
        auto& o = out.identification.emplace();
        o.outcome = s.text("outcome");
        o.title = s.text("title");
        o.artist = s.text("artist");
        o.album = s.text("album");
        o.coverart = s.text("coverart");
        o.message = s.text("message");
        o.reason = s.text("reason");
        o.at_ms = s.optional_int64("identified_at");
        // None for rows from before the further values were kept.
        if (!s.is_null(MATCH_EXTRA_FIELDS[0].name))
            for (const auto& field : MATCH_EXTRA_FIELDS)
                o.further.push_back(s.text(field.name));
    }
    // record_edit() writes the title even when it is empty, so '' still counts as an edit; year
    // and genre can be NULL within one.
    if (!s.is_null("edit_title")) {
        auto& o = out.edit.emplace();
        o.title = s.text("edit_title");
        o.artist = s.text("edit_artist");
        o.album = s.text("edit_album");
        o.at_ms = s.optional_int64("edited_at");
        o.year = s.text("edit_year");
        o.genre = s.text("edit_genre");
    }
    if (!s.is_null("saved_to"))
        out.saved = RememberedSave{s.text("saved_to"), s.optional_int64("saved_at")};
    if (!s.is_null("tagged_from"))
        out.tagged_from = RememberedSource{s.text("tagged_from"), s.optional_int64("tagged_at")};
}

}  // namespace

// The result can be shorter than `paths`: a path with no regular file, no row or a file changed
// since is left out, and the others keep their order.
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
                (s.is_null("inode") || (s.int64(s.column("inode")) == key->inode &&
                                        s.int64(s.column("device")) == key->device &&
                                        s.int64(s.column("ctime_ns")) == key->ctime_ns));
            // A row that no longer fits its file is passed over but stays in the table; touch()
            // empties it at the next recording for that path.
            if (same) {
                FileRecord record;
                // The caller's own spelling, not the absolute path looked up, so that the record
                // can be matched to the request.
                record.path = given;
                put_record(record, s);
                out.push_back(std::move(record));
            }
            // path is the primary key, so no second step() follows to end the read; a statement
            // left on its row would keep a read transaction open.
            s.reset();
        }
    } catch (const sqlite::Error& e) {
        report(lib, e);
        // A failure part way also drops the records gathered before it.
        out.clear();
    }
    return out;
}

}  // namespace tunvera::library
