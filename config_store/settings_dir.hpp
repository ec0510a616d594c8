#pragma once
#include <filesystem>

namespace tunvera::config {

// The folder for the settings file on this platform: $XDG_CONFIG_HOME/Tunvera, else
// $HOME/.config/Tunvera on Linux; $HOME/Library/Application Support/Tunvera on macOS.
// HOME falls back to the account's home folder when unset.
std::filesystem::path platform_settings_dir();

// The folder for the run's own state (the journal of temporary files): $XDG_STATE_HOME/Tunvera,
// else $HOME/.local/state/Tunvera on Linux; the settings folder on macOS.
std::filesystem::path platform_state_dir();

}  // namespace tunvera::config
