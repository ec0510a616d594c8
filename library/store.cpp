#include "library/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/files.hpp"
#include "core/paths.hpp"

namespace tunvera::library {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr int SCHEMA_VERSION = 1;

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
};

struct DbError : std::runtime_error {
    int code;
    DbError(int c, const std::string& what) : std::runtime_error(what), code(c) {}
};

bool is_damage(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ", or "YYYYMMDDTHHMMSS.mmmZ" for a file name;
// written by hand because a lookup formats up to four of them per record.
struct UtcText {
    char text[24];
    std::size_t size;
    std::string_view view() const { return {text, size}; }
};

UtcText utc_text(std::int64_t ms, bool for_file_name) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(ms)};
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{t - day};
    UtcText out{};
    char* p = out.text;
    auto put = [&p](long value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            p[i] = static_cast<char>('0' + value % 10);
        p += width;
    };
    auto sep = [&p, for_file_name](char c) {
        if (!for_file_name || c == 'T' || c == '.')
            *p++ = c;
    };
    put(static_cast<int>(date.year()), 4);
    sep('-');
    put(static_cast<unsigned>(date.month()), 2);
    sep('-');
    put(static_cast<unsigned>(date.day()), 2);
    sep('T');
    put(time.hours().count(), 2);
    sep(':');
    put(time.minutes().count(), 2);
    sep(':');
    put(time.seconds().count(), 2);
    sep('.');
    put(time.subseconds().count(), 3);
    *p++ = 'Z';
    out.size = static_cast<std::size_t>(p - out.text);
    return out;
}

}  // namespace

// A row of `files` as a lookup replies it: the record's members after "path", serialized
// once when the row is read, so that a lookup neither asks SQLite nor builds JSON.
struct Known {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string members;  // `"identification":...,"tagged_from":...}`
};

struct Library {
    fs::path file;
    sqlite3* db = nullptr;
    std::map<const char*, sqlite3_stmt*> statements;  // keyed by the SQL text's address
    // Every row of `files`, read when the database opens and again after each write, so
    // SQLite stays the one truth and a lookup of 20,000 files is a hash probe and a stat each.
    std::unordered_map<std::string, Known> known;
    Status status;
    int wal_pages = 0;  // pages in the WAL not yet copied back into the database
    std::chrono::steady_clock::time_point last_write;
    bool checkpoint_waiting = false;

    ~Library() { close(); }
    void close() {
        for (auto& [sql, stmt] : statements)
            sqlite3_finalize(stmt);
        statements.clear();
        known.clear();
        if (db)
            sqlite3_close_v2(db);
        db = nullptr;
    }
};

namespace {

[[noreturn]] void throw_db(sqlite3* db, int code, const std::string& doing) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (int sys = db ? sqlite3_system_errno(db) : 0; sys != 0)
        text += " (" + std::generic_category().message(sys) + ")";
    throw DbError(code, doing + ": " + text);
}

void exec(Library& lib, const char* sql) {
    int rc = sqlite3_exec(lib.db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw_db(lib.db, rc, "Library database");
}

// A cached statement, reset and with its bindings cleared, ready to bind.
sqlite3_stmt* statement(Library& lib, const char* sql) {
    auto it = lib.statements.find(sql);
    if (it == lib.statements.end()) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(lib.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK)
            throw_db(lib.db, rc, "Library database");
        it = lib.statements.emplace(sql, stmt).first;
    }
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
}

