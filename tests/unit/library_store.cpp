// The library store on real SQLite files in temp folders: outcomes, edits and saves kept
// per file and lost when the file changes, the history, and the bad-database states.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/replies.hpp"
#include "library/batches.hpp"
#include "library/history.hpp"
#include "library/store.hpp"
#include "tests/support/id3_frames.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tunvera;
using namespace tunvera::testing;

namespace {

// Tests tell one recording from another by the title alone; the artist and cover are fixed and the
// album is null.
Outcome<Match> match(const std::string& title) {
    return Outcome<Match>::success({title, "Artist", nullptr, "https://img.example/c.jpg", {}, {}});
}

// The third member follows the flag: "removed" when the source was deleted, an empty text
// otherwise. No file is touched; the tests make or move the files themselves.
Outcome<Saved> saved(const fs::path& new_path, bool source_deleted = false) {
    return Outcome<Saved>::success(
        {new_path.string(), source_deleted, source_deleted ? "removed" : "", false, {}});
}

// Goes through the lookup and then through the reply code, so the tests check the JSON members and
// not the library's own structs. Files without a record are left out, which makes the array
// shorter than `paths`.
json::array records_of(library::Library& lib, const std::vector<std::string>& paths) {
    return tunvera::app::file_records(library::lookup_records(lib, paths));
}

// The one record of `path`, or null when the memory does not know the file as it is now.
json::value record_of(library::Library& lib, const fs::path& path) {
    auto records = records_of(lib, {path.string()});
    return records.empty() ? json::value(nullptr) : records.front();
}

// An unknown file gives null here as well; asking a null value for a member would throw instead.
json::value identification_of(library::Library& lib, const fs::path& path) {
    auto record = record_of(lib, path);
    return record.is_null() ? record : record.at("identification");
}

// The history as the page gets it.
json::array history_of(library::Library& lib) {
    return tunvera::app::history_records(library::save_history(lib).saves);
}

// Reads the number over a plain SQLite connection, without the library and its upgrade steps.
// Tests let go of their library first, because a database held by one instance is locked for
// another; a read that yields no row gives -1.
int user_version(const fs::path& db) {
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &s, nullptr);
    int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(raw);
    return v;
}

// The "data" folder is deliberately absent after SetUp, so opening the library has to make it. The
// loop is handed to the library for its later work, but that work runs only in a test that calls
// loop.run().
class LibraryStore : public ::testing::Test {
  protected:
    boost::asio::io_context loop;
    TempDir dir;
    fs::path db = dir.path / "data" / "library.sqlite3";
    fs::path song = dir.path / "music" / "song.mp3";
    void SetUp() override {
        fs::create_directories(song.parent_path());
        write_bytes(song, std::string(5000, 'x'));
    }
};

TEST_F(LibraryStore, KeepsTheLastOutcomeOfEachKindAcrossReopening) {
    struct Case {
        const char* name;
        Outcome<Match> identified;
        json::object kept;  // the members the record gives back; the others are null
        const char* kind;
    } cases[] = {
        {"match",
         match("T"),
         {{"title", "T"}, {"artist", "Artist"}, {"coverart", "https://img.example/c.jpg"}},
         "identified"},
        {"values that are not text are not kept",
         Outcome<Match>::success({nullptr, JsonText{"7"}, "LP", "", {}, {}}),
         {{"album", "LP"}, {"coverart", ""}},
         "identified"},
        {"no match",
         Outcome<Match>::failure(FailureKind::not_recognized, "Not recognized"),
         {{"message", "Not recognized"}, {"reason", "not_recognized"}},
         "not_recognized"},
        {"no match is told by the kind, not the wording",
         Outcome<Match>::failure(FailureKind::not_recognized, "No match"),
         {{"message", "No match"}, {"reason", "not_recognized"}},
         "not_recognized"},
        {"a failure worded like no match",
         Outcome<Match>::failure(FailureKind::service_error, "Not recognized"),
         {{"message", "Not recognized"}, {"reason", "service_error"}},
         "failed"},
        {"rate limited",
         Outcome<Match>::failure(FailureKind::rate_limited, "Too many requests"),
         {{"message", "Too many requests"}, {"reason", "rate_limited"}},
         "failed"},
    };
    // All cases use the same song and the same database, so each outcome has to replace the one
    // before it. The "no match" case, for instance, follows recordings that had a title and an
    // album.
    for (const auto& c : cases) {
        {
            // The inner block closes this library, so the second open below can know the outcome
            // only from the disk.
            auto lib = library::open_library(db, loop.get_executor());
            ASSERT_TRUE(library::library_status(*lib).available) << c.name;
            library::record_identification(*lib, song.string(), c.identified);
        }
        auto lib = library::open_library(db, loop.get_executor());
        auto got = identification_of(*lib, song);
        ASSERT_TRUE(got.is_object()) << c.name;
        EXPECT_EQ(got.at("outcome"), c.kind) << c.name;
        for (const char* member : {"title", "artist", "album", "coverart", "message", "reason"}) {
            // A member the case does not list must be null. For "rate limited" that means title,
            // artist, album and coverart, so a value left over from an earlier case shows up as a
            // failure.
            json::value expected = c.kept.contains(member) ? c.kept.at(member) : nullptr;
            EXPECT_EQ(got.at(member), expected) << c.name << " " << member;
        }
        EXPECT_TRUE(got.at("at").is_string()) << c.name;
    }
    // The library of the last pass is gone by now, so the file can be read; 12 is the schema
    // version a current database carries.
    EXPECT_EQ(user_version(db), 12);
}

