/*
 * Reads the saves table newest first, as pages of structured entries in save_history and as one
 * CSV text in save_history_csv. Paging goes by row id: a caller hands page.next back as `before`
 * to get the following page. Without an available library the answer is an empty page or the
 * header row alone, and SQLite errors go to report.
 */
#include "library/history.hpp"

#include "library/state.hpp"

namespace tunvera::library {

namespace {

// A cell that a spreadsheet would run as a formula gets a leading "'" (the usual defence):
// tags come from files, recognition answers and edits.
void csv_field(std::string& out, std::string_view value) {
    // Holds the prefixed copy that `value` may come to point at, so it must live until the end of
    // the function. "=1+1" becomes "'=1+1", and a harmless title such as "-5" gets the prefix too.
    std::string text;
    if (!value.empty() &&
        std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
        text = "'";
        text += value;
        value = text;
    }
    // A field with a comma, quote or line break is quoted and its own quotes doubled: a "b", c
    // becomes "a ""b"", c".
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

HistoryPage save_history(Library& lib, std::optional<std::int64_t> before, std::size_t limit) {
    HistoryPage page;
    if (!lib.status.available)
        return page;
    try {
        // Newest first is the order they were made in, which the id keeps; one row more
        // than asked tells whether there are older ones.
        auto& s = lib.db.statement(
            "SELECT source, new_path, target_folder, original_deleted, saved_at, title, artist, "
            "album, id, batch, no_undo, undo_result IS NOT NULL AS was_undone, "
            // What an undo did, kept as {"path", "undone", "reason"}; a damaged text reads as
            // an undo of nothing.
            "CASE WHEN json_valid(undo_result) THEN undo_result ->> '$.path' END AS undo_path, "
            "CASE WHEN json_valid(undo_result) THEN undo_result ->> '$.undone' END AS undo_done, "
            "CASE WHEN json_valid(undo_result) THEN undo_result ->> '$.reason' END AS undo_reason "
            "FROM saves WHERE id < ?1 ORDER BY id DESC LIMIT ?2");
        // `before` is exclusive; without it, INT64_MAX makes the page start at the newest row.
        s.bind_all(before.value_or(INT64_MAX), static_cast<std::int64_t>(limit) + 1);
        std::int64_t last = 0;
        while (s.step()) {
            // With limit 2 and ids 9, 8 and 7, the third row finds the page full: next becomes 8,
            // the last id given out, and the call with `before` 8 starts at 7.
            if (page.saves.size() == limit) {
                page.next = last;
                // The loop is left with a row still pending, so the statement is reset to end the
                // read.
                s.reset();
                break;
            }
            last = s.int64(s.column("id"));
            HistoryEntry entry;
            entry.source = s.text("source");
            entry.new_path = s.text("new_path");
            entry.target_folder = s.text("target_folder");
            entry.original_deleted = s.int64(s.column("original_deleted")) != 0;
            entry.at_ms = s.int64(s.column("saved_at"));
            entry.title = s.text("title");
            entry.artist = s.text("artist");
            entry.album = s.text("album");
            const auto batch = s.text("batch");
            // Saves of one batch share an id; a save outside a batch gets its own, such as
            // save:42.
            entry.id = batch ? "batch:" + *batch : "save:" + std::to_string(last);
            entry.cannot_undo = s.text("no_undo");
            if (s.int64(s.column("was_undone")) != 0)
                entry.undone = UndoneFile{s.text("undo_path").value_or(""),
                                          s.int64(s.column("undo_done")) != 0,
                                          s.text("undo_reason").value_or("")};
            page.saves.push_back(std::move(entry));
        }
    } catch (const sqlite::Error& e) {
        report(lib, e);
    }
    return page;
}

std::string save_history_csv(Library& lib) {
    std::string out = "time,source,new_path,target_folder,original_deleted,title,artist,album\r\n";
    if (!lib.status.available)
        return out;
    try {
        auto& s = lib.db.statement(
            "SELECT saved_at, source, new_path, target_folder, original_deleted, title, artist, "
            "album FROM saves ORDER BY id DESC");
        while (s.step()) {
            out += utc_text(s.int64(0));
            // Columns are read by index, so the SELECT must keep the order of the header; index 4
            // is original_deleted.
            for (int i = 1; i < 8; ++i) {
                out += ',';
                if (i == 4)
                    out += s.int64(i) != 0 ? "yes" : "no";
                else
                    csv_field(out, s.text_view(i));
            }
            out += "\r\n";
        }
    } catch (const sqlite::Error& e) {
        report(lib, e);
    }
    return out;
}

}  // namespace tunvera::library