void bind(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind(sqlite3_stmt* s, int i, std::int64_t v) {
    sqlite3_bind_int64(s, i, v);
}
// An absent value stays NULL: the bindings are cleared before each use.
template <class T>
void bind(sqlite3_stmt* s, int i, const std::optional<T>& v) {
    if (v)
        bind(s, i, *v);
}

template <class... Args>
sqlite3_stmt* bound(Library& lib, const char* sql, const Args&... args) {
    sqlite3_stmt* s = statement(lib, sql);
    int i = 0;
    (bind(s, ++i, args), ...);
    return s;
}

// Steps once; true when a row is there.
bool step(Library& lib, sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        return true;
    sqlite3_reset(s);
    if (rc != SQLITE_DONE)
        throw_db(lib.db, rc, "Library database");
    return false;
}

template <class... Args>
void run(Library& lib, const char* sql, const Args&... args) {
    step(lib, bound(lib, sql, args...));
}

std::optional<std::string> text_column(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL)
        return std::nullopt;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

json::value json_text(sqlite3_stmt* s, int i) {
    auto t = text_column(s, i);
    return t ? json::value(*t) : json::value(nullptr);
}

// Appends `text` as a JSON string, exactly as Boost.JSON writes it: only quotes, backslashes
// and control characters are escaped, and text without them (nearly every path and title)
// is copied as it is.
void put_string(std::string& out, std::string_view text) {
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (!plain) {
        out += json::serialize(json::string_view(text.data(), text.size()));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// The columns of a record, as known_from() reads them.
constexpr const char* ALL_ROWS =
    "SELECT path, size, mtime_ns, outcome, title, artist, album, coverart, message, reason, "
    "identified_at, edit_title, edit_artist, edit_album, edited_at, saved_to, saved_at, "
    "tagged_from, tagged_at FROM files";
constexpr const char* ONE_ROW =
    "SELECT path, size, mtime_ns, outcome, title, artist, album, coverart, message, reason, "
    "identified_at, edit_title, edit_artist, edit_album, edited_at, saved_to, saved_at, "
    "tagged_from, tagged_at FROM files WHERE path = ?1";

// The row `s` stands on, as a lookup gives it: {"identification": {...} or null,
// "edit": {...} or null, "saved": {"new_path", "at"} or null, "tagged_from": {"source",
// "at"} or null}, without its opening brace.
Known known_from(sqlite3_stmt* s) {
    auto null = [s](int i) { return sqlite3_column_type(s, i) == SQLITE_NULL; };
    // Written into one buffer kept from row to row, then copied once at its final size.
    thread_local std::string buffer;
    std::string& out = buffer;
    out.clear();
    auto member = [&out](std::string_view name) {
        if (out.back() != '{')
            out += ',';
        out += '"';
        out += name;
        out += "\":";
    };
    auto text = [&](std::string_view name, int i) {
        member(name);
        if (null(i)) {
            out += "null";
            return;
        }
        put_string(out, {reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, i))});
    };
    auto at = [&](int i) {
        member("at");
        if (null(i))
            out += "null";
        else
            put_string(out, utc_text(sqlite3_column_int64(s, i), false).view());
    };
    // Each part is null or an object, decided by its first column.
    auto part = [&](std::string_view name, int first, auto fill) {
        member(name);
        if (null(first)) {
            out += "null";
            return;
        }
        out += '{';
        fill();
        out += '}';
    };
    out += '{';
    part("identification", 3, [&] {
        text("outcome", 3);
        text("title", 4);
        text("artist", 5);
        text("album", 6);
        text("coverart", 7);
        text("message", 8);
        text("reason", 9);
        at(10);
    });
    part("edit", 11, [&] {
        text("title", 11);
        text("artist", 12);
        text("album", 13);
        at(14);
    });
    part("saved", 15, [&] {
        text("new_path", 15);
        at(16);
    });
    part("tagged_from", 17, [&] {
        text("source", 17);
        at(18);
    });
    out += '}';
    // Without the first brace: the record's own comes before "path".
    return {sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2), out.substr(1)};
}

