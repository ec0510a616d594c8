#pragma once
// The save history of the library memory, as the page shows it and as CSV.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "library/store.hpp"
#include "library/undo.hpp"

namespace tunvera::library {

// The page's history comes this many saves at a time.
constexpr std::size_t HISTORY_PAGE = 200;

// One save; each text absent where its column is NULL.
struct HistoryEntry {
    std::optional<std::string> source, new_path, target_folder;
    bool original_deleted = false;
    std::int64_t at_ms = 0;
    std::optional<std::string> title, artist, album;
    std::string id;  // its batch's "batch:…" or its own "save:…", what an undo takes
    std::optional<std::string> cannot_undo;  // why it cannot be undone
    std::optional<UndoneFile> undone;        // what its undo did
};

struct HistoryPage {
    std::vector<HistoryEntry> saves;   // newest first
    std::optional<std::int64_t> next;  // pass as `before` for the older ones; none when done
};

// The `limit` newest saves made before the one `before` names (from the newest on without).
HistoryPage save_history(Library& library, std::optional<std::int64_t> before = std::nullopt,
                         std::size_t limit = HISTORY_PAGE);

// Every save as CSV (RFC 4180, a header line, CRLF line ends), newest first, written from
// the rows as they are read.
std::string save_history_csv(Library& library);

}  // namespace tunvera::library
