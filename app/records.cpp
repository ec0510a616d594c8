/*
 * Turns JSON request bodies into typed records, or into a list of faults that each name the place,
 * a message and a type. Each public reader hands a small fill function to read_record, which
 * parses the body, runs the function over a FieldReader and returns the record only if no fault
 * was collected. Fields do not stop at the first error, so one reply can name several bad fields.
 * Batch requests add nesting: inner readers carry their own path and fault list, and those faults
 * must be moved to the outer reader or they are lost.
 */
#include "app/records.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

namespace tunvera::app {

namespace json = boost::json;

namespace {

// Builds a fault for the body as a whole, before any reader exists. With an empty field the
// location is just ["body"].
json::object fault(std::string_view field, std::string_view msg, std::string_view type) {
    json::array loc{"body"};
    if (!field.empty())
        loc.emplace_back(field);
    return json::object{{"loc", std::move(loc)}, {"msg", msg}, {"type", type}};
}

// Reads the fields of one record from a parsed body, collecting a fault for each field
// that is missing or of the wrong type.
struct FieldReader {
    // Only a reference: the parsed JSON must outlive the reader, and readers for inner objects
    // point into that same tree.
    const json::object& body;
    Faults faults;
    json::array at{};  // where `body` stands in the request, for an object inside it

    // The location is "body", then the steps in `at`, then the field. A bad "layout" inside
    // options and save gives ["body", "options", "save", "layout"]. An empty field points at the
    // object itself.
    void add(std::string_view field, std::string_view msg, std::string_view type) {
        json::array loc{"body"};
        for (const auto& step : at)
            loc.push_back(step);
        if (!field.empty())
            loc.emplace_back(field);
        faults.push_back(json::object{{"loc", std::move(loc)}, {"msg", msg}, {"type", type}});
    }

    // Returns null for an absent field, with a fault only when it is required. A field that is
    // present with the value null is returned like any other, so the callers decide what null
    // means.
    const json::value* find(std::string_view name, bool required) {
        const auto* it = body.find(name);
        if (it == body.end()) {
            if (required)
                add(name, "Field required", "missing");
            return nullptr;
        }
        return &it->value();
    }

    // Leaves `out` alone when the field is absent or faulty, so an optional field keeps the
    // record's default. Null is a type fault here even for an optional field, while an empty
    // string is accepted.
    void text(std::string_view name, std::string& out, bool required = true) {
        const json::value* v = find(name, required);
        if (!v)
            return;
        if (!v->is_string()) {
            add(name, "Input should be a valid string", "string_type");
            return;
        }
        std::string_view s = v->get_string();
        // A NUL would silently cut a path short in every system call.
        if (s.find('\0') != std::string_view::npos) {
            add(name, "String should not contain NUL characters", "string_nul");
            return;
        }
        out.assign(s);
    }

    // Absent and null both clear `out`, unlike text(), which keeps it when the field is absent.
    void text_or_null(std::string_view name, std::optional<std::string>& out) {
        const json::value* v = find(name, false);
        if (!v || v->is_null()) {
            out.reset();
            return;
        }
        std::string s;
        // text() returns nothing, so a grown fault list is how its failure is noticed. The same
        // test is used by the other optional readers.
        std::size_t before = faults.size();
        text(name, s, true);
        if (faults.size() == before)
            out = std::move(s);
    }

    // A text that may be absent or null, either of which leaves `out` as it was.
    void text_or_null_keeping(std::string_view name, std::string& out) {
        std::optional<std::string> given;
        text_or_null(name, given);
        if (given)
            out = std::move(*given);
    }

    // The parser gives a signed value when the number fits, an unsigned one above that, and a
    // double for a fraction or exponent. So 5 is taken, 5.0 is refused as a double, and
    // 9223372036854775808 is refused because it is one past the signed maximum. None is rounded or
    // wrapped.
    void integer(std::string_view name, std::int64_t& out, bool required = true) {
        const json::value* v = find(name, required);
        if (!v)
            return;
        if (v->is_int64()) {
            out = v->get_int64();
        } else if (v->is_uint64() &&
                   v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(v->get_uint64());
        } else if (v->is_uint64() || v->is_double()) {
            add(name, "Input should be a whole number within 64 bits", "int_range");
        } else {
            add(name, "Input should be a valid integer", "int_type");
        }
    }