TEST_F(LibraryStore, KeepsTheFurtherValuesOfAMatchAfterTheOthers) {
    Match found{"T", "Artist", "LP", "", {}, {}};
    // The values are given by position, in the order of the last eight keys expected below: "1994"
    // is the year and the last link is web_url.
    found.further = {"1994",
                     "Trip-Hop",
                     "Wall of Sound",
                     "GBAAA9400001",
                     "https://x/hq.jpg",
                     "53982678",
                     "One\nTwo",
                     "https://www.shazam.com/track/53982678"};
    {
        auto lib = library::open_library(db, loop.get_executor());
        library::record_identification(*lib, song.string(), Outcome<Match>::success(found));
    }
    auto lib = library::open_library(db, loop.get_executor());
    const json::object got = identification_of(*lib, song).as_object();
    std::vector<std::string> keys;
    // A Boost.JSON object keeps its members in the order they were inserted, so the collected keys
    // show the order in the reply as well as the names.
    for (const auto& member : got)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"outcome", "title", "artist", "album", "coverart",
                                        "message", "reason", "at", "year", "genre", "label", "isrc",
                                        "coverart_hq", "track_key", "lyrics", "web_url"}));
    EXPECT_EQ(got.at("label"), "Wall of Sound");
    EXPECT_EQ(got.at("lyrics"), "One\nTwo");

    // A failure afterwards leaves none of them.
    library::record_identification(*lib, song.string(),
                                   Outcome<Match>::failure(FailureKind::service_error, "down"));
    // The key itself has to be missing; the eight basic members, by contrast, stay in the record
    // as null.
    EXPECT_FALSE(identification_of(*lib, song).as_object().contains("year"));
}

