#pragma once
// The batches the service runs, kept beside the library memory so that one interrupted by a
// crash or a closed window can go on after the next start: each batch's kind, options and
// state, and each of its files' entry, state and outcome, as typed columns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "core/results.hpp"
#include "library/store.hpp"

namespace tunvera::library {

// The save fields a batch gives every file it saves.
struct BatchSave {
    std::string format_str;
    std::optional<std::string> output_dir;
    bool delete_original = false;
    bool replace_original = false;
    bool layout = false;
    bool report_cover = false;
    std::optional<std::string> remove_empty_folders_below;
};

struct BatchOptions {
    std::int64_t start_sec = 0;
    std::int64_t duration_sec = 12;
    bool include_tagged = true;
    BatchSave save;
};

// The values an entry may carry over what the memory knows of its file; absent: not given.
struct EntryValues {
    std::optional<std::string> title, artist, album, cover_url, year, genre, label, track, isrc,
        lyrics, coverart_hq, track_key;
};

// Each value's name, as the entry and its column spell it, and its place in EntryValues.
struct EntryField {
    const char* name;
    std::optional<std::string> EntryValues::*member;
};
inline constexpr EntryField ENTRY_FIELDS[] = {
    {"title", &EntryValues::title},
    {"artist", &EntryValues::artist},
    {"album", &EntryValues::album},
    {"cover_url", &EntryValues::cover_url},
    {"year", &EntryValues::year},
    {"genre", &EntryValues::genre},
    {"label", &EntryValues::label},
    {"track", &EntryValues::track},
    {"isrc", &EntryValues::isrc},
    {"lyrics", &EntryValues::lyrics},
    {"coverart_hq", &EntryValues::coverart_hq},
    {"track_key", &EntryValues::track_key},
};

// What one file of a batch came to. A failure before any work (the file is gone, nothing
// to save or check) is `refused`; otherwise the identification and the save it ran, and for
// a check whether the second clip upgraded the match.
struct FileOutcome {
    std::optional<Outcome<void>> refused;
    std::optional<Outcome<Match>> identification;
    std::optional<Outcome<Saved>> save;
    std::optional<bool> upgraded;
    std::string skipped;  // why the file was skipped: "not_audio" or "tagged"
};

struct StoredBatchFile {
    std::string path;
    EntryValues values;
    std::string state;  // "queued", "working", "identified", ...
    FileOutcome outcome;
};

struct StoredBatch {
    std::string id;
    std::string kind;
    std::string state;
    std::int64_t created_ms = 0;
    std::int64_t requests = 0;
    BatchOptions options;
    std::vector<StoredBatchFile> files;
    std::int64_t total = 0;  // in a summary, where `files` stays empty
    std::int64_t done = 0;   // files no longer queued or working
};

// Each does nothing without a library memory; a failure is reported as the memory's others
// are and the batch goes on in memory alone.
void store_new_batch(Library& library, const StoredBatch& batch);
void store_batch_state(Library& library, const std::string& id, const std::string& state,
                       std::int64_t requests);
void store_batch_file(Library& library, const std::string& id, std::size_t index,
                      const std::string& state, const FileOutcome& outcome);

// The batches not done, cancelled or failed, whole, oldest first.
std::vector<StoredBatch> unfinished_batches(Library& library);
// One batch whole, when kept.
std::optional<StoredBatch> stored_batch(Library& library, const std::string& id);
// Summaries (no files) of the newest `limit` batches, newest first.
std::vector<StoredBatch> batch_summaries(Library& library, std::size_t limit);

}  // namespace tunvera::library
