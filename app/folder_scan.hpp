#pragma once
// Lists the MP3 files of a folder, with or without its subfolders.
#include <string>
#include <vector>

#include "core/outcome.hpp"

namespace tunvera::app {

// Absolute paths of the files whose names, lower-cased, end with ".mp3", in the order the
// file system reports them. Outcome fails only with "Invalid directory path" (a refusal);
// a flat listing of an unreadable folder throws std::filesystem::filesystem_error.
// Files and folders whose names are not valid UTF-8 are left out; `left_out`, when given,
// receives their paths with the invalid bytes shown as U+FFFD.
Outcome<std::vector<std::string>> scan_folder(const std::string& folder_path,
                                              bool include_subfolders,
                                              std::vector<std::string>* left_out = nullptr);

}  // namespace tunvera::app
