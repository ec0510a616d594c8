#include "library/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <system_error>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/results.hpp"
#include "library/state.hpp"
#include "tag_utils/trash.hpp"

namespace tunvera::library {

namespace fs = std::filesystem;

namespace {

using DbError = sqlite::Error;

constexpr int SCHEMA_VERSION = 12;

// Each step is one migration: the statements that take the schema from version i to i + 1.
const char* const MIGRATIONS[SCHEMA_VERSION] = {
    R"sql(
    CREATE TABLE files(
        path TEXT PRIMARY KEY,
        size INTEGER NOT NULL,
        mtime_ns INTEGER NOT NULL,
        outcome TEXT,                -- 'identified', 'not_recognized' or 'failed'
        title TEXT, artist TEXT, album TEXT, coverart TEXT,
        message TEXT, reason TEXT,
        identified_at INTEGER,       -- Unix time in milliseconds, as every *_at
        edit_title TEXT, edit_artist TEXT, edit_album TEXT,
        edited_at INTEGER,
        saved_to TEXT, saved_at INTEGER,
        tagged_from TEXT, tagged_at INTEGER
    ) WITHOUT ROWID;
    CREATE TABLE saves(
        id INTEGER PRIMARY KEY,
        source TEXT NOT NULL,
        new_path TEXT NOT NULL,
        target_folder TEXT NOT NULL,
        original_deleted INTEGER NOT NULL,
        saved_at INTEGER NOT NULL,
        title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL
    );
    CREATE INDEX saves_by_time ON saves(saved_at);
    )sql",
    // Rows from before keep NULL here and are known by size and modification time alone
    // until their next write.
    R"sql(
    ALTER TABLE files ADD COLUMN inode INTEGER;
    ALTER TABLE files ADD COLUMN device INTEGER;
    ALTER TABLE files ADD COLUMN ctime_ns INTEGER;
    )sql",
    // The identification's further values (year, genre, label, ...) as one JSON object, as
    // the identify route gives them; NULL for rows identified before.
    R"sql(
    ALTER TABLE files ADD COLUMN further TEXT;
    )sql",
    // What an undo needs; saves from before cannot be undone (no fingerprint).
    R"sql(
    ALTER TABLE saves ADD COLUMN batch TEXT;
    ALTER TABLE saves ADD COLUMN original TEXT;      -- 'trashed', 'removed', 'kept' or NULL
    ALTER TABLE saves ADD COLUMN trash_path TEXT;
    ALTER TABLE saves ADD COLUMN made_size INTEGER;
    ALTER TABLE saves ADD COLUMN made_mtime_ns INTEGER;
    ALTER TABLE saves ADD COLUMN made_sha256 TEXT;
    ALTER TABLE saves ADD COLUMN old_tag_file TEXT;
    ALTER TABLE saves ADD COLUMN old_head_size INTEGER;
    ALTER TABLE saves ADD COLUMN source_mtime_ns INTEGER;
    ALTER TABLE saves ADD COLUMN no_undo TEXT;
    ALTER TABLE saves ADD COLUMN undone_at INTEGER;
    ALTER TABLE saves ADD COLUMN undo_result TEXT;
    CREATE INDEX saves_by_batch ON saves(batch);
    )sql",
    // The further values each in a column of its own (FURTHER_COLUMNS), taken from the JSON
    // that held them; NULL for rows identified before them.
    R"sql(
    ALTER TABLE files ADD COLUMN year TEXT;
    ALTER TABLE files ADD COLUMN genre TEXT;
    ALTER TABLE files ADD COLUMN label TEXT;
    ALTER TABLE files ADD COLUMN isrc TEXT;
    ALTER TABLE files ADD COLUMN coverart_hq TEXT;
    ALTER TABLE files ADD COLUMN track_key TEXT;
    ALTER TABLE files ADD COLUMN lyrics TEXT;
    ALTER TABLE files ADD COLUMN web_url TEXT;
    UPDATE files SET year = coalesce(json_extract(further, '$.year'), ''),
        genre = coalesce(json_extract(further, '$.genre'), ''),
        label = coalesce(json_extract(further, '$.label'), ''),
        isrc = coalesce(json_extract(further, '$.isrc'), ''),
        coverart_hq = coalesce(json_extract(further, '$.coverart_hq'), ''),
        track_key = coalesce(json_extract(further, '$.track_key'), ''),
        lyrics = coalesce(json_extract(further, '$.lyrics'), ''),
        web_url = coalesce(json_extract(further, '$.web_url'), '')
        WHERE json_valid(further) AND json_type(further) = 'object';
    ALTER TABLE files DROP COLUMN further;
    )sql",
    // The outermost folder a save made for the template's folders, for its undo to remove
    // again; NULL when it made none, and for saves from before.
    R"sql(
    ALTER TABLE saves ADD COLUMN made_folders TEXT;
    )sql",
    // An undo is marked begun before it touches a file, so that the next start finishes one
    // a killed run left halfway.
    R"sql(
    ALTER TABLE saves ADD COLUMN undo_started_at INTEGER;
    )sql",
    // The batches the service runs and their files (library/batches.hpp).
    R"sql(
    CREATE TABLE batches(
        id TEXT PRIMARY KEY,
        kind TEXT NOT NULL,
        state TEXT NOT NULL,
        created INTEGER NOT NULL,
        requests INTEGER NOT NULL,
        options TEXT NOT NULL
    ) WITHOUT ROWID;
    CREATE TABLE batch_files(
        batch TEXT NOT NULL,
        position INTEGER NOT NULL,
        entry TEXT NOT NULL,
        state TEXT NOT NULL,
        outcome TEXT,
        PRIMARY KEY(batch, position)
    ) WITHOUT ROWID;
    CREATE INDEX batches_by_state ON batches(state);
    )sql",
    // Year and genre as the user set them, beside the title, artist and album edits; NULL
    // where not set.
    R"sql(
    ALTER TABLE files ADD COLUMN edit_year TEXT;
    ALTER TABLE files ADD COLUMN edit_genre TEXT;
    )sql",
    // Batches in typed columns: the options, each file's entry and outcome, read and written
    // by name. Rows kept before are carried over; a batch whose options or entries cannot be
    // read is marked failed rather than stopping the start.
    R"sql(
    CREATE TABLE batches_typed(
        id TEXT PRIMARY KEY,
        kind TEXT NOT NULL,
        state TEXT NOT NULL,
        created INTEGER NOT NULL,
        requests INTEGER NOT NULL,
        start_sec INTEGER NOT NULL,
        duration_sec INTEGER NOT NULL,
        include_tagged INTEGER NOT NULL,
        format_str TEXT NOT NULL,
        output_dir TEXT,
        delete_original INTEGER NOT NULL,
        replace_original INTEGER NOT NULL,
        layout INTEGER NOT NULL,
        report_cover INTEGER NOT NULL,
        remove_empty_below TEXT
    ) WITHOUT ROWID;
    INSERT INTO batches_typed
    SELECT id, kind,
        CASE WHEN state IN ('done', 'cancelled') OR (o IS NOT NULL AND NOT EXISTS (
            SELECT 1 FROM batch_files f WHERE f.batch = b.id AND NOT (json_valid(f.entry)
                AND json_type(f.entry) IN ('object', 'text')))) THEN state ELSE 'failed' END,
        created, requests,
        coalesce(CAST(round(o ->> '$.start_seconds') AS INTEGER), 0),
        coalesce(CAST(round(o ->> '$.duration_seconds') AS INTEGER), 12),
        coalesce(o ->> '$.include_tagged', 1),
        coalesce(CASE WHEN json_type(o, '$.save.format_str') = 'text' THEN o ->> '$.save.format_str' END, ''),
        CASE WHEN json_type(o, '$.save.output_dir') = 'text' THEN o ->> '$.save.output_dir' END,
        coalesce(o ->> '$.save.delete_original', 0),
        coalesce(o ->> '$.save.replace_original', 0),
        coalesce(o ->> '$.save.layout', 0),
        coalesce(o ->> '$.save.report_cover', 0),
        CASE WHEN json_type(o, '$.save.remove_empty_folders_below') = 'text' THEN o ->> '$.save.remove_empty_folders_below' END
    FROM (SELECT *, CASE WHEN json_valid(options) AND json_type(options) = 'object'
                    THEN options END AS o FROM batches) AS b;
    CREATE TABLE batch_files_typed(
        batch TEXT NOT NULL,
        position INTEGER NOT NULL,
        path TEXT NOT NULL,
        value_title TEXT,
        value_artist TEXT,
        value_album TEXT,
        value_cover_url TEXT,
        value_year TEXT,
        value_genre TEXT,
        value_label TEXT,
        value_track TEXT,
        value_isrc TEXT,
        value_lyrics TEXT,
        value_coverart_hq TEXT,
        value_track_key TEXT,
        state TEXT NOT NULL,
        skipped TEXT,
        refused_kind TEXT,
        refused_message TEXT,
        id_kind TEXT,
        id_message TEXT,
        title,
        artist,
        album,
        coverart,
        year TEXT,
        genre TEXT,
        label TEXT,
        isrc TEXT,
        coverart_hq TEXT,
        track_key TEXT,
        lyrics TEXT,
        web_url TEXT,
        match_offset REAL,
        timeskew REAL,
        frequencyskew REAL,
        clip_start INTEGER,
        confidence TEXT,
        upgraded INTEGER,
        save_kind TEXT,
        save_message TEXT,
        new_path TEXT,
        source_deleted INTEGER,
        original TEXT,
        already_there INTEGER,
        made_folders TEXT,
        cover TEXT,
        cover_reason TEXT,
        PRIMARY KEY(batch, position)
    ) WITHOUT ROWID;
    INSERT INTO batch_files_typed(batch, position, path, value_title, value_artist, value_album, value_cover_url, value_year, value_genre, value_label, value_track, value_isrc, value_lyrics, value_coverart_hq, value_track_key,
        state, skipped, refused_kind, refused_message, id_kind, id_message, title, artist, album,
        coverart, year, genre, label, isrc, coverart_hq, track_key, lyrics, web_url, match_offset, timeskew, frequencyskew,
        confidence, upgraded, save_kind, save_message, new_path, original, already_there, cover,
        cover_reason)
    SELECT batch, position,
        CASE json_type(e) WHEN 'text' THEN e ->> '$' WHEN 'object' THEN coalesce(CASE WHEN json_type(e, '$.path') = 'text' THEN e ->> '$.path' END, '') ELSE '' END,
        CASE WHEN json_type(e, '$.title') = 'text' THEN e ->> '$.title' END,
        CASE WHEN json_type(e, '$.artist') = 'text' THEN e ->> '$.artist' END,
        CASE WHEN json_type(e, '$.album') = 'text' THEN e ->> '$.album' END,
        CASE WHEN json_type(e, '$.cover_url') = 'text' THEN e ->> '$.cover_url' END,
        CASE WHEN json_type(e, '$.year') = 'text' THEN e ->> '$.year' END,
        CASE WHEN json_type(e, '$.genre') = 'text' THEN e ->> '$.genre' END,
        CASE WHEN json_type(e, '$.label') = 'text' THEN e ->> '$.label' END,
        CASE WHEN json_type(e, '$.track') = 'text' THEN e ->> '$.track' END,
        CASE WHEN json_type(e, '$.isrc') = 'text' THEN e ->> '$.isrc' END,
        CASE WHEN json_type(e, '$.lyrics') = 'text' THEN e ->> '$.lyrics' END,
        CASE WHEN json_type(e, '$.coverart_hq') = 'text' THEN e ->> '$.coverart_hq' END,
        CASE WHEN json_type(e, '$.track_key') = 'text' THEN e ->> '$.track_key' END,
        state,
        CASE WHEN json_type(skipped_o, '$.skipped') = 'text' THEN skipped_o ->> '$.skipped' END,
        CASE WHEN r IS NOT NULL THEN coalesce(r ->> '$.reason', 'file_error') END,
        r ->> '$.message',
        CASE WHEN i IS NOT NULL THEN CASE WHEN i ->> '$.success' THEN 'ok'
             ELSE coalesce(i ->> '$.reason', 'file_error') END END,
        i ->> '$.message',
        CASE json_type(i, '$.title') WHEN 'text' THEN i ->> '$.title' WHEN 'null' THEN NULL ELSE CAST(i -> '$.title' AS BLOB) END,
        CASE json_type(i, '$.artist') WHEN 'text' THEN i ->> '$.artist' WHEN 'null' THEN NULL ELSE CAST(i -> '$.artist' AS BLOB) END,
        CASE json_type(i, '$.album') WHEN 'text' THEN i ->> '$.album' WHEN 'null' THEN NULL ELSE CAST(i -> '$.album' AS BLOB) END,
        CASE json_type(i, '$.coverart') WHEN 'text' THEN i ->> '$.coverart' WHEN 'null' THEN NULL ELSE CAST(i -> '$.coverart' AS BLOB) END,
        CASE WHEN json_type(i, '$.year') = 'text' THEN i ->> '$.year' END,
        CASE WHEN json_type(i, '$.genre') = 'text' THEN i ->> '$.genre' END,
        CASE WHEN json_type(i, '$.label') = 'text' THEN i ->> '$.label' END,
        CASE WHEN json_type(i, '$.isrc') = 'text' THEN i ->> '$.isrc' END,
        CASE WHEN json_type(i, '$.coverart_hq') = 'text' THEN i ->> '$.coverart_hq' END,
        CASE WHEN json_type(i, '$.track_key') = 'text' THEN i ->> '$.track_key' END,
        CASE WHEN json_type(i, '$.lyrics') = 'text' THEN i ->> '$.lyrics' END,
        CASE WHEN json_type(i, '$.web_url') = 'text' THEN i ->> '$.web_url' END,
        i ->> '$.match.offset', i ->> '$.match.timeskew', i ->> '$.match.frequencyskew',
        CASE WHEN json_type(i, '$.confidence') = 'text' THEN i ->> '$.confidence' END,
        CASE WHEN k = 'check' THEN o ->> '$.upgraded' END,
        CASE WHEN s IS NOT NULL THEN CASE WHEN s ->> '$.success' THEN 'ok'
             ELSE coalesce(s ->> '$.reason', 'file_error') END END,
        s ->> '$.message', CASE WHEN json_type(s, '$.new_path') = 'text' THEN s ->> '$.new_path' END, CASE WHEN json_type(s, '$.original') = 'text' THEN s ->> '$.original' END,
        s ->> '$.already_there', CASE WHEN json_type(s, '$.cover') = 'text' THEN s ->> '$.cover' END, CASE WHEN json_type(s, '$.cover_reason') = 'text' THEN s ->> '$.cover_reason' END
    FROM (SELECT *,
        -- The outcome's parts by the batch's kind: an identification, a save, or a failure
        -- before either (an identify-and-save outcome without its two parts).
        CASE WHEN k IN ('identify', 'check') THEN o
             WHEN k = 'identify_and_save' THEN o -> '$.identify' END AS i,
        CASE WHEN k = 'save' THEN o
             WHEN k = 'identify_and_save' AND json_type(o, '$.save') = 'object'
             THEN o -> '$.save' END AS s,
        CASE WHEN k = 'identify_and_save' AND json_type(o, '$.identify') IS NULL
             THEN o END AS r
        FROM (SELECT f.*, (SELECT kind FROM batches WHERE id = f.batch) AS k,
              CASE WHEN json_valid(f.entry) THEN f.entry ELSE 'null' END AS e,
              CASE WHEN f.state <> 'skipped' AND json_valid(f.outcome)
                   AND json_type(f.outcome) = 'object' THEN f.outcome END AS o,
              CASE WHEN f.state = 'skipped' AND json_valid(f.outcome) THEN f.outcome END AS skipped_o
              FROM batch_files f));
    DROP TABLE batch_files;
    DROP TABLE batches;
    ALTER TABLE batches_typed RENAME TO batches;
    ALTER TABLE batch_files_typed RENAME TO batch_files;
    CREATE INDEX batches_by_state ON batches(state);
    )sql",
    // For an undo: whether the save found its result there already (another save's file,
    // which its undo leaves alone), and the real path of the source's folder, no link in it,
    // that an original comes back into. NULL for saves from before.
    R"sql(
    ALTER TABLE saves ADD COLUMN already_there INTEGER;
    ALTER TABLE saves ADD COLUMN source_folder TEXT;
    )sql",
    // A batch file's save as its reply tells it: why the original was kept, and whether the
    // save can be undone (NULL: it can).
    R"sql(
    ALTER TABLE batch_files ADD COLUMN original_reason TEXT;
    ALTER TABLE batch_files ADD COLUMN undoable INTEGER;
    )sql",
};

