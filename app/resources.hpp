#pragma once
#include <filesystem>

namespace tunvera::app {

// The front-end folder: ../share/tunvera/static beside an installed executable,
// Contents/Resources/static in a macOS bundle, else the source tree's static/.
std::filesystem::path find_static_dir();

}  // namespace tunvera::app
