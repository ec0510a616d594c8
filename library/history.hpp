#pragma once
// The save history of the library memory, as the page shows it and as CSV.
#include <boost/json/array.hpp>
#include <string>

#include "library/store.hpp"

namespace tunvera::library {

// Every save, newest first: {"source", "new_path", "target_folder", "original_deleted",
// "at", "title", "artist", "album"}; times as UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".
boost::json::array save_history(Library& library);

// The same as CSV (RFC 4180, a header line, CRLF line ends).
std::string save_history_csv(Library& library);

}  // namespace tunvera::library
