#pragma once
#include <filesystem>

namespace tunvera::library {

// Where the library database lives: $XDG_DATA_HOME/Tunvera/library.sqlite3, else
// $HOME/.local/share/Tunvera/library.sqlite3 on Linux; beside the settings on macOS.
std::filesystem::path default_database_path();

}  // namespace tunvera::library