// A memory of the versions that kept the further values as one JSON text: they move into
// their columns, rows without them stay without.
TEST_F(LibraryStore, FurtherValuesKeptAsJsonTextMoveIntoTheirColumns) {
    // The second file gets no further values, which shows that the upgrade does not invent empty
    // ones for such rows.
    const fs::path plain = dir.path / "music" / "plain.mp3";
    write_bytes(plain, "other audio");
    {
        auto lib = library::open_library(db, loop.get_executor());
        library::record_identification(*lib, song.string(), match("T"));
        library::record_identification(*lib, plain.string(), match("P"));
    }
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    // Walks a current database back to version 4: the later columns and tables are dropped, the
    // single `further` text is added, and the number is set last. Dropping them matters because
    // SQLite refuses to add a column or create a table that already exists. The LIKE pattern
    // matches song.mp3 alone, so plain.mp3 keeps a NULL. The doubled backslash reaches the JSON as
    // an escape, which its parser turns into a line break.
    const char* const older =
        "ALTER TABLE files DROP COLUMN year; ALTER TABLE files DROP COLUMN genre; "
        "ALTER TABLE files DROP COLUMN label; ALTER TABLE files DROP COLUMN isrc; "
        "ALTER TABLE files DROP COLUMN coverart_hq; ALTER TABLE files DROP COLUMN track_key; "
        "ALTER TABLE files DROP COLUMN lyrics; ALTER TABLE files DROP COLUMN web_url; "
        "ALTER TABLE files ADD COLUMN further TEXT; ALTER TABLE saves DROP COLUMN made_folders; "
        "ALTER TABLE saves DROP COLUMN undo_started_at; DROP TABLE batch_files; "
        "DROP TABLE batches; "
        "ALTER TABLE files DROP COLUMN edit_year; ALTER TABLE files DROP COLUMN edit_genre; "
        "ALTER TABLE saves DROP COLUMN already_there; ALTER TABLE saves DROP COLUMN source_folder; "
        "UPDATE files SET further = '{\"year\":\"1994\",\"genre\":\"Trip-Hop\","
        "\"label\":\"Wall of Sound\",\"isrc\":\"GBAAA9400001\",\"coverart_hq\":\"\","
        "\"track_key\":\"53982678\",\"lyrics\":\"One\\nTwo\",\"web_url\":\"https://x\"}' "
        "WHERE path LIKE '%song.mp3'; "
        "PRAGMA user_version=4;";
    // sqlite3_exec stops at the first statement that fails, so without this check the test could
    // go on with a half-changed schema.
    ASSERT_EQ(sqlite3_exec(raw, older, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);

    auto lib = library::open_library(db, loop.get_executor());
    ASSERT_TRUE(library::library_status(*lib).available) << library::library_status(*lib).message;
    const json::value got = identification_of(*lib, song);
    EXPECT_EQ(got.at("title"), "T");
    const json::object expected{{"year", "1994"},           {"genre", "Trip-Hop"},
                                {"label", "Wall of Sound"}, {"isrc", "GBAAA9400001"},
                                {"coverart_hq", ""},        {"track_key", "53982678"},
                                {"lyrics", "One\nTwo"},     {"web_url", "https://x"}};
    // coverart_hq was kept as an empty text and must come back as one, not as null and not as a
    // missing member.
    for (const auto& member : expected)
        EXPECT_EQ(got.at(member.key()), member.value()) << member.key();
    EXPECT_FALSE(identification_of(*lib, plain).as_object().contains("year"));
    EXPECT_EQ(identification_of(*lib, plain).at("title"), "P");
    // The library has to close before user_version can read the file; 12 shows that the upgrade
    // went the whole way from 4.
    lib.reset();
    EXPECT_EQ(user_version(db), 12);
}

// Batches kept by the versions that stored options, entries and outcomes as JSON texts: they
// move into their columns; a batch whose options or entries cannot be read (not JSON, nested
// too deep) is failed instead of stopping the start.
TEST_F(LibraryStore, BatchRowsKeptAsJsonTextMoveIntoTheirColumnsAndDamagedOnesFail) {
    { auto lib = library::open_library(db, loop.get_executor()); }
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    // The brackets balance, 2000 opening and 2000 closing, so the text is well formed and its
    // depth alone is what makes it unreadable.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    // Builds the tables as version 9 had them, with three batches. In "a" one entry is an object
    // with the user's title and two are bare path strings, and its three outcomes are a finished
    // save, a skip and an early failure. The options of "b" are not JSON. The options of "c" are
    // readable, but its one entry is nested too deep.
    const std::string older =
        "ALTER TABLE saves DROP COLUMN already_there; ALTER TABLE saves DROP COLUMN source_folder; "
        "DROP TABLE batch_files; DROP TABLE batches; "
        "CREATE TABLE batches(id TEXT PRIMARY KEY, kind TEXT NOT NULL, state TEXT NOT NULL, "
        "created INTEGER NOT NULL, requests INTEGER NOT NULL, options TEXT NOT NULL) "
        "WITHOUT ROWID; "
        "CREATE TABLE batch_files(batch TEXT NOT NULL, position INTEGER NOT NULL, "
        "entry TEXT NOT NULL, state TEXT NOT NULL, outcome TEXT, PRIMARY KEY(batch, position)) "
        "WITHOUT ROWID; "
        "INSERT INTO batches VALUES('a', 'identify_and_save', 'paused', 1, 3, "
        "'{\"start_seconds\": 5, \"include_tagged\": false, \"save\": {\"format_str\": "
        "\"{title}\", \"layout\": true, \"output_dir\": \"/out\"}}'); "
        "INSERT INTO batch_files VALUES('a', 0, '{\"path\": \"/m/a.mp3\", \"title\": \"Mine\"}', "
        "'saved', '{\"identify\": {\"success\": true, \"title\": \"T\", \"artist\": null, "
        "\"album\": 7, \"coverart\": \"c\", \"isrc\": \"GB1\", \"confidence\": \"confident\", "
        "\"match\": {\"offset\": 1.5, \"timeskew\": 0.0001, \"frequencyskew\": null}}, "
        "\"save\": {\"success\": true, \"new_path\": \"/out/T.mp3\", \"original\": "
        "\"trashed\"}}'); "
        "INSERT INTO batch_files VALUES('a', 1, '\"/m/b.mp3\"', 'skipped', "
        "'{\"skipped\": \"tagged\"}'); "
        "INSERT INTO batch_files VALUES('a', 2, '\"/m/c.mp3\"', 'failed', "
        "'{\"success\": false, \"message\": \"File not found\", \"reason\": \"file_error\"}'); "
        "INSERT INTO batches VALUES('b', 'identify', 'running', 2, 0, 'not json'); "
        "INSERT INTO batch_files VALUES('b', 0, '\"/m/d.mp3\"', 'queued', NULL); "
        "INSERT INTO batches VALUES('c', 'identify', 'paused', 3, 0, '{}'); "
        "INSERT INTO batch_files VALUES('c', 0, '" +
        deep +
        "', 'queued', NULL); "
        "PRAGMA user_version=9;";
    ASSERT_EQ(sqlite3_exec(raw, older.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);

    auto lib = library::open_library(db, loop.get_executor());
    ASSERT_TRUE(library::library_status(*lib).available) << library::library_status(*lib).message;
    const auto a = library::stored_batch(*lib, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->state, "paused");
    // The old text called this start_seconds; the upgrade has to carry the renamed value over.
    EXPECT_EQ(a->options.start_sec, 5);
    EXPECT_EQ(a->options.duration_sec, 12);  // the default where none was kept
    EXPECT_FALSE(a->options.include_tagged);
    EXPECT_EQ(a->options.save.format_str, "{title}");
    EXPECT_TRUE(a->options.save.layout);
    EXPECT_EQ(a->options.save.output_dir, "/out");
    ASSERT_EQ(a->files.size(), 3u);
    EXPECT_EQ(a->files[0].path, "/m/a.mp3");
    // This is the title the user gave in the entry, kept apart from the recognized title "T"
    // checked further down.
    EXPECT_EQ(a->files[0].values.title, "Mine");
    EXPECT_EQ(a->files[0].values.artist, std::nullopt);
    const auto& first = a->files[0].outcome;
    ASSERT_TRUE(first.identification && first.identification->ok());
    const Match& m = *first.identification->value;
    EXPECT_EQ(m.title, Passed(std::string("T")));
    EXPECT_EQ(m.artist, Passed(nullptr));
    // The album was the number 7 in the old JSON. It has to stay a JSON value with the text 7,
    // different from the string "7", just as the null artist stays null instead of becoming empty.
    EXPECT_EQ(m.album, Passed(JsonText{"7"}));
    EXPECT_EQ(m.further.isrc, "GB1");
    EXPECT_EQ(m.fit.offset, 1.5);
    // A null in the old text becomes an absent number, not 0, while the offset beside it keeps its
    // 1.5.
    EXPECT_EQ(m.fit.frequencyskew, std::nullopt);
    EXPECT_EQ(m.fit.confidence, "confident");
    ASSERT_TRUE(first.save && first.save->ok());
    EXPECT_EQ(first.save->value->new_path, "/out/T.mp3");
    EXPECT_EQ(first.save->value->original, "trashed");
    // A skipped file has neither an identification nor a save to read, only the word for why it
    // was passed over.
    EXPECT_EQ(a->files[1].outcome.skipped, "tagged");
    ASSERT_TRUE(a->files[2].outcome.refused);  // failed before either step
    // The old outcome had success and message at its top level, with no "identify" or "save" part
    // around them, so it belongs to the file as a whole.
    EXPECT_EQ(a->files[2].outcome.refused->error, "File not found");
    // One unreadable entry is enough to fail the whole of "c", although its options could be read.
    // Both batches can still be looked up afterwards.
    for (const char* damaged : {"b", "c"}) {
        const auto b = library::stored_batch(*lib, damaged);
        ASSERT_TRUE(b) << damaged;
        EXPECT_EQ(b->state, "failed") << damaged;
    }
    // "b" was running and "c" paused, so without their change to failed all three would be taken
    // up again.
    EXPECT_EQ(library::unfinished_batches(*lib).size(), 1u);  // "a" alone goes on

    // Written and read back as typed columns.
    library::FileOutcome again = first;
    // Only the save part of the copy is replaced. The identification goes through the columns once
    // more and must come back equal, including the album that is not text.
    again.save = Outcome<Saved>::failure(FailureKind::tag_error, "No room");
    library::store_batch_file(*lib, "a", 0, "failed", again);
    const auto back = library::stored_batch(*lib, "a");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->files[0].state, "failed");
    EXPECT_EQ(back->files[0].outcome.identification->value->album, Passed(JsonText{"7"}));
    ASSERT_TRUE(back->files[0].outcome.save);
    // Both the kind and the wording of a failure survive, so a reader need not guess the kind from
    // the message.
    EXPECT_EQ(back->files[0].outcome.save->kind, FailureKind::tag_error);
    EXPECT_EQ(back->files[0].outcome.save->error, "No room");
}

TEST_F(LibraryStore, KnowsAFileByItsAbsolutePathAndForgetsItWhenItChanges) {
    auto lib = library::open_library(db, loop.get_executor());
    library::record_identification(*lib, song.string(), match("T"));
    const auto edited = library::record_edit(*lib, song.string(), "Mine", "Me", "");
    ASSERT_TRUE(edited.ok()) << edited.error;

    // The same file under a spelling with "." and ".." parts.
    auto spelled = (song.parent_path() / "." / ".." / "music" / "song.mp3").string();
    auto records = records_of(*lib, {spelled});
    ASSERT_EQ(records.size(), 1u);
    // The record carries the path as the caller spelled it, not the absolute form, so the caller
    // can match the answer to its question.
    EXPECT_EQ(records[0].at("path"), json::value(spelled));
    EXPECT_EQ(records[0].at("edit").at("title"), "Mine");
    EXPECT_EQ(records[0].at("identification").at("title"), "T");

    // Each change leaves alone something that another one alters: the first keeps the size, and
    // the last two keep both the size and the modification time. Comparing only those two values
    // would let the last two cases through.
    struct Change {
        const char* name;
        void (*apply)(const fs::path&);
    } changes[] = {
        {"modification time",
         [](const fs::path& p) {
             fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
         }},
        {"size", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
        // Another song of the same size, its modification time restored, as a copy tool or
        // another tagger may leave it.
        {"replaced by a file of the same size, its time restored",
         [](const fs::path& p) {
             // The time is read before the other file is written and put on that file before the
             // rename. The rename then brings in a different file under the old name, with equal
             // size and time.
             const auto when = fs::last_write_time(p);
             fs::path other = p;
             other += ".other";
             write_bytes(other, std::string(fs::file_size(p), 'y'));
             fs::last_write_time(other, when);
             fs::rename(other, p);
         }},
        {"rewritten in place, its time restored",
         [](const fs::path& p) {
             // The kernel moves a change time on in ticks of a few milliseconds.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             const auto when = fs::last_write_time(p);
             std::string bytes = read_bytes(p);
             // The new byte has to differ from the old one: an 'x' or 'y' becomes 'z', and a 'z'
             // becomes 'w'. Otherwise the rewrite could leave the content unchanged.
             bytes[0] = bytes[0] == 'z' ? 'w' : 'z';
             {
                 // Opening for both reading and writing does not truncate, so the same file is
                 // overwritten at the same length. The block closes the stream before the time is
                 // restored; a later flush would set a new modification time.
                 std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
                 f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
             }
             fs::last_write_time(p, when);
         }},
    };
    for (const auto& change : changes) {
        // The changes pile up on one song, so each pass first records the file as the previous
        // pass left it. Only then does a missing record point to the change under test.
        library::record_identification(*lib, song.string(), match("T"));
        ASSERT_TRUE(library::record_edit(*lib, song.string(), "Mine", "Me", "").ok());
        change.apply(song);
        EXPECT_TRUE(record_of(*lib, song).is_null()) << change.name;
        // Recording for the changed file starts afresh: the old edit does not come back.
        library::record_identification(*lib, song.string(), match("New"));
        auto record = record_of(*lib, song);
        ASSERT_TRUE(record.is_object()) << change.name;
        EXPECT_EQ(record.at("identification").at("title"), "New") << change.name;
        EXPECT_TRUE(record.at("edit").is_null()) << change.name;
    }

    fs::remove(song);
    EXPECT_TRUE(record_of(*lib, song).is_null());
    // Recording an identification for a missing file has no result to check and must simply not
    // throw. An edit is the user's own input, so its failure is returned with a kind and a
    // message.
    library::record_identification(*lib, song.string(), match("Gone"));
    const auto gone = library::record_edit(*lib, song.string(), "a", "b", "c");
    EXPECT_FALSE(gone.ok());
    EXPECT_EQ(gone.error, "File not found");
    EXPECT_EQ(gone.kind, FailureKind::file_error);
}

TEST_F(LibraryStore, ALongListGivesEachKnownFileOnceInTheOrderAsked) {
    auto lib = library::open_library(db, loop.get_executor());
    // Long enough to be shared among threads; three folders, names and values that need
    // escaping, files the memory does not know, one changed since, one given relatively.
    std::vector<std::string> asked;
    std::vector<json::value> expected;
    const char* folders[] = {"a", "b \"quoted\"", "c\\back"};
    for (int i = 0; i < 3000; ++i) {
        fs::path f = dir.path / folders[i % 3] / ("track " + std::to_string(i) + ".mp3");
        fs::create_directories(f.parent_path());
        write_bytes(f, std::to_string(i));
        asked.push_back(f.string());
        // These files exist on disk but are never recorded: i = 3, 10, 17 and so on up to 2999,
        // 429 of the 3000.
        if (i % 7 == 3) {
            expected.emplace_back(nullptr);  // never identified
            continue;
        }
        // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "..." + std::string.
        std::string title = i % 5 == 0 ? "Line\nbreak \"" : "T";
        // For i = 5 the finished title is Line, a line break, then break "5" with its quotes; for
        // i = 1 it is T1. The number makes each title belong to one file, so a mix-up between
        // records shows.
        title += std::to_string(i);
        if (i % 5 == 0)
            title += '"';
        library::record_identification(*lib, f.string(), match(title));
        expected.emplace_back(title);
    }
    // 1000 % 7 is 6, so this file was recorded. Its content goes from the four bytes "1000" to
    // seven, which voids the record and leaves 3000 - 429 - 1 = 2570 records to expect.
    write_bytes(asked[1000], "changed");
    expected[1000] = nullptr;
    const fs::path was = fs::current_path();
    fs::current_path(dir.path);
    // A relative path is resolved against the current folder, so the folder is switched first and
    // switched back only after both lookups. 2000 % 7 is 5, so this file is known and its record
    // must come back under the relative spelling.
    asked[2000] = fs::relative(asked[2000], dir.path).string();

    auto records = records_of(*lib, asked);
    EXPECT_EQ(records_of(*lib, {asked[2000]}).size(), 1u);
    fs::current_path(was);
    // `i` walks the paths asked for and `at` the records received. `at` moves only for files that
    // should be known, so a missing, doubled or misplaced record puts every later comparison out
    // of step.
    std::size_t at = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (expected[i].is_null())
            continue;
        // Stops the test before a record past the end is read, which would happen if the answer
        // were too short.
        ASSERT_LT(at, records.size()) << i;
        EXPECT_EQ(records[at].at("path"), json::value(asked[i])) << i;
        EXPECT_EQ(records[at].at("identification").at("title"), expected[i]) << i;
        ++at;
    }
    // Nothing may be left over: a record for an unknown or changed file at the end of the answer
    // would pass the loop unseen.
    EXPECT_EQ(at, records.size());
    // The same records one by one, as the page's short requests get them.
    for (std::size_t i : {0u, 1u, 3u, 1000u, 2999u})
        EXPECT_EQ(records_of(*lib, {asked[i]}).size(), expected[i].is_null() ? 0u : 1u) << i;
}

// Year and genre set by the user are kept beside the other edits, across a reopen; an edit
// that does not set them leaves none, and a save carries them to the copy.
TEST_F(LibraryStore, YearAndGenreEditsAreKeptAcrossAReopen) {
    {
        auto lib = library::open_library(db, loop.get_executor());
        library::record_identification(*lib, song.string(), match("T"));
        ASSERT_TRUE(library::record_edit(*lib, song.string(), "T", "A", "LP", "1975", "Rock").ok());
    }
    auto lib = library::open_library(db, loop.get_executor());
    auto edit = records_of(*lib, {song.string()}).at(0).at("edit");
    EXPECT_EQ(edit.at("year"), "1975");
    EXPECT_EQ(edit.at("genre"), "Rock");
    // An empty text and nullopt mean different things here: the year was set to nothing, the genre
    // was not set at all. The edit replaces the earlier one as a whole, so "Rock" does not linger.
    ASSERT_TRUE(library::record_edit(*lib, song.string(), "T", "A", "LP", "", std::nullopt).ok());
    edit = records_of(*lib, {song.string()}).at(0).at("edit");
    EXPECT_EQ(edit.at("year"), "") << "an emptied year is an edit too";
    EXPECT_FALSE(edit.as_object().contains("genre"));
    // Sets both values again, because the edit before left no genre for the save to carry over.
    ASSERT_TRUE(library::record_edit(*lib, song.string(), "T", "A", "LP", "1975", "Rock").ok());

    const auto before = library::file_key(song.string());
    const fs::path copy = song.parent_path() / "A - T.mp3";
    fs::copy_file(song, copy);
    // The save is given title, artist and album, but neither year nor genre. The copy can have
    // those two only from the edit kept for the source, which `before` identifies.
    library::record_save(*lib, {before, song.string(), "T", "A", "LP", saved(copy)});
    edit = records_of(*lib, {copy.string()}).at(0).at("edit");
    EXPECT_EQ(edit.at("year"), "1975");
    EXPECT_EQ(edit.at("genre"), "Rock");
}

TEST_F(LibraryStore, ASaveIsKeptInTheHistoryAndOnBothFiles) {
    auto lib = library::open_library(db, loop.get_executor());
    library::record_identification(*lib, song.string(), match("T"));
    ASSERT_TRUE(library::record_edit(*lib, song.string(), "Edited", "Artist", "LP").ok());

    struct Case {
        const char* name;
        fs::path new_path;
        bool delete_source;
    } cases[] = {
        {"copy beside", song.parent_path() / "Artist - Edited.mp3", false},
        {"move with deletion", dir.path / "out" / "Artist - Edited.mp3", true},
    };
    // Both cases save from the same song. The copy has to come first, since the second case takes
    // the source away.
    for (const auto& c : cases) {
        // The key is taken while the source is still in place; in the second case nothing is left
        // at that path by the time the save is recorded.
        auto before = library::file_key(song.string());
        fs::create_directories(c.new_path.parent_path());
        fs::copy_file(song, c.new_path);
        // The added bytes stand for the tags a save writes, so the copy differs from its source in
        // size and cannot be known simply by being equal to it.
        std::ofstream(c.new_path, std::ios::app) << "tag";
        // Moving the song aside has the same effect on its old path as a deletion.
        if (c.delete_source)
            fs::rename(song, dir.path / "kept-aside.mp3");
        library::record_save(*lib, {before, song.string(), "Edited", "Artist", "LP",
                                    saved(c.new_path, c.delete_source)});

        auto copy = record_of(*lib, c.new_path);
        ASSERT_TRUE(copy.is_object()) << c.name;
        // The copy points back to its source and takes over its identification and edit, although
        // nothing was ever recorded for the copy itself.
        EXPECT_EQ(copy.at("tagged_from").at("source"), json::value(song.string())) << c.name;
        EXPECT_EQ(copy.at("identification").at("title"), "T") << c.name;
        EXPECT_EQ(copy.at("edit").at("title"), "Edited") << c.name;
        // Only a source that is still there can show where it was saved to; after the deletion its
        // path has no record.
        if (!c.delete_source) {
            EXPECT_EQ(record_of(*lib, song).at("saved").at("new_path"),
                      json::value(c.new_path.string()));
        }

        auto newest = history_of(*lib).front().as_object();
        EXPECT_EQ(newest.at("source"), json::value(song.string())) << c.name;
        EXPECT_EQ(newest.at("new_path"), json::value(c.new_path.string())) << c.name;
        EXPECT_EQ(newest.at("target_folder"), json::value(c.new_path.parent_path().string()))
            << c.name;
        EXPECT_EQ(newest.at("original_deleted"), c.delete_source) << c.name;
        EXPECT_EQ(newest.at("title"), "Edited") << c.name;
    }
    auto history = history_of(*lib);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].at("new_path"), json::value(cases[0].new_path.string()));  // newest first

    // A failed save is not history.
    write_bytes(song, "again");
    library::record_save(*lib,
                         {library::file_key(song.string()), song.string(), "", "", "",
                          Outcome<Saved>::failure(FailureKind::file_error, "Permission denied")});
    EXPECT_EQ(history_of(*lib).size(), 2u);
}