// SQLite's own automatic threshold; a checkpoint of that many pages is a few milliseconds
// of copying plus its fsyncs.
constexpr int CHECKPOINT_PAGES = 1000;
// Past this (about 32 MB of WAL) the copy no longer waits for a quiet moment.
constexpr int CHECKPOINT_PAGES_LIMIT = 8000;
// No write for this long: a batch is between two files, or the user has stopped.
constexpr auto CHECKPOINT_QUIET = std::chrono::seconds(1);

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The helpers the recordings are written with.
struct Transaction : sqlite::Transaction {
    explicit Transaction(Library& lib) : sqlite::Transaction(lib.db) {}
};

template <class... Args>
sqlite::Statement& bound(Library& lib, const char* sql, const Args&... args) {
    return lib.db.statement(sql).bind_all(args...);
}

bool step(Library&, sqlite::Statement& s) {
    return s.step();
}

template <class... Args>
void run(Library& lib, const char* sql, const Args&... args) {
    bound(lib, sql, args...).step();
}

void write_schema_version(Library& lib) {
    lib.db.exec(("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str());
}

void checkpoint_in_quiet(const std::shared_ptr<Library>& lib);

// After each commit (SQLite's WAL hook): a WAL of CHECKPOINT_PAGES waits for a quiet moment
// to be copied back, so that a recording never is the commit that does it.
void wrote(Library& lib, int wal_pages, const std::weak_ptr<Library>& self) {
    lib.wal_pages = wal_pages;
    lib.last_write = std::chrono::steady_clock::now();
    lib.status.not_kept.clear();  // a commit went through
    if (lib.checkpoint_waiting || wal_pages < CHECKPOINT_PAGES)
        return;
    if (auto owner = self.lock()) {
        lib.checkpoint_waiting = true;
        lib.quiet.expires_after(wal_pages >= CHECKPOINT_PAGES_LIMIT
                                    ? std::chrono::steady_clock::duration::zero()
                                    : std::chrono::steady_clock::duration(CHECKPOINT_QUIET));
        checkpoint_in_quiet(owner);
    }
}

void checkpoint_in_quiet(const std::shared_ptr<Library>& lib) {
    lib->quiet.async_wait(
        [weak = std::weak_ptr<Library>(lib)](const boost::system::error_code& ec) {
            auto lib = weak.lock();
            if (ec || !lib)
                return;
            const auto quiet = std::chrono::steady_clock::now() - lib->last_write;
            if (quiet < CHECKPOINT_QUIET && lib->wal_pages < CHECKPOINT_PAGES_LIMIT) {
                lib->quiet.expires_after(CHECKPOINT_QUIET - quiet);
                checkpoint_in_quiet(lib);
                return;
            }
            lib->checkpoint_waiting = false;
            checkpoint(*lib);
        });
}

enum class Opened { ok, damaged, failed };

Opened try_open(Library& lib, std::string& why) {
    try {
        lib.db.open(lib.file);
        sqlite3* db = lib.db.handle();
        // Another instance holding the database makes this one wait a little, then give up.
        sqlite3_busy_timeout(db, 500);
        // One instance owns the memory: the first write takes the lock until the connection
        // closes, and the WAL index then lives in memory instead of a shared file.
        lib.db.exec("PRAGMA locking_mode=EXCLUSIVE");
        lib.db.exec("PRAGMA journal_mode=WAL");
        // In WAL mode a commit without fsync still survives the process being killed; only
        // a power cut can lose the last moments.
        lib.db.exec("PRAGMA synchronous=NORMAL");
        // A recording must not be the commit that copies the WAL back into the database (a
        // checkpoint, which ends with two fsyncs): this hook replaces SQLite's automatic
        // checkpoint and arranges one between recordings.
        sqlite3_wal_hook(
            db,
            [](void* self, sqlite3*, const char*, int pages) {
                auto* l = static_cast<Library*>(self);
                wrote(*l, pages, l->self);
                return SQLITE_OK;
            },
            &lib);
        {
            auto& s = lib.db.statement("PRAGMA quick_check");
            if (s.step()) {
                auto verdict = s.text(0).value_or("");
                s.reset();
                if (verdict != "ok")
                    throw DbError(SQLITE_CORRUPT, "Library database is damaged: " + verdict);
            }
        }
        Transaction t(lib);  // takes the lock now, also when there is nothing to migrate
        auto& v = lib.db.statement("PRAGMA user_version");
        const auto version = v.step() ? v.int64(0) : 0;
        v.reset();
        if (version > SCHEMA_VERSION)
            throw DbError(SQLITE_ERROR,
                          "The library database was made by a newer version of Tunvera");
        for (auto i = version; i < SCHEMA_VERSION; ++i)
            lib.db.exec(MIGRATIONS[i]);
        // Written also when it is already there: a WAL or disk that takes no commit (full,
        // read-only, not a file) is known now, not at the first recording.
        write_schema_version(lib);
        t.commit();
        sqlite3_busy_timeout(db, 20);  // from now on the loop must not wait long
        return Opened::ok;
    } catch (const DbError& e) {
        lib.db.close();
        why = e.what();
        return e.damage() ? Opened::damaged : Opened::failed;
    }
}

// "YYYYMMDDTHHMMSS.mmmZ" for a file name.
std::string file_name_time(std::int64_t ms) {
    std::string out;
    for (char c : utc_text(ms))
        if (c != '-' && c != ':')
            out += c;
    return out;
}

// Renames the damaged file (and its WAL) aside; the shared-memory index is only a cache.
bool move_aside(Library& lib, std::string& why) {
    fs::path aside = lib.file;
    aside += ".broken-";
    aside += file_name_time(now_ms());
    std::error_code ec;
    fs::rename(lib.file, aside, ec);
    if (ec) {
        why = "Cannot move the damaged library database aside: " + ec.message();
        return false;
    }
    for (const char* suffix : {"-wal", "-journal"}) {
        fs::path from = lib.file;
        from += suffix;
        fs::path to = aside;
        to += suffix;
        if (fs::exists(from, ec))
            fs::rename(from, to, ec);
    }
    fs::path shm = lib.file;
    shm += "-shm";
    fs::remove(shm, ec);
    lib.status.moved_aside = aside.string();
    std::cerr << "Library database was damaged; moved aside as " << aside.string() << std::endl;
    return true;
}

// What a damaged database's tables are read by, each forward and back, and written into the
// new one with; the columns every version has, so that a database from before copies too.
#define FILE_COLUMNS                                                                      \
    "path, size, mtime_ns, outcome, title, artist, album, coverart, message, reason, "    \
    "identified_at, edit_title, edit_artist, edit_album, edited_at, saved_to, saved_at, " \
    "tagged_from, tagged_at"
#define SAVE_COLUMNS \
    "id, source, new_path, target_folder, original_deleted, saved_at, title, artist, album"
struct Salvage {
    const char* forward;
    const char* backward;
    const char* insert;
    int columns;
};
constexpr Salvage SALVAGED[] = {
    {"SELECT " FILE_COLUMNS " FROM files ORDER BY path",
     "SELECT " FILE_COLUMNS " FROM files ORDER BY path DESC",
     "INSERT OR IGNORE INTO files(" FILE_COLUMNS ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
     "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
     19},
    {"SELECT " SAVE_COLUMNS " FROM saves ORDER BY id",
     "SELECT " SAVE_COLUMNS " FROM saves ORDER BY id DESC",
     "INSERT OR IGNORE INTO saves(" SAVE_COLUMNS ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", 9},
};
#undef FILE_COLUMNS
#undef SAVE_COLUMNS

// Copies into the new database what can still be read of the one moved aside, row by row:
// each table is read from its first key on until a row cannot be read, then from its last
// key back, so that a damaged page loses the rows it held and few others. The file aside is
// only read (the -shm that reading it may make goes afterwards).
void keep_readable_rows(Library& lib, const fs::path& aside) {
    sqlite::Database old;
    std::size_t kept = 0;
    auto copy = [&](const char* select, const char* insert, int columns) {
        sqlite::Statement* from = nullptr;
        try {
            from = &old.statement(select);
        } catch (const DbError&) {
            return;  // the table itself cannot be read
        }
        auto& to = lib.db.statement(insert);
        while (true) {
            try {
                if (!from->step())
                    return;
            } catch (const DbError&) {
                return;
            }
            to.clear();
            for (int i = 0; i < columns; ++i)
                to.bind_column(i + 1, *from, i);
            to.step();
            kept += static_cast<std::size_t>(lib.db.changes());
        }
    };
    try {
        old.open(aside, true);
        Transaction t(lib);
        for (const auto& table : SALVAGED) {
            copy(table.forward, table.insert, table.columns);
            copy(table.backward, table.insert, table.columns);
        }
        t.commit();
    } catch (const DbError& e) {
        std::cerr << "Nothing kept of the damaged library database: " << e.what() << std::endl;
        kept = 0;
    }
    old.close();
    fs::path shm = aside;
    shm += "-shm";
    std::error_code ec;
    fs::remove(shm, ec);
    std::cerr << "Kept " << kept << " rows of the damaged library database" << std::endl;
}

void open_into(Library& lib) {
    lib.status.available = false;
    std::string why;
    Opened opened = try_open(lib, why);
    if (opened == Opened::damaged) {
        std::cerr << why << std::endl;
        if (move_aside(lib, why)) {
            opened = try_open(lib, why);
            if (opened == Opened::ok)
                keep_readable_rows(lib, lib.status.moved_aside);
        }
    }
    lib.status.available = opened == Opened::ok;
    lib.status.message = lib.status.available ? "" : why;
    if (!lib.status.available)
        std::cerr << "Working without library memory: " << why << std::endl;
}

// Makes sure the row of `key` describes the file as it is now: a row of another file at
// that path (FileKey) starts afresh.
void touch(Library& lib, const FileKey& key) {
    run(lib,
        "UPDATE files SET outcome = NULL, title = NULL, artist = NULL, album = NULL, "
        "coverart = NULL, message = NULL, reason = NULL, identified_at = NULL, year = NULL, "
        "genre = NULL, label = NULL, isrc = NULL, coverart_hq = NULL, track_key = NULL, "
        "lyrics = NULL, web_url = NULL, "
        "edit_title = NULL, edit_artist = NULL, edit_album = NULL, edited_at = NULL, "
        "edit_year = NULL, edit_genre = NULL, saved_to = NULL, saved_at = NULL, tagged_from = "
        "NULL, tagged_at = NULL "
        "WHERE path = ?1 AND NOT (size = ?2 AND mtime_ns = ?3 AND "
        "(inode IS NULL OR (inode = ?4 AND device = ?5 AND ctime_ns = ?6)))",
        key.path, key.size, key.mtime_ns, key.inode, key.device, key.ctime_ns);
    run(lib,
        "INSERT INTO files(path, size, mtime_ns, inode, device, ctime_ns) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(path) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, "
        "inode = excluded.inode, device = excluded.device, ctime_ns = excluded.ctime_ns",
        key.path, key.size, key.mtime_ns, key.inode, key.device, key.ctime_ns);
}

bool same_file(const std::optional<FileKey>& a, const std::optional<FileKey>& b) {
    return a && b && a->path == b->path && a->size == b->size && a->mtime_ns == b->mtime_ns &&
           a->inode == b->inode && a->device == b->device && a->ctime_ns == b->ctime_ns;
}

}  // namespace

Library::~Library() {
    db.close();
}

void report(Library& lib, const sqlite::Error& e) {
    std::cerr << e.what() << std::endl;
    lib.status.not_kept = e.what();
    if (e.damage()) {
        lib.db.close();
        open_into(lib);
    }
}

std::string utc_text(std::int64_t unix_ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(unix_ms)};
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{t - day};
    char text[32];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::shared_ptr<Library> open_library(const fs::path& database,
                                      const boost::asio::any_io_executor& loop) {
    auto lib = std::make_shared<Library>(loop);
    lib->self = lib;
    lib->file = database;
    lib->status.path = database.string();
    std::error_code ec;
    fs::create_directories(database.parent_path(), ec);
    if (ec) {
        lib->status.message =
            "Cannot create the folder " + files::path_reason(database.parent_path().string(), ec);
        std::cerr << "Working without library memory: " << lib->status.message << std::endl;
        return lib;
    }
    open_into(*lib);
    return lib;
}

Status library_status(const Library& library) {
    return library.status;
}

std::optional<FileKey> file_key(const std::string& path) {
    std::string absolute = paths::absolute_form(path);
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return FileKey{std::move(absolute),
                   static_cast<std::int64_t>(st.st_size),
                   ns(st.st_mtim),
                   static_cast<std::int64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_dev),
                   ns(st.st_ctim)};
}

void checkpoint(Library& lib) {
    if (!lib.status.available || lib.wal_pages == 0)
        return;
    int in_wal = 0;
    int copied = 0;
    // A WAL that grew past the limit is also cut back to nothing, so that it does not stay
    // that large on disk; no one else uses the database, so neither mode waits.
    const int mode = lib.wal_pages > CHECKPOINT_PAGES_LIMIT ? SQLITE_CHECKPOINT_TRUNCATE
                                                            : SQLITE_CHECKPOINT_PASSIVE;
    const int rc = sqlite3_wal_checkpoint_v2(lib.db.handle(), nullptr, mode, &in_wal, &copied);
    if (rc != SQLITE_OK) {
        report(lib, DbError(rc, "Library database checkpoint: " + lib.db.last_error()));
        return;
    }
    lib.wal_pages = in_wal - copied;
}

void record_identification(Library& lib, const std::string& file_path,
                           const Outcome<Match>& identified) {
    if (!lib.status.available)
        return;
    auto key = file_key(file_path);
    if (!key)
        return;
    std::string kind = identified.ok()                                  ? "identified"
                       : identified.kind == FailureKind::not_recognized ? "not_recognized"
                                                                        : "failed";
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> coverart;
    std::optional<std::string> message;
    std::optional<std::string> reason;
    std::optional<std::string> further[std::size(MATCH_EXTRA_FIELDS)];
    if (identified.ok()) {
        for (std::size_t i = 0; i < std::size(MATCH_EXTRA_FIELDS); ++i)
            further[i] = identified.value->further.*MATCH_EXTRA_FIELDS[i].member;
        auto text = [](const Passed& value) {
            const std::string* t = text_of(value);
            return t ? std::optional<std::string>(*t) : std::nullopt;
        };
        title = text(identified.value->title);
        artist = text(identified.value->artist);
        album = text(identified.value->album);
        coverart = text(identified.value->coverart);
    } else {
        message = identified.error;
        reason = std::string(reason_name(identified.kind));
    }
    try {
        Transaction t(lib);
        touch(lib, *key);
        run(lib,
            "UPDATE files SET outcome = ?2, title = ?3, artist = ?4, album = ?5, coverart = ?6, "
            "message = ?7, reason = ?8, identified_at = ?9, year = ?10, genre = ?11, "
            "label = ?12, isrc = ?13, coverart_hq = ?14, track_key = ?15, lyrics = ?16, "
            "web_url = ?17 WHERE path = ?1",
            key->path, kind, title, artist, album, coverart, message, reason, now_ms(), further[0],
            further[1], further[2], further[3], further[4], further[5], further[6], further[7]);
        t.commit();
    } catch (const DbError& e) {
        report(lib, e);
    }
}

Outcome<void> record_edit(Library& lib, const std::string& file_path, const std::string& title,
                          const std::string& artist, const std::string& album,
                          const std::optional<std::string>& year,
                          const std::optional<std::string>& genre) {
    if (!lib.status.available)
        return Outcome<void>::failure(FailureKind::file_error,
                                      "No library memory: " + lib.status.message);
    auto key = file_key(file_path);
    if (!key)
        return Outcome<void>::failure(FailureKind::file_error, "File not found");
    try {
        Transaction t(lib);
        touch(lib, *key);
        run(lib,
            "UPDATE files SET edit_title = ?2, edit_artist = ?3, edit_album = ?4, "
            "edited_at = ?5, edit_year = ?6, edit_genre = ?7 WHERE path = ?1",
            key->path, title, artist, album, now_ms(), year, genre);
        t.commit();
        return Outcome<void>::success();
    } catch (const DbError& e) {
        report(lib, e);
        return Outcome<void>::failure(FailureKind::file_error, e.what());
    }
}

namespace {

// What an undo of the save just inserted as `id` needs.
void record_undo_facts(Library& lib, std::int64_t id, const std::string& source,
                       const SaveFacts& save, const UndoFacts& undo) {
    const std::string& original = save.saved.value->original;
    std::optional<std::string> batch;
    std::optional<std::string> fate;
    std::optional<std::string> trash_path;
    std::optional<std::string> sha;
    std::optional<std::string> old_tag;
    std::optional<std::string> no_undo;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> mtime;
    std::optional<std::int64_t> head;
    std::optional<std::int64_t> source_mtime;
    if (!undo.batch.empty())
        batch = undo.batch;
    if (!original.empty())
        fate = original;
    if (original == "trashed") {
        if (auto found = tag_utils::trash::find_trashed(source); !found.empty())
            trash_path = found;
    }
    if (undo.made) {
        size = undo.made->size;
        mtime = undo.made->mtime_ns;
        sha = undo.made->sha256;
    }
    if (!undo.old_tag_file.empty()) {
        old_tag = undo.old_tag_file;
        head = undo.old_head_size;
    }
    if (save.source)
        source_mtime = save.source->mtime_ns;
    if (!undo.no_undo.empty())
        no_undo = undo.no_undo;
    std::optional<std::string> made_folders;
    if (!save.saved.value->made_folders.empty())
        made_folders = paths::absolute_form(save.saved.value->made_folders);
    std::optional<std::int64_t> already_there;
    if (save.saved.value->already_there)
        already_there = 1;
    // Taken right after the save: folders that its tidying removed were folders, not links.
    std::error_code ec;
    std::optional<std::string> source_folder =
        fs::weakly_canonical(paths::folder_part(source), ec).string();
    if (ec)
        source_folder.reset();
    run(lib,
        "UPDATE saves SET batch = ?2, original = ?3, trash_path = ?4, made_size = ?5, "
        "made_mtime_ns = ?6, made_sha256 = ?7, old_tag_file = ?8, old_head_size = ?9, "
        "source_mtime_ns = ?10, no_undo = ?11, made_folders = ?12, already_there = ?13, "
        "source_folder = ?14 WHERE id = ?1",
        id, batch, fate, trash_path, size, mtime, sha, old_tag, head, source_mtime, no_undo,
        made_folders, already_there, source_folder);
}

}  // namespace

void record_save(Library& lib, const SaveFacts& save, const UndoFacts& undo) {
    if (!lib.status.available)
        return;
    if (!save.saved.ok())
        return;
    const std::string source = paths::absolute_form(save.source_path);
    const std::string target = paths::absolute_form(save.saved.value->new_path);
    const bool deleted = save.saved.value->source_deleted;
    const auto source_now = file_key(source);
    const auto target_now = file_key(target);
    const std::int64_t at = now_ms();
    try {
        Transaction t(lib);
        run(lib,
            "INSERT INTO saves(source, new_path, target_folder, original_deleted, saved_at, "
            "title, artist, album) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            source, target, paths::folder_part(target), std::int64_t(deleted), at, save.title,
            save.artist, save.album);
        record_undo_facts(lib, sqlite3_last_insert_rowid(lib.db.handle()), source, save, undo);
        if (target_now) {
            // The copy holds the same song: it keeps what the source was known by, column by
            // column under the same names, read before the target's row is touched (in place
            // it is the source's own row).
            auto& update = lib.db.statement(
                "UPDATE files SET outcome = :outcome, title = :title, artist = :artist, "
                "album = :album, coverart = :coverart, message = :message, reason = :reason, "
                "edit_title = :edit_title, edit_artist = :edit_artist, edit_album = :edit_album, "
                "identified_at = :identified_at, edited_at = :edited_at, year = :year, "
                "genre = :genre, label = :label, isrc = :isrc, coverart_hq = :coverart_hq, "
                "track_key = :track_key, lyrics = :lyrics, web_url = :web_url, "
                "edit_year = :edit_year, edit_genre = :edit_genre, tagged_from = :tagged_from, "
                "tagged_at = :tagged_at WHERE path = :path");
            update.bind(update.parameter(":path"), target_now->path);
            update.bind(update.parameter(":tagged_from"), source);
            update.bind(update.parameter(":tagged_at"), at);
            if (save.source) {
                auto& s = bound(lib,
                                "SELECT outcome, title, artist, album, coverart, message, "
                                "reason, edit_title, edit_artist, edit_album, "
                                "identified_at, edited_at, " FURTHER_COLUMNS
                                ", edit_year, edit_genre FROM files "
                                "WHERE path = ?1 AND size = ?2 AND mtime_ns = ?3 AND "
                                "(inode IS NULL OR (inode = ?4 AND device = ?5 AND ctime_ns = ?6))",
                                save.source->path, save.source->size, save.source->mtime_ns,
                                save.source->inode, save.source->device, save.source->ctime_ns);
                if (step(lib, s)) {
                    for (const char* name :
                         {"outcome",       "title",       "artist",     "album",       "coverart",
                          "message",       "reason",      "edit_title", "edit_artist", "edit_album",
                          "identified_at", "edited_at",   "year",       "genre",       "label",
                          "isrc",          "coverart_hq", "track_key",  "lyrics",      "web_url",
                          "edit_year",     "edit_genre"})
                        update.bind_column(update.parameter((std::string(":") + name).c_str()), s,
                                           s.column(name));
                    s.reset();
                }
            }
            touch(lib, *target_now);
            update.step();
        }
        if (target != source && same_file(source_now, save.source)) {
            touch(lib, *source_now);
            run(lib, "UPDATE files SET saved_to = ?2, saved_at = ?3 WHERE path = ?1", source,
                target, at);
        }
        t.commit();
    } catch (const DbError& e) {
        report(lib, e);
    }
}

}  // namespace tunvera::library
