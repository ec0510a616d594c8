#pragma once
// Lists the MP3 files of a folder, with or without its subfolders.
#include <string>
#include <vector>

#include "core/outcome.hpp"

namespace tunvera::app {

// A file or folder the scan left out because its name is not valid UTF-8.
struct LeftOut {
    std::string shown;     // its absolute path, the invalid bytes shown as U+FFFD
    std::string relative;  // its path below the scanned folder, as the file system spells it
    bool folder = false;
};

// Absolute paths of the files whose names, lower-cased, end with ".mp3", in the order the
// file system reports them. Outcome fails only with "Invalid directory path" (a refusal);
// a flat listing of an unreadable folder throws std::filesystem::filesystem_error.
// Files and folders whose names are not valid UTF-8 are left out; `left_out`, when given,
// receives them.
Outcome<std::vector<std::string>> scan_folder(const std::string& folder_path,
                                              bool include_subfolders,
                                              std::vector<LeftOut>* left_out = nullptr);

}  // namespace tunvera::app
