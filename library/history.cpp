#include "library/history.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "library/state.hpp"

namespace tunvera::library {

namespace json = boost::json;

namespace {

json::value text_or_null(const sqlite::Statement& s, int i) {
    if (s.is_null(i))
        return nullptr;
    const auto text = s.text_view(i);
    return json::string(text.data(), text.size());
}

// A cell that a spreadsheet would run as a formula gets a leading "'" (the usual defence):
// tags come from files, recognition answers and edits.
void csv_field(std::string& out, std::string_view value) {
    std::string text;
    if (!value.empty() &&
        std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
        text = "'";
        text += value;
        value = text;
    }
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
            "album, id, batch, no_undo, undo_result FROM saves WHERE id < ?1 ORDER BY id DESC "
            "LIMIT ?2");
        s.bind_all(before.value_or(INT64_MAX), static_cast<std::int64_t>(limit) + 1);
        std::int64_t last = 0;
        while (s.step()) {
            if (page.saves.size() == limit) {
                page.next = last;
                s.reset();
                break;
            }
            last = s.int64(8);
            page.saves.push_back(json::object{
                {"source", text_or_null(s, 0)},
                {"new_path", text_or_null(s, 1)},
                {"target_folder", text_or_null(s, 2)},
                {"original_deleted", s.int64(3) != 0},
                {"at", utc_text(s.int64(4))},
                {"title", text_or_null(s, 5)},
                {"artist", text_or_null(s, 6)},
                {"album", text_or_null(s, 7)},
                {"id", s.is_null(9) ? "save:" + std::to_string(last) : "batch:" + *s.text(9)},
                {"cannot_undo", text_or_null(s, 10)},
                {"undone", s.is_null(11) ? json::value(nullptr) : json::parse(*s.text(11))}});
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