TEST_F(LibraryStore, ASaveInPlaceKeepsWhatTheFileWasKnownBy) {
    auto lib = library::open_library(db, loop.get_executor());
    library::record_identification(*lib, song.string(), match("T"));
    // Tagging in place changes the size of the file, so its old record no longer fits it. The key
    // from before the change is the link by which the save can carry the record over.
    auto before = library::file_key(song.string());
    std::ofstream(song, std::ios::app) << "tagged";
    library::record_save(*lib, {before, song.string(), "T", "Artist", "", saved(song)});
    auto record = record_of(*lib, song);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record.at("identification").at("title"), "T");
    EXPECT_EQ(record.at("tagged_from").at("source"), json::value(song.string()));
    // Source and new path are the same file here, and the save must not be counted as a deletion
    // of the original.
    EXPECT_EQ(history_of(*lib)[0].at("original_deleted"), false);
}

TEST_F(LibraryStore, HistoryAsCsvQuotesWhatNeedsIt) {
    auto lib = library::open_library(db, loop.get_executor());
    // The comma and the quotes in the name each call for quoting, and the inner quotes have to be
    // doubled as well.
    fs::path odd = song.parent_path() / "a, \"quoted\" name.mp3";
    write_bytes(odd, "x");
    library::record_save(*lib, {library::file_key(song.string()), song.string(), "Line\nbreak",
                                "Artist", "", saved(odd)});
    std::string csv = library::save_history_csv(*lib);
    std::string header =
        "time,source,new_path,target_folder,original_deleted,title,artist,album\r\n";
    ASSERT_EQ(csv.substr(0, header.size()), header);
    std::string row = csv.substr(header.size());
    const std::string folder = song.parent_path().string();
    // The time differs from run to run, so the row is compared from the comma after it. The source
    // and the folder stand bare, the new path is quoted with doubled quotes, the title is quoted
    // for its line break, and the empty album leaves nothing between the last comma and the CRLF.
    std::string expected_tail = ",";
    expected_tail += song.string();
    expected_tail += ",\"" + folder + R"(/a, ""quoted"" name.mp3",)";
    expected_tail += folder + ",no,\"Line\nbreak\",Artist,\r\n";
    // Guards the substr below, whose start would wrap around if the row were shorter than the
    // expected tail.
    ASSERT_GT(row.size(), expected_tail.size());
    EXPECT_EQ(row.substr(row.size() - expected_tail.size()), expected_tail);
    EXPECT_EQ(row.substr(0, 2), "20");  // the time comes first
}

