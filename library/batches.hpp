#pragma once
// The batches the service runs, kept beside the library memory so that one interrupted by a
// crash or a closed window can go on after the next start: each batch's kind, options and
// state, and each of its files' entry, state and outcome (JSON texts the batch module reads).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/store.hpp"

namespace tunvera::library {

struct StoredBatchFile {
    std::string entry;    // JSON text
    std::string state;    // "queued", "working", "identified", ...
    std::string outcome;  // JSON text; empty for none
};

struct StoredBatch {
    std::string id;
    std::string kind;
    std::string state;
    std::int64_t created_ms = 0;
    std::int64_t requests = 0;
    std::string options;  // JSON text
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
                      const std::string& state, const std::string& outcome);

// The batches not done or cancelled, whole, oldest first.
std::vector<StoredBatch> unfinished_batches(Library& library);
// One batch whole, when kept.
std::optional<StoredBatch> stored_batch(Library& library, const std::string& id);
// Summaries (no files) of the newest `limit` batches, newest first.
std::vector<StoredBatch> batch_summaries(Library& library, std::size_t limit);

}  // namespace tunvera::library