    // The list must be present but may be empty. The first bad item adds one fault for the whole
    // field and ends the reading; items already copied do not matter, as read_record drops the
    // record on any fault.
    void text_list(std::string_view name, std::vector<std::string>& out) {
        const json::value* v = find(name, true);
        if (!v)
            return;
        if (!v->is_array()) {
            add(name, "Input should be a valid list", "list_type");
            return;
        }
        for (const json::value& item : v->get_array()) {
            std::string_view s = item.is_string() ? std::string_view(item.get_string()) : "";
            // The string test is needed as well as the NUL search, since an item of another type
            // is stood for by empty text, which has no NUL.
            if (!item.is_string() || s.find('\0') != std::string_view::npos) {
                add(name, "Input should be a list of strings without NUL", "string_type");
                return;
            }
            out.emplace_back(s);
        }
    }

    void boolean(std::string_view name, bool& out, bool required = true) {
        const json::value* v = find(name, required);
        if (!v)
            return;
        if (!v->is_bool()) {
            add(name, "Input should be a valid boolean", "bool_type");
            return;
        }
        out = v->get_bool();
    }

    // Keeps "not sent" apart from false: an absent field leaves `out` as it was. Null counts as
    // sent and is a type fault.
    void optional_boolean(std::string_view name, std::optional<bool>& out) {
        if (!body.contains(name))
            return;
        bool value = false;
        std::size_t before = faults.size();
        boolean(name, value, true);
        if (faults.size() == before)
            out = value;
    }

    // A text that must be one of a few words.
    void optional_choice(std::string_view name, std::optional<std::string>& out,
                         bool (*allowed)(const std::string&), const char* message) {
        if (!body.contains(name))
            return;
        std::string value;
        std::size_t before = faults.size();
        text(name, value, true);
        if (faults.size() != before)
            return;
        // The word check runs only on text that passed text(), so a wrong type gives one fault and
        // not two.
        if (!allowed(value)) {
            add(name, message, "literal_error");
            return;
        }
        out = std::move(value);
    }
};

// Parses the body as one JSON object, or gives the fault that says why not.
std::variant<json::object, Faults> parse_body(std::string_view body) {
    // The error code overload reports bad JSON here as a fault instead of throwing. An empty body
    // is bad JSON too, while a valid [1] fails the object test below.
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) {
        return Faults{
            fault("", std::string("Body is not valid JSON: ") + ec.message(), "json_invalid")};
    }
    if (!v.is_object()) {
        return Faults{fault("", "Body should be a JSON object", "model_type")};
    }
    return std::move(v.get_object());
}

// The common path of all the readers: a body that does not parse returns its single fault at once,
// otherwise `fill` runs to its end before the faults are looked at. A record is never returned
// together with faults, so a partly filled one does not reach a handler.
template <class Record, class Fill>
ReadResult<Record> read_record(std::string_view body, Fill fill) {
    auto parsed = parse_body(body);
    if (auto* faults = std::get_if<Faults>(&parsed))
        return std::move(*faults);
    // The reader refers to the object inside `parsed`, which stays in place until this function
    // returns.
    FieldReader reader{std::get<json::object>(parsed), {}};
    Record record;
    fill(reader, record);
    if (!reader.faults.empty())
        return std::move(reader.faults);
    return record;
}

}  // namespace

ReadResult<ScanRequest> read_scan_request(std::string_view body) {
    return read_record<ScanRequest>(body, [](FieldReader& r, ScanRequest& rec) {
        r.text("folder_path", rec.folder_path);
        r.boolean("include_subfolders", rec.include_subfolders, false);
    });
}

// All five settings are required, so a partial set is refused; the preferences reader below is the
// one that takes single changes.
ReadResult<SettingsRequest> read_settings_request(std::string_view body) {
    return read_record<SettingsRequest>(body, [](FieldReader& r, SettingsRequest& rec) {
        r.text("workflow_mode", rec.workflow_mode);
        r.text("rename_format", rec.rename_format);
        r.text("save_dest_type", rec.save_dest_type);
        r.integer("snippet_start", rec.snippet_start);
        r.integer("snippet_duration", rec.snippet_duration);
    });
}

ReadResult<IdentifyRequest> read_identify_request(std::string_view body) {
    return read_record<IdentifyRequest>(body, [](FieldReader& r, IdentifyRequest& rec) {
        r.text("file_path", rec.file_path);
        r.integer("start_sec", rec.start_sec, false);
        r.integer("duration_sec", rec.duration_sec, false);
    });
}

