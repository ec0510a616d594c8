#pragma once
// The user's folders of this application, worked out in one place. On Linux they follow the
// XDG rules (a relative XDG_* value is invalid by those rules and is ignored); on macOS the
// settings, data and state share Application Support. HOME falls back to the account's home
// folder when unset.
#include <filesystem>

namespace tunvera::places {

// The settings file's folder: $XDG_CONFIG_HOME/Tunvera, else $HOME/.config/Tunvera;
// $HOME/Library/Application Support/Tunvera on macOS.
std::filesystem::path settings_dir();

// The library memory's folder: $XDG_DATA_HOME/Tunvera, else $HOME/.local/share/Tunvera; the
// settings folder on macOS.
std::filesystem::path data_dir();

// The window's cache: $XDG_CACHE_HOME/Tunvera, else $HOME/.cache/Tunvera;
// $HOME/Library/Caches/Tunvera on macOS.
std::filesystem::path cache_dir();

// The run's own state (the journal of temporary files): $XDG_STATE_HOME/Tunvera, else
// $HOME/.local/state/Tunvera; the settings folder on macOS.
std::filesystem::path state_dir();

// Where a private folder for this run's clips goes: $XDG_RUNTIME_DIR, else the system's
// temporary folder ($TMPDIR), else /tmp.
std::filesystem::path runtime_dir();

}  // namespace tunvera::places
