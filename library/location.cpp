#include "library/location.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tunvera::library {

namespace {

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"))
        return home;
    if (const passwd* account = getpwuid(getuid()); account && account->pw_dir)
        return account->pw_dir;
    return "/";
}

}  // namespace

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