// Arguments of false mark the fields a request may leave out, which then keep the record's
// defaults. Of the optional ones only output_dir and remove_empty_folders_below may also be null;
// a null year, for example, is a fault.
ReadResult<SaveRequest> read_save_request(std::string_view body) {
    return read_record<SaveRequest>(body, [](FieldReader& r, SaveRequest& rec) {
        r.text("file_path", rec.file_path);
        r.text("title", rec.title);
        r.text("artist", rec.artist);
        r.text("album", rec.album);
        r.text("coverart_url", rec.coverart_url);
        r.text("format_str", rec.format_str);
        r.text_or_null("output_dir", rec.output_dir);
        r.boolean("delete_original", rec.delete_original, false);
        r.text("year", rec.year, false);
        r.text("genre", rec.genre, false);
        r.text("label", rec.label, false);
        r.text("track", rec.track, false);
        r.boolean("layout", rec.layout, false);
        r.boolean("replace_original", rec.replace_original, false);
        r.text_or_null("remove_empty_folders_below", rec.remove_empty_folders_below);
        r.text("isrc", rec.isrc, false);
        r.text("lyrics", rec.lyrics, false);
        r.text("coverart_hq", rec.coverart_hq, false);
        r.text("batch", rec.batch, false);
        r.boolean("report_cover", rec.report_cover, false);
    });
}

// Every field may be absent, so {} is accepted and sets nothing. The two choices are checked
// against the settings store's own functions, so a new word there needs the message here changed
// as well.
ReadResult<PreferencesRequest> read_preferences_request(std::string_view body) {
    return read_record<PreferencesRequest>(body, [](FieldReader& r, PreferencesRequest& rec) {
        r.optional_boolean("write_year", rec.write_year);
        r.optional_boolean("write_genre", rec.write_genre);
        r.optional_boolean("write_label", rec.write_label);
        r.optional_boolean("write_isrc", rec.write_isrc);
        r.optional_boolean("write_lyrics", rec.write_lyrics);
        r.optional_choice("cover_size", rec.cover_size, config_store::is_cover_size,
                          "Input should be 'standard' or 'large'");
        r.optional_choice("originals", rec.originals, config_store::is_originals,
                          "Input should be 'trash' or 'delete'");
    });
}

ReadResult<FilesRequest> read_files_request(std::string_view body) {
    return read_record<FilesRequest>(
        body, [](FieldReader& r, FilesRequest& rec) { r.text_list("files", rec.files); });
}

// "before" is required here because the first page comes from the GET route, which has no record
// to read.
ReadResult<HistoryRequest> read_history_request(std::string_view body) {
    return read_record<HistoryRequest>(
        body, [](FieldReader& r, HistoryRequest& rec) { r.integer("before", rec.before); });
}

ReadResult<UndoRequest> read_undo_request(std::string_view body) {
    return read_record<UndoRequest>(body,
                                    [](FieldReader& r, UndoRequest& rec) { r.text("id", rec.id); });
}

ReadResult<PictureRequest> read_picture_request(std::string_view body) {
    return read_record<PictureRequest>(
        body, [](FieldReader& r, PictureRequest& rec) { r.text("file_path", rec.file_path); });
}

ReadResult<RenameRequest> read_rename_request(std::string_view body) {
    return read_record<RenameRequest>(body, [](FieldReader& r, RenameRequest& rec) {
        r.text("folder_path", rec.folder_path);
        r.text("name_hex", rec.name_hex);
    });
}

// Title, artist and album must be sent as text, though they may be empty. Year and genre may be
// absent or null, and both reach the library as no value.
ReadResult<EditRequest> read_edit_request(std::string_view body) {
    return read_record<EditRequest>(body, [](FieldReader& r, EditRequest& rec) {
        r.text("file_path", rec.file_path);
        r.text("title", rec.title);
        r.text("artist", rec.artist);
        r.text("album", rec.album);
        r.text_or_null("year", rec.year);
        r.text_or_null("genre", rec.genre);
    });
}