TEST_F(LibraryStore, TheHistoryComesNewestFirstAPageAtATime) {
    auto lib = library::open_library(db, loop.get_executor());
    fs::path out = song.parent_path() / "out.mp3";
    write_bytes(out, "x");
    // With pages of 200 this gives two full pages and a last one of 50, so both kinds of page are
    // seen.
    constexpr int SAVES = 450;
    for (int i = 0; i < SAVES; ++i)
        library::record_save(*lib, {library::file_key(song.string()), song.string(),
                                    "Title " + std::to_string(i), "Artist", "", saved(out)});
    std::vector<std::size_t> sizes;
    std::vector<std::string> titles;
    std::optional<std::int64_t> before;
    // The first request has no `before` and starts at the newest save; each further one passes on
    // the `next` of the page before. The limit of ten pages ends the loop even if `next` never
    // became empty.
    do {
        auto page = library::save_history(*lib, before);
        sizes.push_back(page.saves.size());
        for (const auto& save : tunvera::app::history_records(page.saves))
            titles.emplace_back(save.at("title").as_string());
        before = page.next;
    } while (before && sizes.size() < 10);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    ASSERT_EQ(titles.size(), std::size_t{SAVES});
    // Titles were numbered in the order of saving, so the first one back is Title 449 and the last
    // is Title 0. A save lost or repeated at a page border would shift all that follow.
    for (int i = 0; i < SAVES; ++i)
        EXPECT_EQ(titles[i], "Title " + std::to_string(SAVES - 1 - i));
    // A page that ends exactly at the oldest save says there is nothing more.
    EXPECT_FALSE(library::save_history(*lib, std::nullopt, SAVES).next);
    // The CSV holds them all, newest first.
    const std::string csv = library::save_history_csv(*lib);
    // One line for the header and one for each save, 451 in all; the titles here hold no line
    // break that would add to the count.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), SAVES + 1);
    // The commas on both sides make the match exact: without them "Title 0" could not be told from
    // a longer title that begins the same way.
    EXPECT_NE(csv.find(",Title 449,"), std::string::npos);
    EXPECT_LT(csv.find(",Title 449,"), csv.find(",Title 0,"));
}

