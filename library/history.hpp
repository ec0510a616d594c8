#pragma once
// The save history of the library memory, as the page shows it and as CSV.
#include <boost/json/array.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "library/store.hpp"

namespace tunvera::library {

// The page's history comes this many saves at a time.
constexpr std::size_t HISTORY_PAGE = 200;

struct HistoryPage {
    // Newest first: {"source", "new_path", "target_folder", "original_deleted", "at",
    // "title", "artist", "album", "id" (its batch's "batch:…" or its own "save:…", what an
    // undo takes), "cannot_undo" (why not, or null), "undone" (what its undo did, or null)};
    // times as UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".
    boost::json::array saves;
    std::optional<std::int64_t> next;  // pass as `before` for the older ones; none when done
};

// The `limit` newest saves made before the one `before` names (from the newest on without).
HistoryPage save_history(Library& library, std::optional<std::int64_t> before = std::nullopt,
                         std::size_t limit = HISTORY_PAGE);

// Every save as CSV (RFC 4180, a header line, CRLF line ends), newest first, written from
// the rows as they are read.
std::string save_history_csv(Library& library);

}  // namespace tunvera::library