void write_schema_version(Library& lib) {
    exec(lib, ("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str());
}

struct Transaction {
    Library& lib;
    bool done = false;
    explicit Transaction(Library& l) : lib(l) { exec(lib, "BEGIN IMMEDIATE"); }
    void commit() {
        exec(lib, "COMMIT");
        done = true;
    }
    ~Transaction() {
        if (!done)
            sqlite3_exec(lib.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

// Room in the index for this many files before it must grow. Growing rehashes every entry
// (milliseconds at tens of thousands), which must not fall to a recording: at the service's
// pace a session adds a few thousand files, so the room is the library's size again, and at
// least enough for a large library made from nothing.
constexpr std::size_t INDEX_ROOM = 65536;

// Reads every row into the index; at open, so no lookup waits for it.
void load_known(Library& lib) {
    lib.known.clear();
    sqlite3_stmt* s = statement(lib, ALL_ROWS);
    while (step(lib, s)) {
        std::string path(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
        lib.known.emplace(std::move(path), known_from(s));
    }
    lib.known.reserve(std::max(2 * lib.known.size(), INDEX_ROOM));
}

// Reads the row of `path` again after a commit that wrote it. A failed read leaves the file
// unknown, never known by what it was before.
void reread(Library& lib, const std::string& path) {
    lib.known.erase(path);
    sqlite3_stmt* s = bound(lib, ONE_ROW, path);
    if (step(lib, s)) {
        lib.known.emplace(path, known_from(s));
        sqlite3_reset(s);
    }
}

enum class Opened { ok, damaged, failed };

Opened try_open(Library& lib, std::string& why) {
    int rc =
        sqlite3_open_v2(lib.file.c_str(), &lib.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    try {
        if (rc != SQLITE_OK)
            throw_db(lib.db, rc, "Cannot open the library database");
        sqlite3_extended_result_codes(lib.db, 1);
        // Another instance holding the database makes this one wait a little, then give up.
        sqlite3_busy_timeout(lib.db, 500);
        // One instance owns the memory: the first write takes the lock until the connection
        // closes, and the WAL index then lives in memory instead of a shared file.
        exec(lib, "PRAGMA locking_mode=EXCLUSIVE");
        exec(lib, "PRAGMA journal_mode=WAL");
        // In WAL mode a commit without fsync still survives the process being killed; only
        // a power cut can lose the last moments.
        exec(lib, "PRAGMA synchronous=NORMAL");
        // A recording must not be the commit that copies the WAL back into the database (a
        // checkpoint, which ends with two fsyncs): this hook replaces SQLite's automatic
        // checkpoint, and checkpoint_when_quiet() runs one between recordings.
        sqlite3_wal_hook(
            lib.db,
            [](void* self, sqlite3*, const char*, int pages) {
                auto* l = static_cast<Library*>(self);
                l->wal_pages = pages;
                l->last_write = std::chrono::steady_clock::now();
                return SQLITE_OK;
            },
            &lib);
        {
            sqlite3_stmt* s = statement(lib, "PRAGMA quick_check");
            if (step(lib, s)) {
                auto verdict = text_column(s, 0).value_or("");
                sqlite3_reset(s);
                if (verdict != "ok")
                    throw DbError(SQLITE_CORRUPT, "Library database is damaged: " + verdict);
            }
        }
        Transaction t(lib);  // takes the lock now, also when there is nothing to migrate
        sqlite3_stmt* v = statement(lib, "PRAGMA user_version");
        int version = step(lib, v) ? sqlite3_column_int(v, 0) : 0;
        sqlite3_reset(v);
        if (version > SCHEMA_VERSION)
            throw DbError(SQLITE_ERROR,
                          "The library database was made by a newer version of Tunvera");
        for (int i = version; i < SCHEMA_VERSION; ++i)
            exec(lib, MIGRATIONS[i]);
        if (version != SCHEMA_VERSION)
            write_schema_version(lib);
        t.commit();
        load_known(lib);  // a damaged table found here is moved aside like any other
        sqlite3_busy_timeout(lib.db, 20);  // from now on the loop must not wait long
        return Opened::ok;
    } catch (const DbError& e) {
        lib.close();
        why = e.what();
        return is_damage(e.code) ? Opened::damaged : Opened::failed;
    }
}

// Renames the damaged file (and its WAL) aside; the shared-memory index is only a cache.
bool move_aside(Library& lib, std::string& why) {
    fs::path aside = lib.file;
    aside += ".broken-";
    aside += utc_text(now_ms(), true).view();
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

void open_into(Library& lib) {
    lib.status.available = false;
    std::string why;
    Opened opened = try_open(lib, why);
    if (opened == Opened::damaged) {
        std::cerr << why << std::endl;
        if (move_aside(lib, why))
            opened = try_open(lib, why);
    }
    lib.status.available = opened == Opened::ok;
    lib.status.message = lib.status.available ? "" : why;
    if (!lib.status.available)
        std::cerr << "Working without library memory: " << why << std::endl;
}

// A failure of the memory never fails the request that records: it is logged, and a
// database found damaged meanwhile is replaced by a new one.
void report(Library& lib, const DbError& e) {
    std::cerr << e.what() << std::endl;
    if (is_damage(e.code)) {
        lib.close();
        open_into(lib);
    }
}

// Makes sure the row of `key` describes the file as it is now: a file whose size or
// modification time changed starts afresh.
void touch(Library& lib, const FileKey& key) {
    run(lib,
        "INSERT INTO files(path, size, mtime_ns) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(path) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, "
        "outcome = NULL, title = NULL, artist = NULL, album = NULL, coverart = NULL, "
        "message = NULL, reason = NULL, identified_at = NULL, edit_title = NULL, "
        "edit_artist = NULL, edit_album = NULL, edited_at = NULL, saved_to = NULL, "
        "saved_at = NULL, tagged_from = NULL, tagged_at = NULL "
        "WHERE size <> excluded.size OR mtime_ns <> excluded.mtime_ns",
        key.path, key.size, key.mtime_ns);
}

// SQLite's own automatic threshold; a checkpoint of that many pages is a few milliseconds
// of copying plus its fsyncs.
constexpr int CHECKPOINT_PAGES = 1000;
// Past this (about 32 MB of WAL) the copy no longer waits for a quiet moment.
constexpr int CHECKPOINT_PAGES_LIMIT = 8000;
// No write for this long: a batch is between two files, or the user has stopped.
constexpr auto CHECKPOINT_QUIET = std::chrono::seconds(1);

void wait_for_quiet(std::shared_ptr<Library> lib, const boost::asio::any_io_executor& loop,
                    std::chrono::steady_clock::duration wait) {
    auto timer = std::make_shared<boost::asio::steady_timer>(loop, wait);
    timer->async_wait([lib = std::move(lib), loop, timer](const boost::system::error_code& ec) {
        if (!ec) {
            const auto quiet = std::chrono::steady_clock::now() - lib->last_write;
            if (quiet < CHECKPOINT_QUIET && lib->wal_pages < CHECKPOINT_PAGES_LIMIT) {
                wait_for_quiet(lib, loop, CHECKPOINT_QUIET - quiet);
                return;
            }
        }
        lib->checkpoint_waiting = false;
        if (!ec)
            checkpoint(*lib);
    });
}

std::optional<std::string> member_text(const json::object& o, std::string_view name) {
    auto it = o.find(name);
    if (it == o.end() || !it->value().is_string())
        return std::nullopt;
    return std::string(it->value().get_string());
}

std::int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

#ifdef O_PATH
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The files of one folder come one after another in a scan's list: from a folder's second
// file on, the folder is held open and each file looked at from there, which spares
// walking the folder's path again for every file.
struct FolderHandle {
    std::string folder;
    files::Fd fd;
    bool opened = false;
};

// stat() of `path` (an absolute form).
int stat_file(FolderHandle& h, const std::string& path, struct stat& st) {
    const std::size_t slash = path.rfind('/');
    const std::string_view folder(path.data(), slash);
    if (folder != h.folder) {
        h.folder.assign(folder);
        h.fd.reset();
        h.opened = false;
        return ::stat(path.c_str(), &st);
    }
    if (!h.opened) {
        h.opened = true;
        h.fd = files::Fd(::open(h.folder.c_str(), FOLDER_FLAGS));
    }
    if (!h.fd)
        return ::stat(path.c_str(), &st);
    return ::fstatat(h.fd.get(), path.c_str() + slash + 1, &st, 0);
}

// From this many paths on a lookup is shared among threads, one a core and at most eight
// (its stat() calls scale nearly with them); below, starting them costs more than they
// save (the page asks a few hundred at a time).
constexpr std::size_t PARALLEL_LOOKUP_FROM = 2000;
constexpr std::size_t LOOKUP_THREADS = 8;

// The records of the paths in [first, last) that the index knows with their size and
// modification time as they are now, as JSON objects separated by commas. Reads `lib` only.
std::string known_records(const Library& lib, const std::string* first, const std::string* last) {
    std::string out;
    FolderHandle folder;
    std::string made_absolute;
    for (const std::string* given = first; given != last; ++given) {
        const std::string* path = given;
        if (!paths::is_absolute_form(*given)) {
            made_absolute = paths::absolute_form(*given);
            path = &made_absolute;
        }
        auto it = lib.known.find(*path);
        if (it == lib.known.end())
            continue;
        // Only files the memory knows are looked at on disk.
        struct stat st {};
        if (stat_file(folder, *path, st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != it->second.size || mtime_ns_of(st) != it->second.mtime_ns)
            continue;
        if (!out.empty())
            out += ',';
        out += "{\"path\":";
        put_string(out, *given);
        out += ',';
        out += it->second.members;
    }
    return out;
}

bool same_file(const std::optional<FileKey>& a, const std::optional<FileKey>& b) {
    return a && b && a->path == b->path && a->size == b->size && a->mtime_ns == b->mtime_ns;
}

}  // namespace

std::shared_ptr<Library> open_library(const fs::path& database) {
    auto lib = std::make_shared<Library>();
    lib->file = database;
    lib->status.path = database.string();
    std::error_code ec;
    fs::create_directories(database.parent_path(), ec);
    if (ec) {
        lib->status.message =
            "Cannot create the folder " + database.parent_path().string() + ": " + ec.message();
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
    return FileKey{std::move(absolute), static_cast<std::int64_t>(st.st_size), mtime_ns_of(st)};
}

void checkpoint(Library& lib) {
    if (!lib.status.available || lib.wal_pages == 0)
        return;
    int in_wal = 0, copied = 0;
    // A WAL that grew past the limit is also cut back to nothing, so that it does not stay
    // that large on disk; no one else uses the database, so neither mode waits.
    const int mode = lib.wal_pages > CHECKPOINT_PAGES_LIMIT ? SQLITE_CHECKPOINT_TRUNCATE
                                                            : SQLITE_CHECKPOINT_PASSIVE;
    int rc = sqlite3_wal_checkpoint_v2(lib.db, nullptr, mode, &in_wal, &copied);
    if (rc != SQLITE_OK) {
        report(lib,
               DbError(rc, std::string("Library database checkpoint: ") + sqlite3_errmsg(lib.db)));
        return;
    }
    // All copied: the next commit starts the WAL from its beginning again.
    lib.wal_pages = in_wal - copied;
    if (lib.wal_pages != 0)
        return;
    // That commit also flushes the WAL's new header to disk. Making it here, in the quiet
    // moment, keeps the flush out of the next recording; rewriting the schema version is
    // the smallest write there is.
    try {
        write_schema_version(lib);
    } catch (const DbError& e) {
        report(lib, e);
    }
}

void checkpoint_when_quiet(const std::shared_ptr<Library>& lib,
                           const boost::asio::any_io_executor& loop) {
    if (!lib->status.available || lib->checkpoint_waiting || lib->wal_pages < CHECKPOINT_PAGES)
        return;
    lib->checkpoint_waiting = true;
    wait_for_quiet(lib, loop,
                   lib->wal_pages >= CHECKPOINT_PAGES_LIMIT
                       ? std::chrono::steady_clock::duration::zero()
                       : std::chrono::steady_clock::duration(CHECKPOINT_QUIET));
}

void record_identification(Library& lib, const std::string& file_path,
                           const json::object& outcome) {
    if (!lib.status.available)
        return;
    auto key = file_key(file_path);
    if (!key)
        return;
    const bool success = outcome.contains("success") && outcome.at("success") == true;
    auto message = member_text(outcome, "message");
    auto reason = member_text(outcome, "reason");
    std::string kind = success ? "identified"
                       : (reason == "not_recognized" || message == "Not recognized")
                           ? "not_recognized"
                           : "failed";
    try {
        Transaction t(lib);
        touch(lib, *key);
        run(lib,
            "UPDATE files SET outcome = ?2, title = ?3, artist = ?4, album = ?5, coverart = ?6, "
            "message = ?7, reason = ?8, identified_at = ?9 WHERE path = ?1",
            key->path, kind, member_text(outcome, "title"), member_text(outcome, "artist"),
            member_text(outcome, "album"), member_text(outcome, "coverart"), message, reason,
            now_ms());
        t.commit();
        reread(lib, key->path);
    } catch (const DbError& e) {
        report(lib, e);
    }
}

bool record_edit(Library& lib, const std::string& file_path, const std::string& title,
                 const std::string& artist, const std::string& album, std::string& error) {
    if (!lib.status.available) {
        error = "No library memory: " + lib.status.message;
        return false;
    }
    auto key = file_key(file_path);
    if (!key) {
        error = "File not found";
        return false;
    }
    try {
        Transaction t(lib);
        touch(lib, *key);
        run(lib,
            "UPDATE files SET edit_title = ?2, edit_artist = ?3, edit_album = ?4, "
            "edited_at = ?5 WHERE path = ?1",
            key->path, title, artist, album, now_ms());
        t.commit();
        reread(lib, key->path);
        return true;
    } catch (const DbError& e) {
        error = e.what();
        report(lib, e);
        return false;
    }
}

void record_save(Library& lib, const SaveFacts& save) {
    if (!lib.status.available)
        return;
    auto new_path = member_text(save.outcome, "new_path");
    if (!new_path || !(save.outcome.contains("success") && save.outcome.at("success") == true))
        return;
    const std::string source = paths::absolute_form(save.source_path);
    const std::string target = paths::absolute_form(*new_path);
    struct stat st {};
    const bool deleted = target != source && ::lstat(source.c_str(), &st) != 0;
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
        if (target_now) {
            // The copy holds the same song: it keeps what the source was known by.
            std::optional<std::string> carried[10];
            std::optional<std::int64_t> identified_at, edited_at;
            if (save.source) {
                sqlite3_stmt* s =
                    bound(lib,
                          "SELECT outcome, title, artist, album, coverart, message, "
                          "reason, edit_title, edit_artist, edit_album, "
                          "identified_at, edited_at FROM files "
                          "WHERE path = ?1 AND size = ?2 AND mtime_ns = ?3",
                          save.source->path, save.source->size, save.source->mtime_ns);
                if (step(lib, s)) {
                    for (int i = 0; i < 10; ++i)
                        carried[i] = text_column(s, i);
                    if (sqlite3_column_type(s, 10) != SQLITE_NULL)
                        identified_at = sqlite3_column_int64(s, 10);
                    if (sqlite3_column_type(s, 11) != SQLITE_NULL)
                        edited_at = sqlite3_column_int64(s, 11);
                    sqlite3_reset(s);
                }
            }
            touch(lib, *target_now);
            run(lib,
                "UPDATE files SET outcome = ?2, title = ?3, artist = ?4, album = ?5, "
                "coverart = ?6, message = ?7, reason = ?8, edit_title = ?9, edit_artist = ?10, "
                "edit_album = ?11, identified_at = ?12, edited_at = ?13, tagged_from = ?14, "
                "tagged_at = ?15 WHERE path = ?1",
                target_now->path, carried[0], carried[1], carried[2], carried[3], carried[4],
                carried[5], carried[6], carried[7], carried[8], carried[9], identified_at,
                edited_at, source, at);
        }
        if (target != source && same_file(source_now, save.source)) {
            touch(lib, *source_now);
            run(lib, "UPDATE files SET saved_to = ?2, saved_at = ?3 WHERE path = ?1", source,
                target, at);
        }
        t.commit();
        if (target_now)
            reread(lib, target_now->path);
        if (target != source)
            reread(lib, source);
    } catch (const DbError& e) {
        report(lib, e);
    }
}

std::string lookup_records(Library& lib, const std::vector<std::string>& paths) {
    if (!lib.status.available || paths.empty())
        return "[]";
    // Mostly stat() calls, a few microseconds each: a whole library's list is shared among
    // threads, each with its own slice and text. The index is only read meanwhile, and every
    // write to it runs on this (the loop's) thread, which waits here.
    const std::size_t parts =
        paths.size() < PARALLEL_LOOKUP_FROM
            ? 1
            : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, LOOKUP_THREADS);
    std::vector<std::string> texts(parts);
    const Library& known = lib;
    auto look = [&](std::size_t part) {
        const std::size_t begin = paths.size() * part / parts;
        const std::size_t end = paths.size() * (part + 1) / parts;
        texts[part] = known_records(known, paths.data() + begin, paths.data() + end);
    };
    std::vector<std::future<void>> others;
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            others.push_back(std::async(std::launch::async, look, part));
        } catch (const std::system_error&) {
            look(part);  // no thread to be had: this one does it
        }
    }
    look(0);
    for (auto& other : others)
        other.get();

    std::size_t size = 2;
    for (const auto& t : texts)
        size += t.size() + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    for (const auto& t : texts) {
        if (t.empty())
            continue;
        if (out.size() > 1)
            out += ',';
        out += t;
    }
    out += ']';
    return out;
}

json::array save_history(Library& lib) {
    json::array out;
    if (!lib.status.available)
        return out;
    try {
        sqlite3_stmt* s = statement(lib,
                                    "SELECT source, new_path, target_folder, original_deleted, "
                                    "saved_at, title, artist, album FROM saves "
                                    "ORDER BY saved_at DESC, id DESC");
        while (step(lib, s)) {
            out.push_back(json::object{{"source", json_text(s, 0)},
                                       {"new_path", json_text(s, 1)},
                                       {"target_folder", json_text(s, 2)},
                                       {"original_deleted", sqlite3_column_int(s, 3) != 0},
                                       {"at", utc_text(sqlite3_column_int64(s, 4), false).view()},
                                       {"title", json_text(s, 5)},
                                       {"artist", json_text(s, 6)},
                                       {"album", json_text(s, 7)}});
        }
    } catch (const DbError& e) {
        report(lib, e);
    }
    return out;
}

namespace {

void csv_field(std::string& out, std::string_view value) {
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