// Tag text that a spreadsheet would run as a formula is written as text.
TEST_F(LibraryStore, HistoryAsCsvWritesFormulasAsText) {
    // An apostrophe goes in front when the first character is =, +, -, @, a tab or a carriage
    // return; the usual quoting comes after that. So =1,2 becomes '=1,2 and then, for its comma,
    // "'=1,2". In a=b the sign is not at the start, so the text stays as it is.
    struct Case {
        std::string value, cell;
    } cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1+1", "'+1+1"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tTab", "'\tTab"},
        {"\rReturn", "\"'\rReturn\""},
        {"=1,2", "\"'=1,2\""},
        {"a=b", "a=b"},
        {"Plain - Title", "Plain - Title"},
    };
    auto lib = library::open_library(db, loop.get_executor());
    fs::path out = song.parent_path() / "out.mp3";
    write_bytes(out, "x");
    for (const auto& c : cases) {
        library::record_save(*lib, {library::file_key(song.string()), song.string(), c.value,
                                    c.value, c.value, saved(out)});
        // The newest save's row: no value here holds a CRLF.
        const std::string csv = library::save_history_csv(*lib);
        // Skips the header line and takes the row up to and including its own CRLF. The lone
        // carriage return in one of the values does not end the row, because the search is for
        // both characters together.
        const std::size_t begin = csv.find("\r\n") + 2;
        const std::string row = csv.substr(begin, csv.find("\r\n", begin) + 2 - begin);
        // Starts at the original_deleted cell, past the time and the paths. The value was saved as
        // title, artist and album, so the same cell must appear three times.
        EXPECT_EQ(row.substr(row.find(",no,")),
                  ",no," + c.cell + "," + c.cell + "," + c.cell + "\r\n")
            << c.value;
    }
}

