/*
 * Composes the settings and state folder paths from the environment and the home folder, without
 * creating either folder.
 */
#include "config_store/settings_dir.hpp"

#include <cstdlib>

#include "core/paths.hpp"

namespace tunvera::config {

using paths::home_folder;

std::filesystem::path platform_settings_dir() {
#ifdef __APPLE__
    return home_folder() / "Library" / "Application Support" / "Tunvera";
#else
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "Tunvera";
    return home_folder() / ".config" / "Tunvera";
#endif
}

std::filesystem::path platform_state_dir() {
#ifdef __APPLE__
    // Settings and state share one folder here, so their file names must differ.
    return platform_settings_dir();
#else
    // An unset, empty or relative value falls through to the home folder; an empty one fails
    // because its first character is the terminator.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "Tunvera";
    return home_folder() / ".local" / "state" / "Tunvera";
#endif
}

}  // namespace tunvera::config
