/*
 * Wraps one SQLite connection for code that reads and writes rows. Database opens the file and
 * lends out cached statements; a caller binds values, calls step() and reads the row until step()
 * returns false or the statement is reset. The Database owns its statements, so a reference to one
 * is dead after close() or another open(). Writes that belong together run while a Transaction
 * lives.
 */
#include "library/sqlite.hpp"

#include <sqlite3.h>

#include <system_error>

namespace tunvera::library::sqlite {

namespace {

// Reads the connection's last error, so it has to run before another call replaces that.
std::string error_text(sqlite3* db) {
    std::string text = sqlite3_errmsg(db);
    if (int sys = sqlite3_system_errno(db); sys != 0)
        text += " (" + std::generic_category().message(sys) + ")";
    return text;
}

}  // namespace

bool Error::damage() const {
    // An extended code keeps its primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267
    // & 0xff gives 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

sqlite3* Statement::db() const {
    return sqlite3_db_handle(stmt_);
}

void Statement::bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so `text` may be a temporary.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::bind(int i, std::int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
}

void Statement::bind(int i, double value) {
    sqlite3_bind_double(stmt_, i, value);
}

void Statement::bind_blob(int i, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

int Statement::parameter(const char* name) const {
    const int i = sqlite3_bind_parameter_index(stmt_, name);
    if (i == 0)
        throw Error(SQLITE_RANGE, std::string("Library database: no parameter ") + name);
    return i;
}

int Statement::column(std::string_view name) const {
    // Column positions count from 0, unlike parameters; of two columns with the same name the
    // first is found.
    if (columns_.empty())
        for (int i = 0, n = sqlite3_column_count(stmt_); i < n; ++i)
            columns_.emplace(sqlite3_column_name(stmt_, i), i);
    const auto found = columns_.find(name);
    if (found == columns_.end())
        throw Error(SQLITE_RANGE, "Library database: no column " + std::string(name));
    return found->second;
}

void Statement::bind_column(int i, const Statement& from, int column) {
    sqlite3_bind_value(stmt_, i, sqlite3_column_value(from.stmt_, column));
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    // Resetting keeps the bindings and leaves the failed step's message on the connection for
    // error_text().
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE)
        throw Error(rc, "Library database: " + error_text(db()));
    return false;
}

void Statement::clear() {
    // A reset alone would keep the old values, and bind() skips an absent optional, so the
    // previous run's value would be written again.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool Statement::is_blob(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_BLOB;
}

std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string_view Statement::text_view(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p)
        return {};
    // The length is asked for after the text, because sqlite3_column_text may convert the value
    // and so change its size.
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::text(int column) const {
    if (is_null(column))
        return std::nullopt;
    return std::string(text_view(column));
}

std::optional<std::int64_t> Statement::optional_int64(std::string_view name) const {
    const int i = column(name);
    return is_null(i) ? std::nullopt : std::optional<std::int64_t>(int64(i));
}

std::optional<double> Statement::optional_real(std::string_view name) const {
    const int i = column(name);
    return is_null(i) ? std::nullopt : std::optional<double>(real(i));
}

void Database::open(const std::filesystem::path& file, bool read_only) {
    close();
    const int mode = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(file.c_str(), &db_, mode | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // it is null when SQLite could not allocate one.
        std::string text = db_ ? last_error() : sqlite3_errstr(rc);
        close();
        throw Error(rc, "Cannot open the library database: " + text);
    }
    sqlite3_extended_result_codes(db_, 1);
}

void Database::close() {
    // Finalized before the connection closes: sqlite3_close_v2 would otherwise keep it alive until
    // its last statement is gone.
    for (auto& [sql, statement] : statements_)
        sqlite3_finalize(statement->stmt_);
    statements_.clear();
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::string Database::last_error() const {
    return error_text(db_);
}

void Database::fail(int code, const std::string& doing) const {
    throw Error(code, doing + ": " + (db_ ? last_error() : std::string(sqlite3_errstr(code))));
}

void Database::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(rc, "Library database");
}

int Database::changes() const {
    return sqlite3_changes(db_);
}

Statement& Database::statement(const char* sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        sqlite3_stmt* stmt = nullptr;
        // Compiles just the first statement in `sql`; a script of several goes through exec().
        const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK)
            fail(rc, "Library database");
        it = statements_.emplace(sql, std::make_unique<Statement>(stmt)).first;
    }
    // The same literal gives the same Statement, so asking for it again ends a read still under
    // way on it.
    it->second->clear();
    return *it->second;
}

Transaction::Transaction(Database& db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // Calls SQLite directly because exec() throws, which a destructor must not do.
    if (!done_ && db_.is_open())
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Reached only if COMMIT succeeded; when it throws, the destructor still rolls back.
    done_ = true;
}

}  // namespace tunvera::library::sqlite
