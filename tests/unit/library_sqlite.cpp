// The SQLite owner on real files: values round-trip through bind and column, statements are
// reused, transactions roll back unless committed, and failures carry SQLite's code and words.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "library/sqlite.hpp"
#include "tests/support/id3_frames.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
using namespace tunvera::library;
using tunvera::testing::TempDir;
using tunvera::testing::write_bytes;

namespace {

// The members are destroyed in reverse order, so the connection goes before the temp folder that
// holds its file.
class Sqlite : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path file = dir.path / "t.sqlite3";
    sqlite::Database db;
    void SetUp() override {
        db.open(file);
        db.exec("CREATE TABLE t(k TEXT PRIMARY KEY, n INTEGER, s TEXT)");
    }
    // The statement is shared through the cache, so the number is copied out before reset ends the
    // read.
    std::int64_t count() {
        auto& s = db.statement("SELECT count(*) FROM t");
        EXPECT_TRUE(s.step());
        const auto n = s.int64(0);
        s.reset();
        return n;
    }
};

TEST_F(Sqlite, ValuesComeBackAsTheyWereBound) {
    // The explicit length keeps all three bytes; without it the string would stop at the NUL and
    // hold just "a".
    const std::string with_nul("a\0b", 3);
    struct Case {
        const char* key;
        std::optional<std::int64_t> n;
        std::optional<std::string> s;
    } cases[] = {
        {"plain", 42, "text"},
        {"absent values stay null", std::nullopt, std::nullopt},
        {"extremes and a NUL inside", INT64_MIN, with_nul},
        {"empty text is not null", 0, ""},
    };
    for (const auto& c : cases)
        db.statement("INSERT INTO t VALUES(?1, ?2, ?3)").bind_all(c.key, c.n, c.s).step();
    for (const auto& c : cases) {
        // The cached statement's earlier bindings are cleared each time it is handed out.
        auto& s = db.statement("SELECT n, s FROM t WHERE k = ?1").bind_all(c.key);
        ASSERT_TRUE(s.step()) << c.key;
        EXPECT_EQ(s.is_null(0), !c.n) << c.key;
        // SQLite reads a NULL integer column as 0, so the value is compared only where one was
        // bound.
        if (c.n) {
            EXPECT_EQ(s.int64(0), *c.n) << c.key;
        }
        // Both sides are optionals, so a null and an empty text count as different.
        EXPECT_EQ(s.text(1), c.s) << c.key;
        EXPECT_FALSE(s.step()) << c.key;
    }
    // The same SQL text must give the same object, hence the comparison of addresses.
    EXPECT_EQ(&db.statement("SELECT n, s FROM t WHERE k = ?1"),
              &db.statement("SELECT n, s FROM t WHERE k = ?1"));
}

TEST_F(Sqlite, ATransactionKeepsItsWritesOnlyWhenCommitted) {
    {
        // No commit follows, so leaving the block has to undo the insert.
        sqlite::Transaction t(db);
        db.exec("INSERT INTO t VALUES('dropped', 1, NULL)");
    }
    EXPECT_EQ(count(), 0);
    try {
        sqlite::Transaction t(db);
        db.exec("INSERT INTO t VALUES('a', 1, NULL)");
        // The throw skips the commit and unwinding destroys the transaction, so the first 'a' has
        // to go too and the count stays 0.
        db.exec("INSERT INTO t VALUES('a', 2, NULL)");  // the key again: fails
        t.commit();
    } catch (const sqlite::Error&) {
    }
    EXPECT_EQ(count(), 0);
    {
        sqlite::Transaction t(db);
        db.exec("INSERT INTO t VALUES('kept', 1, NULL)");
        t.commit();
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(Sqlite, FailuresCarryTheCodeAndTheReason) {
    db.exec("INSERT INTO t VALUES('a', 1, NULL)");
    const char* insert = "INSERT INTO t VALUES(?1, 2, NULL)";
    try {
        db.statement(insert).bind_all("a").step();
        FAIL() << "a duplicate key was accepted";
    } catch (const sqlite::Error& e) {
        // This is SQLite's extended code; the primary one would be plain SQLITE_CONSTRAINT.
        EXPECT_EQ(e.code, SQLITE_CONSTRAINT_PRIMARYKEY);
        EXPECT_FALSE(e.damage());
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos)
            << e.what();
    }
    // The failed statement was reset: it runs again at once with other values.
    db.statement(insert).bind_all("b").step();
    EXPECT_EQ(count(), 2);
    // An unknown column is found when the SQL is prepared, so no step is needed for the throw.
    EXPECT_THROW(db.statement("SELECT nothing FROM t"), sqlite::Error);

    sqlite::Database other;
    fs::path not_a_database = dir.path / "notes.txt";
    write_bytes(not_a_database, std::string(4096, '#'));
    other.open(not_a_database);  // SQLite reads the header only when first asked
    try {
        other.exec("SELECT * FROM sqlite_master");
        FAIL() << "a text file was read as a database";
    } catch (const sqlite::Error& e) {
        EXPECT_TRUE(e.damage()) << e.what();
    }
    // The object still has the text file open here; a failed open must leave it closed, not on the
    // earlier file.
    EXPECT_THROW(other.open(dir.path / "no such folder" / "x.sqlite3"), sqlite::Error);
    EXPECT_FALSE(other.is_open());
}

}  // namespace