TEST_F(LibraryStore, ADatabaseThatCannotBeOpenedLeavesTheLibraryWithoutMemory) {
    struct Case {
        const char* name;
        // Returns whatever has to stay alive during the case, or null when the obstacle is on the
        // disk. It is a std::function because the last case captures the fixture for its loop,
        // which a plain function pointer cannot do.
        std::function<std::shared_ptr<library::Library>(const fs::path&)> hold;
        const char* says;
    } cases[] = {
        {"a folder in its place",
         [](const fs::path& p) {
             fs::create_directories(p);
             return std::shared_ptr<library::Library>();
         },
         "unable to open"},
        {"its folder cannot be made",
         [](const fs::path& p) {
             // Makes the folder above "data" and then puts a file where "data" should be, so the
             // library cannot create its folder.
             fs::create_directories(p.parent_path().parent_path());
             write_bytes(p.parent_path(), "a file where the folder should be");
             return std::shared_ptr<library::Library>();
         },
         "Cannot create the folder"},
        {"held by another instance",
         [this](const fs::path& p) { return library::open_library(p, loop.get_executor()); },
         "locked"},
    };
    int i = 0;
    for (const auto& c : cases) {
        fs::path here = dir.path / std::to_string(i++) / "data" / "library.sqlite3";
        // Kept until the end of the pass: in the last case this first library is what holds the
        // lock on the database.
        auto holder = c.hold(here);
        auto lib = library::open_library(here, loop.get_executor());
        auto status = library::library_status(*lib);
        EXPECT_FALSE(status.available) << c.name;
        EXPECT_NE(status.message.find(c.says), std::string::npos)
            << c.name << ": " << status.message;
        // Nothing is known to be damaged in these cases, so no file may be renamed; in the last
        // one that would pull the database away from the instance using it.
        EXPECT_TRUE(status.moved_aside.empty()) << c.name;
        // Everything still answers, with nothing kept.
        library::record_identification(*lib, song.string(), match("T"));
        EXPECT_TRUE(records_of(*lib, {song.string()}).empty()) << c.name;
        const auto edited = library::record_edit(*lib, song.string(), "a", "b", "c");
        EXPECT_FALSE(edited.ok()) << c.name;
        EXPECT_EQ(edited.kind, FailureKind::file_error) << c.name;
        // The refused edit repeats the reason from the status, so the user learns why it was not
        // kept.
        EXPECT_NE(edited.error.find(status.message), std::string::npos) << c.name;
        EXPECT_TRUE(history_of(*lib).empty()) << c.name;
    }
}

// The loop does not run during the recordings, so whatever the library has arranged on it waits
// until loop.run() further down.
TEST_F(LibraryStore, RecordingsOnlyAppendAndTheWalIsCopiedBackOnceTheLoopIsQuiet) {
    auto lib = library::open_library(db, loop.get_executor());
    std::vector<fs::path> files;
    for (int i = 0; i < 1500; ++i) {
        files.push_back(dir.path / "music" / ("track " + std::to_string(i) + ".mp3"));
        write_bytes(files.back(), std::to_string(i));
        library::record_identification(*lib, files.back().string(),
                                       match("Title " + std::to_string(i)));
    }
    fs::path wal = db;
    wal += "-wal";
    const auto db_before = fs::file_size(db);
    // No recording copied anything back: the records are all in the WAL.
    EXPECT_LT(db_before, 64 * 1024u);
    // Each recording is a commit of its own and adds at least one page of 4096 bytes to the WAL,
    // so 1500 of them come to more than 6,144,000 bytes.
    EXPECT_GT(fs::file_size(wal), 1500 * 4096u);

    const auto start = std::chrono::steady_clock::now();
    loop.run();  // ends once the checkpoint the library arranged has run
    // The copying waits for a quiet spell after the last recording, so the loop has to take at
    // least this long. An immediate checkpoint would end it far sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_GT(fs::file_size(db), 10 * db_before);
    // The first and the last file are looked up to show that the records are still found after
    // they moved from the WAL into the database.
    EXPECT_EQ(records_of(*lib, {files.front().string(), files.back().string()}).size(), 2u);
    // The WAL starts again from its beginning: later recordings do not lengthen it.
    const auto wal_after = fs::file_size(wal);
    library::record_identification(*lib, files.front().string(), match("Again"));
    EXPECT_EQ(fs::file_size(wal), wal_after);
    lib.reset();
    EXPECT_EQ(user_version(db), 12);
    // "Again" was recorded after the checkpoint, so the reopened library must have both the copied
    // records and the later one.
    lib = library::open_library(db, loop.get_executor());
    EXPECT_EQ(identification_of(*lib, files.back()).at("title"), "Title 1499");
    EXPECT_EQ(identification_of(*lib, files.front()).at("title"), "Again");
}

// A database that takes no writes is said so: at the open when its WAL cannot be written,
// and while the disk refuses a recording, until one goes through again.
TEST_F(LibraryStore, WritesThatFailAreReportedInTheStatus) {
    { library::open_library(db, loop.get_executor()); }
    fs::path wal = db;
    wal += "-wal";
    // The WAL file is gone once the last connection has closed, so the name is free. SQLite needs
    // to read and write a WAL at offsets, which a FIFO does not allow.
    ASSERT_EQ(::mkfifo(wal.c_str(), 0600), 0);
    {
        auto lib = library::open_library(db, loop.get_executor());
        auto status = library::library_status(*lib);
        EXPECT_FALSE(status.available) << "a FIFO as the WAL";
        EXPECT_FALSE(status.message.empty());
    }
    // With the FIFO out of the way the same database opens normally, so the obstacle left no
    // lasting mark on it.
    fs::remove(wal);

    auto lib = library::open_library(db, loop.get_executor());
    ASSERT_TRUE(library::library_status(*lib).available);
    EXPECT_TRUE(library::library_status(*lib).not_kept.empty());
    // A full disk, as the process's file-size limit gives it: the WAL cannot grow.
    const auto wal_size = fs::file_size(wal);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, as it would on a full disk.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    struct rlimit full = before;
    // The limit is the present size of the WAL, so the first write beyond its end is refused.
    full.rlim_cur = wal_size;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    library::record_identification(*lib, song.string(), match("Lost"));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
    // Limit and handler are put back before anything is checked, since they apply to the whole
    // process and not just to the database.
    auto status = library::library_status(*lib);
    // A refused write does not make the memory unavailable: what it already holds can still be
    // read, and `not_kept` alone tells of the loss.
    EXPECT_TRUE(status.available);
    EXPECT_FALSE(status.not_kept.empty()) << "a recording the disk refused";
    EXPECT_TRUE(record_of(*lib, song).is_null());

    // The next recording that succeeds clears the message without reopening the library, and the
    // refused one does not reappear.
    library::record_identification(*lib, song.string(), match("Kept"));
    EXPECT_TRUE(library::library_status(*lib).not_kept.empty());
    EXPECT_EQ(identification_of(*lib, song).at("title"), "Kept");
}

