#include "library/history.hpp"

#include <boost/json/object.hpp>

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

json::array save_history(Library& lib) {
    json::array out;
    if (!lib.status.available)
        return out;
    try {
        auto& s = lib.db.statement(
            "SELECT source, new_path, target_folder, original_deleted, saved_at, title, artist, "
            "album FROM saves ORDER BY saved_at DESC, id DESC");
        while (s.step()) {
            out.push_back(json::object{{"source", text_or_null(s, 0)},
                                       {"new_path", text_or_null(s, 1)},
                                       {"target_folder", text_or_null(s, 2)},
                                       {"original_deleted", s.int64(3) != 0},
                                       {"at", utc_text(s.int64(4))},
                                       {"title", text_or_null(s, 5)},
                                       {"artist", text_or_null(s, 6)},
                                       {"album", text_or_null(s, 7)}});
        }
    } catch (const sqlite::Error& e) {
        report(lib, e);
    }
    return out;
}

std::string save_history_csv(Library& lib) {
    std::string out = "time,source,new_path,target_folder,original_deleted,title,artist,album\r\n";
    for (const json::value& v : save_history(lib)) {
        const json::object& row = v.get_object();
        bool first = true;
        for (const char* name : {"at", "source", "new_path", "target_folder", "original_deleted",
                                 "title", "artist", "album"}) {
            if (!first)
                out += ',';
            first = false;
            const json::value& field = row.at(name);
            if (field.is_bool())
                out += field.get_bool() ? "yes" : "no";
            else if (field.is_string())
                csv_field(out, field.get_string());
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace tunvera::library
