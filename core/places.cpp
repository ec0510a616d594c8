/*
 * Works out the per-user folders from the environment and the home folder, with one set of
 * functions for macOS and another for other systems, while runtime_dir serves both. Nothing is
 * created or remembered here: each call reads the environment again.
 */
#include "core/places.hpp"

#include <cstdlib>
#include <system_error>

#include "core/paths.hpp"

namespace tunvera::places {

namespace fs = std::filesystem;

#ifdef __APPLE__

fs::path settings_dir() {
    return paths::home_folder() / "Library" / "Application Support" / "Tunvera";
}

fs::path data_dir() {
    return settings_dir();
}

fs::path cache_dir() {
    return paths::home_folder() / "Library" / "Caches" / "Tunvera";
}

fs::path state_dir() {
    return settings_dir();
}

#else

namespace {

// $`variable`/Tunvera when it names an absolute path, else $HOME/`under_home`/Tunvera.
fs::path xdg_folder(const char* variable, const fs::path& under_home) {
    // An empty value fails this test too, as its first character is the terminating null.
    if (const char* value = std::getenv(variable); value && value[0] == '/')
        return fs::path(value) / "Tunvera";
    return paths::home_folder() / under_home / "Tunvera";
}

}  // namespace

fs::path settings_dir() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

fs::path data_dir() {
    return xdg_folder("XDG_DATA_HOME", fs::path(".local") / "share");
}

fs::path cache_dir() {
    return xdg_folder("XDG_CACHE_HOME", ".cache");
}

fs::path state_dir() {
    return xdg_folder("XDG_STATE_HOME", fs::path(".local") / "state");
}

#endif

fs::path runtime_dir() {
    // Returned without a "Tunvera" part, unlike the other folders.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return runtime;
    std::error_code ec;
    // The error-code form does not throw; a TMPDIR naming no existing folder sets `ec`, which
    // leads to /tmp.
    fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

}  // namespace tunvera::places