namespace {

// A number of whole seconds within [least, one day], given as any JSON number.
void read_seconds(FieldReader& r, std::string_view name, std::int64_t& out, std::int64_t least) {
    const json::value* v = r.find(name, false);
    if (!v)
        return;
    if (!v->is_number()) {
        r.add(name, "Input should be a valid number", "float_type");
        return;
    }
    const double seconds = v->to_number<double>();
    // The range is checked first because llround has no defined result for a value that does not
    // fit. As both limits are whole numbers, rounding cannot step outside them.
    if (!std::isfinite(seconds) || seconds < static_cast<double>(least) || seconds > 86400) {
        r.add(name, "Input should be from " + std::to_string(least) + " to 86400 seconds", "range");
        return;
    }
    out = static_cast<std::int64_t>(std::llround(seconds));
}

// An object member that may be absent or null; the reader of its own fields, when given.
std::optional<FieldReader> nested(FieldReader& r, std::string_view name) {
    const json::value* v = r.find(name, false);
    if (!v || v->is_null())
        return std::nullopt;
    if (!v->is_object()) {
        r.add(name, "Input should be a valid dictionary", "dict_type");
        return std::nullopt;
    }
    FieldReader inner{v->get_object(), {}, r.at};
    inner.at.emplace_back(name);
    return inner;
}

// Appends by moving, so `from` should not be reported from again.
void take_faults(FieldReader& into, FieldReader& from) {
    for (auto& f : from.faults)
        into.faults.push_back(std::move(f));
}

// Absent options leave the batch's defaults in place. An absent or null output_dir clears the
// folder, whereas an absent or null format_str keeps the default format.
void read_batch_options(FieldReader& r, library::BatchOptions& o) {
    auto options = nested(r, "options");
    if (!options)
        return;
    read_seconds(*options, "start_seconds", o.start_sec, 0);
    read_seconds(*options, "duration_seconds", o.duration_sec, 1);
    options->boolean("include_tagged", o.include_tagged, false);
    if (auto save = nested(*options, "save")) {
        auto& s = o.save;
        save->text_or_null_keeping("format_str", s.format_str);
        save->text_or_null("output_dir", s.output_dir);
        save->boolean("delete_original", s.delete_original, false);
        save->boolean("replace_original", s.replace_original, false);
        save->boolean("layout", s.layout, false);
        save->boolean("report_cover", s.report_cover, false);
        save->text_or_null("remove_empty_folders_below", s.remove_empty_folders_below);
        // Faults climb one level at a time: those of "save" must join "options" before "options"
        // is handed to `r` below.
        take_faults(*options, *save);
    }
    take_faults(r, *options);
}

// A file of the batch: its path as text, or an object with "path" and the entry's own
// values, each text (a member this version does not use must be text too).
void read_batch_entry(FieldReader& r, const json::value& item, std::size_t index,
                      batch::Entry& entry) {
    // Lets the empty path check at the end see whether this entry already has a fault, so a
    // missing path is not reported a second time as empty.
    const std::size_t before = r.faults.size();
    json::array at = r.at;
    at.emplace_back("files");
    at.emplace_back(index);
    // Reports on the entry as a whole, for example at ["body", "files", 2] for the third file. The
    // body given to this reader is only there to fill the field; add() does not look at it.
    auto refuse = [&](std::string_view msg, std::string_view type) {
        FieldReader here{r.body, {}, at};
        here.add("", msg, type);
        take_faults(r, here);
    };
    if (item.is_string()) {
        // Wrapping the plain path in an object sends it through the same type and NUL checks. A
        // fault is then located at "path" in both forms.
        json::object wrapped{{"path", item}};
        FieldReader one{wrapped, {}, at};
        one.text("path", entry.path);
        take_faults(r, one);
    } else if (item.is_object()) {
        FieldReader one{item.get_object(), {}, at};
        one.text("path", entry.path);
        for (const auto& [key, value] : item.get_object()) {
            if (key == "path")
                continue;
            // Starts empty for each member, so null overwrites the entry's value with empty text.
            std::string text;
            if (!value.is_null())  // null stands for empty text
                one.text(key, text);
            // The save's own name for the cover address is taken as well.
            const std::string_view name = key == "coverart_url" ? "cover_url" : key;
            // Matches the name against the library's field table and stores through its member
            // pointer, so a field added to that table is read here without a change. If a file
            // gives both cover names, the later one in the object wins.
            for (const auto& field : library::ENTRY_FIELDS) {
                if (name == field.name) {
                    entry.values.*field.member = std::move(text);
                    break;
                }
            }
        }
        take_faults(r, one);
    } else {
        refuse("Input should be a path or an object with a \"path\"", "model_type");
        return;
    }
    if (entry.path.empty() && r.faults.size() == before)
        refuse("A file's \"path\" should not be empty", "string_too_short");
}

}  // namespace

// Reads kind, files and options independently, so a wrong kind does not hide faults in the files.
ReadResult<batch::Request> read_batch_request(std::string_view body) {
    return read_record<batch::Request>(body, [](FieldReader& r, batch::Request& rec) {
        std::string kind;
        const std::size_t before = r.faults.size();
        r.text("kind", kind);
        // The name is looked up only when it was read as text; otherwise a missing kind would get
        // a second fault for being unknown.
        if (r.faults.size() == before) {
            if (auto known = batch::kind_named(kind))
                rec.kind = *known;
            else
                r.add("kind", "Input should be 'identify', 'save', 'identify_and_save' or 'check'",
                      "literal_error");
        }
        if (const json::value* files = r.find("files", true)) {
            if (!files->is_array()) {
                r.add("files", "Input should be a valid list", "list_type");
            } else {
                const auto& list = files->get_array();
                // Sized up front so that entry i of the record is file i of the request, the same
                // index the faults use. An empty list passes and gives no entries.
                rec.files.resize(list.size());
                for (std::size_t i = 0; i < list.size(); ++i)
                    read_batch_entry(r, list[i], i, rec.files[i]);
            }
        }
        read_batch_options(r, rec.options);
    });
}

}  // namespace tunvera::app
