#pragma once
// The library memory: one SQLite database (WAL) holding, per file (absolute path, size,
// modification time, inode, device and change time), the last identification's outcome, the user's
// edits and the saves. One connection, used only on the service's loop thread. When the database
// cannot be opened the library is unavailable: every recording does nothing and every lookup is
// empty, so the application works on without memory.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "core/results.hpp"

namespace tunvera::library {

struct Library;

struct Status {
    bool available = false;
    std::string path;         // the database file
    std::string message;      // why there is no memory; empty when available
    std::string moved_aside;  // where a damaged database was put, when one was
    // Why the last write or read failed (a full disk, a WAL that takes no writes), until a
    // commit goes through again: results are not being kept meanwhile.
    std::string not_kept;
};

// Opens (creating folder and file when missing) and migrates the database. A damaged file
// is renamed to `<name>.broken-<UTC time>` (its -wal with it) and a new one is made. Any
// other failure (locked, unreadable, disk full, made by a newer version) gives an
// unavailable library carrying the reason. Never null. The library copies its WAL back into
// the database by itself, as handlers of its own on `loop` in the quiet moments between
// recordings (see store.cpp), and at close.
std::shared_ptr<Library> open_library(const std::filesystem::path& database,
                                      const boost::asio::any_io_executor& loop);

Status library_status(const Library& library);

// A UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ", as the memory's records give times.
std::string utc_text(std::int64_t unix_ms);

// A file as the memory knows it; absent when the path names no regular file. Beside size
// and modification time, the inode, device and change time: a file replaced by another (or
// rewritten) with its modification time restored is another file.
struct FileKey {
    std::string path;  // absolute form
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t inode = 0;
    std::int64_t device = 0;
    std::int64_t ctime_ns = 0;
};
std::optional<FileKey> file_key(const std::string& path);

// Copies the WAL back into the database now (a PASSIVE checkpoint, ending with fsyncs).
void checkpoint(Library& library);

// What an identification gave for a file: the match (its text values; null or other values
// are kept as absent), or the failure's text and kind, not_recognized told apart from the
// others by its kind.
void record_identification(Library& library, const std::string& file_path,
                           const Outcome<Match>& identified);

// The user's values for a file (year and genre: nullopt when not set by the user). A
// file_error when not stored: no library memory, no such file, or the database refused the
// write.
Outcome<void> record_edit(Library& library, const std::string& file_path, const std::string& title,
                          const std::string& artist, const std::string& album,
                          const std::optional<std::string>& year = std::nullopt,
                          const std::optional<std::string>& genre = std::nullopt);

// What a file looked like right after a save: an undo touches it only if it still does.
struct Fingerprint {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string sha256;  // lowercase hex
};

struct SaveFacts {
    std::optional<FileKey> source;  // taken before the save
    std::string source_path;        // absolute form
    std::string title, artist, album;
    Outcome<Saved> saved;  // what the save did, as it said
};
// For undoing a save: the batch it belongs to (empty: a save on its own), the new file as
// the save left it, and in place the kept old tag, or why the save cannot be undone.
struct UndoFacts {
    std::string batch;
    std::optional<Fingerprint> made;
    std::string old_tag_file;
    std::int64_t old_head_size = 0;
    std::string no_undo;
};
// Keeps a successful save in the history, marks the source as saved and the new path as a
// file Tunvera tagged (carrying the source's identification and edits). Failed saves are
// not kept.
void record_save(Library& library, const SaveFacts& save, const UndoFacts& undo = {});

// What the memory knows of one file, each part absent where it knows nothing of it, and each
// value absent where its column is NULL; times in Unix milliseconds.
struct RememberedIdentification {
    std::optional<std::string> outcome, title, artist, album, coverart, message, reason;
    std::optional<std::int64_t> at_ms;
    // The further values of a match in the order of MATCH_EXTRA_FIELDS; empty for a record
    // made before they were kept.
    std::vector<std::optional<std::string>> further;
};
struct RememberedEdit {
    std::optional<std::string> title, artist, album;
    std::optional<std::int64_t> at_ms;
    std::optional<std::string> year, genre;  // only those the user set
};
struct RememberedSave {
    std::optional<std::string> new_path;
    std::optional<std::int64_t> at_ms;
};
struct RememberedSource {
    std::optional<std::string> source;
    std::optional<std::int64_t> at_ms;
};
struct FileRecord {
    std::string path;  // as given
    std::optional<RememberedIdentification> identification;
    std::optional<RememberedEdit> edit;
    std::optional<RememberedSave> saved;
    std::optional<RememberedSource> tagged_from;
};

// The records of the given paths that the memory knows as the files are now (FileKey), in
// the order given. One stat() and one indexed read a known file; the page asks a few hundred
// at a time.
std::vector<FileRecord> lookup_records(Library& library, const std::vector<std::string>& paths);

}  // namespace tunvera::library
