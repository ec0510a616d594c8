#pragma once
// A small owner of one SQLite connection, its prepared statements and its transactions.
// Every failure throws sqlite::Error with SQLite's (extended) code and its own words, the
// system's errno appended when there is one; nothing is left half-done by a throw: a
// statement is reset, a transaction not committed is rolled back.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tunvera::library::sqlite {

struct Error : std::runtime_error {
    int code;  // extended result code
    Error(int c, const std::string& what) : std::runtime_error(what), code(c) {}
    // The file is not a database or its pages do not hold together.
    bool damage() const;
};

class Statement {
  public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

    // Binds by position, from 1. An absent optional stays NULL, as every binding does after
    // clear().
    void bind(int i, std::string_view text);
    void bind(int i, std::int64_t value);
    void bind(int i, double value);
    void bind(int i, bool value) { bind(i, std::int64_t{value ? 1 : 0}); }
    void bind(int i, const char* text) { bind(i, std::string_view(text)); }
    template <class T>
    void bind(int i, const std::optional<T>& value) {
        if (value)
            bind(i, *value);
    }
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Bytes that are not text (SQLite's BLOB), where a column tells two kinds of value apart.
    void bind_blob(int i, std::string_view bytes);
    // The value of `column` of the row `from` stands on, as it is (type included).
    void bind_column(int i, const Statement& from, int column);

    // By name: the position of a parameter (":name") of the statement or of a column of its
    // result, so that a statement of many columns is read and written without counting. An
    // unknown name is the statement's own fault: Error.
    int parameter(const char* name) const;
    int column(std::string_view name) const;

    // One step; true while a row is there. Done or failed, the statement is reset.
    bool step();
    // Resets and clears the bindings: ready to bind again.
    void clear();
    void reset();

    bool is_null(int column) const;
    bool is_blob(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string_view text_view(int column) const;  // valid until the next step or reset
    std::optional<std::string> text(int column) const;

    // The row by column name (see column()): a value absent where the column is NULL.
    bool is_null(std::string_view name) const { return is_null(column(name)); }
    std::optional<std::string> text(std::string_view name) const { return text(column(name)); }
    std::optional<std::int64_t> optional_int64(std::string_view name) const;
    std::optional<double> optional_real(std::string_view name) const;

  private:
    friend class Database;
    sqlite3_stmt* stmt_;
    mutable std::map<std::string, int, std::less<>> columns_;  // filled at the first look-up
    sqlite3* db() const;
};

class Database {
  public:
    Database() = default;
    ~Database() { close(); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens read-write, creating the file (or only reads an existing one); extended codes on.
    // Throws on failure, leaving the connection closed.
    void open(const std::filesystem::path& file, bool read_only = false);
    void close();
    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    void exec(const char* sql);
    // Rows the last statement inserted, changed or deleted.
    int changes() const;
    // The statement of `sql`, prepared once and kept while the connection is open (keyed
    // by the text's address, so pass literals), cleared and ready to bind.
    Statement& statement(const char* sql);
    // SQLite's last message, with errno's text when the system gave one.
    std::string last_error() const;
    [[noreturn]] void fail(int code, const std::string& doing) const;

  private:
    sqlite3* db_ = nullptr;
    std::map<const char*, std::unique_ptr<Statement>> statements_;
};

// BEGIN IMMEDIATE: the write lock is taken at once, so a commit never fails for a lock
// that a read would have held. Rolled back unless commit() ran.
class Transaction {
  public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

  private:
    Database& db_;
    bool done_ = false;
};

}  // namespace tunvera::library::sqlite
