#include "library/location.hpp"

#include <cstdlib>

#include "core/paths.hpp"

namespace tunvera::library {

using paths::home_folder;

std::filesystem::path default_database_path() {
#ifdef __APPLE__
    return home_folder() / "Library" / "Application Support" / "Tunvera" / "library.sqlite3";
#else
    // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "Tunvera" / "library.sqlite3";
    return home_folder() / ".local" / "share" / "Tunvera" / "library.sqlite3";
#endif
}

}  // namespace tunvera::library
