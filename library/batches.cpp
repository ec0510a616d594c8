/*
 * Writes batches and their files as rows of two tables and reads them back into StoredBatch. A
 * batch is inserted whole by store_new_batch, after which store_batch_state and store_batch_file
 * update single rows, finding a file by its index in the batch. bind_outcome and outcome_row
 * mirror each other: a column changed in one must change in the other and in the UPDATE text.
 * Absent optional values are left unbound and so stored as NULL. The public functions return early
 * when the library is unavailable and hand SQLite errors to report instead of throwing them.
 */
#include "library/batches.hpp"

#include "library/state.hpp"

namespace tunvera::library {

namespace {

// A value the service's answer passed on: text as TEXT, null as NULL, another JSON value
// as its JSON text in a BLOB, so that the three read back apart.
void bind_passed(sqlite::Statement& s, const char* name, const Passed& value) {
    // A null value matches neither branch, and SQLite takes an unbound parameter as NULL.
    if (const auto* text = std::get_if<std::string>(&value))
        s.bind(s.parameter(name), *text);
    else if (const auto* other = std::get_if<JsonText>(&value))
        s.bind_blob(s.parameter(name), other->text);
}

Passed passed_column(const sqlite::Statement& s, std::string_view name) {
    const int i = s.column(name);
    // The column's storage class picks the type again: a title that was the JSON number 5 was
    // stored as a BLOB and comes back as JsonText, while the text "5" comes back as a string.
    if (s.is_null(i))
        return nullptr;
    if (s.is_blob(i))
        return JsonText{std::string(s.text_view(i))};
    return std::string(s.text_view(i));
}

template <class T>
void bind_optional(sqlite::Statement& s, const char* name, const std::optional<T>& value) {
    if (value)
        s.bind(s.parameter(name), *value);
}

// For columns where NULL and an empty string mean the same; where absence matters, callers use
// s.text directly.
std::string text(const sqlite::Statement& s, std::string_view name) {
    return s.text(name).value_or("");
}

bool flag(const sqlite::Statement& s, std::string_view name) {
    return s.int64(s.column(name)) != 0;
}

// "ok" for a success, else the failure's reason name, as the kind columns keep them.
template <class T>
std::string outcome_kind(const Outcome<T>& o) {
    return o.ok() ? "ok" : std::string(reason_name(o.kind));
}

// A failure kept by its reason name; a name this version does not know is a file error.
template <class T>
Outcome<T> failed(const std::string& kind, std::string message) {
    return Outcome<T>::failure(kind_named(kind).value_or(FailureKind::file_error),
                               std::move(message));
}

// Binds only the parts that the outcome has. The kind columns say which those are: NULL for a step
// with no result, "ok" together with its result columns, or a reason name with its message.
void bind_outcome(sqlite::Statement& s, const FileOutcome& o) {
    if (!o.skipped.empty())
        s.bind(s.parameter(":skipped"), o.skipped);
    if (o.refused) {
        s.bind(s.parameter(":refused_kind"), outcome_kind(*o.refused));
        s.bind(s.parameter(":refused_message"), o.refused->error);
    }
    if (o.identification) {
        const auto& id = *o.identification;
        s.bind(s.parameter(":id_kind"), outcome_kind(id));
        // A failure has no value to dereference, so only its message is bound and the match
        // columns stay NULL.
        if (!id.ok()) {
            s.bind(s.parameter(":id_message"), id.error);
        } else {
            const Match& m = *id.value;
            bind_passed(s, ":title", m.title);
            bind_passed(s, ":artist", m.artist);
            bind_passed(s, ":album", m.album);
            bind_passed(s, ":coverart", m.coverart);
            // The parameter is named after the field, so each name in MATCH_EXTRA_FIELDS must also
            // be a parameter of the UPDATE in store_batch_file and a column that outcome_row can
            // look up.
            for (const auto& field : MATCH_EXTRA_FIELDS)
                s.bind(s.parameter((std::string(":") + field.name).c_str()),
                       m.further.*field.member);
            bind_optional(s, ":match_offset", m.fit.offset);
            bind_optional(s, ":timeskew", m.fit.timeskew);
            bind_optional(s, ":frequencyskew", m.fit.frequencyskew);
            s.bind(s.parameter(":clip_start"), m.fit.clip_start);
            s.bind(s.parameter(":confidence"), m.fit.confidence);
        }
    }
    // Three states: NULL for not given, 0 for no, 1 for yes.
    bind_optional(s, ":upgraded", o.upgraded);
    if (o.save) {
        const auto& saved = *o.save;
        s.bind(s.parameter(":save_kind"), outcome_kind(saved));
        if (!saved.ok()) {
            s.bind(s.parameter(":save_message"), saved.error);
        } else {
            const Saved& v = *saved.value;
            s.bind(s.parameter(":new_path"), v.new_path);
            s.bind(s.parameter(":source_deleted"), v.source_deleted);
            s.bind(s.parameter(":original"), v.original);
            s.bind(s.parameter(":already_there"), v.already_there);
            s.bind(s.parameter(":made_folders"), v.made_folders);
            s.bind(s.parameter(":cover"), v.cover);
            s.bind(s.parameter(":cover_reason"), v.cover_reason);
            s.bind(s.parameter(":original_reason"), v.original_reason);
            s.bind(s.parameter(":undoable"), v.undoable);
        }
    }
}

// Rebuilds an outcome from the current row. A NULL kind leaves that optional empty, so a file
// refused before any work comes back with `refused` set and both identification and save absent.
FileOutcome outcome_row(const sqlite::Statement& s) {
    FileOutcome o;
    o.skipped = text(s, "skipped");
    if (auto kind = s.text("refused_kind")) {
        o.refused = *kind == "ok" ? Outcome<void>::success()
                                  : failed<void>(*kind, text(s, "refused_message"));
    }
    if (auto kind = s.text("id_kind")) {
        if (*kind != "ok") {
            o.identification = failed<Match>(*kind, text(s, "id_message"));
        } else {
            Match m;
            m.title = passed_column(s, "title");
            m.artist = passed_column(s, "artist");
            m.album = passed_column(s, "album");
            m.coverart = passed_column(s, "coverart");
            for (const auto& field : MATCH_EXTRA_FIELDS)
                m.further.*field.member = text(s, field.name);
            m.fit.offset = s.optional_real("match_offset");
            m.fit.timeskew = s.optional_real("timeskew");
            m.fit.frequencyskew = s.optional_real("frequencyskew");
            m.fit.clip_start = s.int64(s.column("clip_start"));
            m.fit.confidence = text(s, "confidence");
            o.identification = Outcome<Match>::success(std::move(m));
        }
    }
    // The NULL check comes first so that an absent answer is not read as false.
    if (const int i = s.column("upgraded"); !s.is_null(i))
        o.upgraded = s.int64(i) != 0;
    if (auto kind = s.text("save_kind")) {
        if (*kind != "ok") {
            o.save = failed<Saved>(*kind, text(s, "save_message"));
        } else {
            Saved v;
            v.new_path = text(s, "new_path");
            v.source_deleted = flag(s, "source_deleted");
            v.original = text(s, "original");
            v.already_there = flag(s, "already_there");
            v.made_folders = text(s, "made_folders");
            v.cover = text(s, "cover");
            v.cover_reason = text(s, "cover_reason");
            v.original_reason = text(s, "original_reason");
            // NULL counts as undoable: only a stored 0 makes it false.
            const int undoable = s.column("undoable");
            v.undoable = s.is_null(undoable) || s.int64(undoable) != 0;
            o.save = Outcome<Saved>::success(std::move(v));
        }
    }
    return o;
}

// Appends the files in position order, so that a file's index in the vector equals its position
// again; store_batch_file needs that index to find the row. On entry batch.id must be set and
// batch.files empty.
void read_files(Library& lib, StoredBatch& batch) {
    auto& s = lib.db.statement("SELECT * FROM batch_files WHERE batch = ?1 ORDER BY position");
    s.bind(1, batch.id);
    while (s.step()) {
        StoredBatchFile file;
        file.path = text(s, "path");
        // The prefix separates what the entry gave from what the match found: value_title goes to
        // values.title, while title belongs to the outcome.
        for (const auto& field : ENTRY_FIELDS)
            file.values.*field.member = s.text(std::string("value_") + field.name);
        file.state = text(s, "state");
        file.outcome = outcome_row(s);
        batch.files.push_back(std::move(file));
    }
}

// Fills what the batches row itself holds. `files`, `total` and `done` keep their defaults, for
// the caller to add.
StoredBatch batch_row(const sqlite::Statement& s) {
    StoredBatch batch;
    batch.id = text(s, "id");
    batch.kind = text(s, "kind");
    batch.state = text(s, "state");
    batch.created_ms = s.int64(s.column("created"));
    batch.requests = s.int64(s.column("requests"));
    auto& o = batch.options;
    o.start_sec = s.int64(s.column("start_sec"));
    o.duration_sec = s.int64(s.column("duration_sec"));
    o.include_tagged = flag(s, "include_tagged");
    o.save.format_str = text(s, "format_str");
    o.save.output_dir = s.text("output_dir");
    o.save.delete_original = flag(s, "delete_original");
    o.save.replace_original = flag(s, "replace_original");
    o.save.layout = flag(s, "layout");
    o.save.report_cover = flag(s, "report_cover");
    o.save.remove_empty_folders_below = s.text("remove_empty_below");
    return batch;
}

}  // namespace

void store_new_batch(Library& lib, const StoredBatch& batch) {
    if (!lib.status.available)
        return;
    try {
        // One transaction covers the batch row and its file rows, with the commit after the last
        // of them, so that a batch is not kept with half its files.
        sqlite::Transaction t(lib.db);
        auto& b = lib.db.statement(
            "INSERT INTO batches(id, kind, state, created, requests, start_sec, duration_sec, "
            "include_tagged, format_str, output_dir, delete_original, replace_original, layout, "
            "report_cover, remove_empty_below) VALUES(:id, :kind, :state, :created, :requests, "
            ":start_sec, :duration_sec, :include_tagged, :format_str, :output_dir, "
            ":delete_original, :replace_original, :layout, :report_cover, :remove_empty_below)");
        const auto& o = batch.options;
        b.bind(b.parameter(":id"), batch.id);
        b.bind(b.parameter(":kind"), batch.kind);
        b.bind(b.parameter(":state"), batch.state);
        b.bind(b.parameter(":created"), batch.created_ms);
        b.bind(b.parameter(":requests"), batch.requests);
        b.bind(b.parameter(":start_sec"), o.start_sec);
        b.bind(b.parameter(":duration_sec"), o.duration_sec);
        b.bind(b.parameter(":include_tagged"), o.include_tagged);
        b.bind(b.parameter(":format_str"), o.save.format_str);
        bind_optional(b, ":output_dir", o.save.output_dir);
        b.bind(b.parameter(":delete_original"), o.save.delete_original);
        b.bind(b.parameter(":replace_original"), o.save.replace_original);
        b.bind(b.parameter(":layout"), o.save.layout);
        b.bind(b.parameter(":report_cover"), o.save.report_cover);
        bind_optional(b, ":remove_empty_below", o.save.remove_empty_folders_below);
        b.step();
        // Columns not named here, the outcome's among them, are left to the table's defaults until
        // store_batch_file fills them. The twelve value columns match ENTRY_FIELDS, whose names
        // build the parameters below: a new field needs its column and parameter here too.
        auto& file = lib.db.statement(
            "INSERT INTO batch_files(batch, position, path, state, value_title, value_artist, "
            "value_album, value_cover_url, value_year, value_genre, value_label, value_track, "
            "value_isrc, value_lyrics, value_coverart_hq, value_track_key) VALUES(:batch, "
            ":position, :path, :state, :title, :artist, :album, :cover_url, :year, :genre, "
            ":label, :track, :isrc, :lyrics, :coverart_hq, :track_key)");
        for (std::size_t i = 0; i < batch.files.size(); ++i) {
            const auto& f = batch.files[i];
            // SQLite keeps bindings from one run of a statement to the next, and bind_optional
            // skips absent values. Without the clear, a file given no genre would be stored with
            // the genre of the file before it.
            file.clear();
            file.bind(file.parameter(":batch"), batch.id);
            // Positions count from 0: the third file gets 2, the index that store_batch_file takes
            // for it.
            file.bind(file.parameter(":position"), static_cast<std::int64_t>(i));
            file.bind(file.parameter(":path"), f.path);
            file.bind(file.parameter(":state"), f.state);
            for (const auto& field : ENTRY_FIELDS)
                bind_optional(file, (std::string(":") + field.name).c_str(),
                              f.values.*field.member);
            file.step();
        }
        t.commit();
    } catch (const sqlite::Error& e) {
        report(lib, e);
    }
}

// Writes the state and the request count together. An id with no row updates nothing and raises no
// error.
void store_batch_state(Library& lib, const std::string& id, const std::string& state,
                       std::int64_t requests) {
    if (!lib.status.available)
        return;
    try {
        lib.db.statement("UPDATE batches SET state = ?2, requests = ?3 WHERE id = ?1")
            .bind_all(id, state, requests)
            .step();
    } catch (const sqlite::Error& e) {
        report(lib, e);
    }
}

// Replaces the whole outcome of one file, so the caller passes everything known so far and not
// just what is new: an outcome holding only a save would wipe a stored identification.
void store_batch_file(Library& lib, const std::string& id, std::size_t index,
                      const std::string& state, const FileOutcome& outcome) {
    if (!lib.status.available)
        return;
    try {
        // Every outcome column is written, NULL where this outcome has nothing.
        auto& s = lib.db.statement(
            "UPDATE batch_files SET state = :state, skipped = :skipped, "
            "refused_kind = :refused_kind, refused_message = :refused_message, "
            "id_kind = :id_kind, id_message = :id_message, title = :title, artist = :artist, "
            "album = :album, coverart = :coverart, year = :year, genre = :genre, "
            "label = :label, isrc = :isrc, coverart_hq = :coverart_hq, "
            "track_key = :track_key, lyrics = :lyrics, web_url = :web_url, "
            "match_offset = :match_offset, timeskew = :timeskew, "
            "frequencyskew = :frequencyskew, clip_start = :clip_start, "
            "confidence = :confidence, upgraded = :upgraded, save_kind = :save_kind, "
            "save_message = :save_message, new_path = :new_path, "
            "source_deleted = :source_deleted, original = :original, "
            "already_there = :already_there, made_folders = :made_folders, cover = :cover, "
            "cover_reason = :cover_reason, original_reason = :original_reason, "
            "undoable = :undoable WHERE batch = :batch AND position = :position");
        s.bind(s.parameter(":batch"), id);
        s.bind(s.parameter(":position"), static_cast<std::int64_t>(index));
        s.bind(s.parameter(":state"), state);
        bind_outcome(s, outcome);
        s.step();
    } catch (const sqlite::Error& e) {
        report(lib, e);
    }
}

// Any state other than the three listed counts as unfinished, so a new final state must be added
// to the query or its batches will be returned here. The id settles the order of batches created
// in the same millisecond.
std::vector<StoredBatch> unfinished_batches(Library& lib) {
    std::vector<StoredBatch> out;
    if (!lib.status.available)
        return out;
    try {
        auto& s = lib.db.statement(
            "SELECT * FROM batches WHERE state NOT IN ('done', 'cancelled', 'failed') "
            "ORDER BY created, id");
        while (s.step())
            out.push_back(batch_row(s));
        for (auto& batch : out)
            read_files(lib, batch);
    } catch (const sqlite::Error& e) {
        report(lib, e);
        // A batch whose files were read only in part must not be returned as whole, so one error
        // drops them all.
        out.clear();
    }
    return out;
}

std::optional<StoredBatch> stored_batch(Library& lib, const std::string& id) {
    if (!lib.status.available)
        return std::nullopt;
    try {
        auto& s = lib.db.statement("SELECT * FROM batches WHERE id = ?1");
        s.bind(1, id);
        if (!s.step())
            return std::nullopt;
        StoredBatch batch = batch_row(s);
        // Only one row was stepped, so the SELECT is still open; the reset ends it before the
        // files are read.
        s.reset();
        read_files(lib, batch);
        return batch;
    } catch (const sqlite::Error& e) {
        report(lib, e);
        return std::nullopt;
    }
}

std::vector<StoredBatch> batch_summaries(Library& lib, std::size_t limit) {
    std::vector<StoredBatch> out;
    if (!lib.status.available)
        return out;
    try {
        // Counts the files in SQL instead of loading them. With five files, of which two are
        // queued and one is working, total is 5 and done is 2: a file in any other state counts as
        // done, however it ended.
        auto& s = lib.db.statement(
            "SELECT b.*, "
            "(SELECT count(*) FROM batch_files f WHERE f.batch = b.id) AS total, "
            "(SELECT count(*) FROM batch_files f WHERE f.batch = b.id "
            "AND f.state NOT IN ('queued', 'working')) AS done "
            "FROM batches b ORDER BY b.created DESC, b.id DESC LIMIT ?1");
        s.bind(1, static_cast<std::int64_t>(limit));
        while (s.step()) {
            out.push_back(batch_row(s));
            out.back().total = s.int64(s.column("total"));
            out.back().done = s.int64(s.column("done"));
        }
    } catch (const sqlite::Error& e) {
        report(lib, e);
        out.clear();
    }
    return out;
}

}  // namespace tunvera::library