TEST_F(LibraryStore, ADatabaseFromANewerVersionIsLeftAlone) {
    { library::open_library(db, loop.get_executor()); }
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    // 99 is above the current version 12, so the library cannot know what the tables look like.
    sqlite3_exec(raw, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    auto lib = library::open_library(db, loop.get_executor());
    EXPECT_FALSE(library::library_status(*lib).available);
    EXPECT_NE(library::library_status(*lib).message.find("newer version"), std::string::npos);
    lib.reset();
    // The number is unchanged, so the refused open neither upgraded the file nor replaced it with
    // a new database.
    EXPECT_EQ(user_version(db), 99);
}

TEST_F(LibraryStore, ADamagedDatabaseIsMovedAsideAndANewOneMade) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path&);
    } cases[] = {
        {"not a database", [](const fs::path& p) { write_bytes(p, std::string(8192, '#')); }},
        {"a damaged page",
         [](const fs::path& p) {
             std::string bytes = read_bytes(p);
             // There must be three pages to overwrite. A failed assertion in this lambda only
             // returns from the lambda, and the damage is then not written.
             ASSERT_GT(bytes.size(), 3 * std::size_t{4096});
             // The second page on: the tables' b-trees.
             for (std::size_t i = 4096 + 8; i < 3 * std::size_t{4096}; ++i)
                 bytes[i] = static_cast<char>(0xA5);
             // Pages two and three are overwritten apart from the first 8 bytes of page two. The
             // header on page one stays valid, so this file still looks like a database when
             // opened and the damage has to be found further in.
             write_bytes(p, bytes);
         }},
    };
    int i = 0;
    for (const auto& c : cases) {
        fs::path here = dir.path / std::to_string(i++) / "library.sqlite3";
        {
            auto lib = library::open_library(here, loop.get_executor());
            // 200 records with long titles make the file large enough for the page damage to hit
            // real content.
            for (int n = 0; n < 200; ++n) {
                std::string name = "f";
                name += std::to_string(n);
                name += ".mp3";
                fs::path f = dir.path / name;
                write_bytes(f, "x");
                library::record_identification(*lib, f.string(), match(std::string(40, 't')));
            }
        }
        // The library is closed by now, so its records are in the main file and no WAL is left
        // from which the overwritten pages could be read.
        c.damage(here);
        // Keeps the damaged bytes, because the file set aside must be exactly this one, not a
        // repaired or shortened copy.
        std::string damaged = read_bytes(here);

        auto lib = library::open_library(here, loop.get_executor());
        auto status = library::library_status(*lib);
        ASSERT_TRUE(status.available) << c.name << ": " << status.message;
        ASSERT_FALSE(status.moved_aside.empty()) << c.name;
        EXPECT_EQ(fs::path(status.moved_aside).parent_path(), here.parent_path()) << c.name;
        // rfind with position 0 can match only at the start, so this tests the prefix; what
        // follows "broken-" is left open.
        EXPECT_EQ(
            fs::path(status.moved_aside).filename().string().rfind("library.sqlite3.broken-", 0),
            0u)
            << c.name;
        EXPECT_EQ(read_bytes(status.moved_aside), damaged) << c.name;
        // The database in place of the damaged one must take new records at once, in the same
        // session.
        library::record_identification(*lib, song.string(), match("Fresh"));
        EXPECT_EQ(identification_of(*lib, song).at("title"), "Fresh") << c.name;
    }
}

TEST_F(LibraryStore, ADamagedPageLosesOnlyTheRecordsItHeld) {
    std::vector<std::string> files;
    for (int n = 0; n < 2000; ++n) {
        fs::path f = dir.path / "music" / ("f" + std::to_string(n) + ".mp3");
        write_bytes(f, "x");
        files.push_back(f.string());
    }
    {
        auto lib = library::open_library(db, loop.get_executor());
        for (const auto& f : files)
            library::record_identification(*lib, f, match(std::string(60, 't')));
        // One save gives the history a row of its own, to see whether it outlasts damage among the
        // file records.
        library::record_save(
            *lib, {library::file_key(files[0]), files[0], "Saved", "Artist", "", saved(files[1])});
    }
    // One page in the middle of the records, which fill some 80 pages of 4 KiB.
    std::string bytes = read_bytes(db);
    const std::size_t pages = bytes.size() / 4096;
    ASSERT_GT(pages, 40u);
    // The middle of the file is well away from the first page, which holds SQLite's header and
    // schema. With 80 pages this is page index 40, bytes 163840 to 167935.
    const std::size_t page = pages / 2;
    for (std::size_t i = page * 4096; i < (page + 1) * 4096; ++i)
        bytes[i] = static_cast<char>(0xA5);
    write_bytes(db, bytes);

    auto lib = library::open_library(db, loop.get_executor());
    auto status = library::library_status(*lib);
    ASSERT_TRUE(status.available) << status.message;
    ASSERT_FALSE(status.moved_aside.empty());
    EXPECT_EQ(read_bytes(status.moved_aside), bytes);  // the file aside is only read
    // An ordinary open of a database in WAL mode makes a -shm file beside it, so its absence shows
    // that the file aside was read without that.
    fs::path shm = status.moved_aside;
    shm += "-shm";
    EXPECT_FALSE(fs::exists(shm));
    // Some records must be missing, or the overwritten page held none and the test proved nothing.
    // At least 1900 of the 2000 have to remain, about twice the loss that one page explains.
    const auto kept = records_of(*lib, files).size();
    EXPECT_LT(kept, files.size());
    EXPECT_GE(kept, files.size() - 100) << "a page holds some 50 records";
    // The save was outside the damaged page, so the history must come over into the new database
    // complete.
    EXPECT_EQ(history_of(*lib).size(), 1u);
}

}  // namespace
