#pragma once
// The platform's folder-choice dialog (zenity on Linux, osascript on macOS). It holds the
// calling thread, and so the service's loop, while open.
#include <optional>
#include <string>

namespace tunvera::app {

// The chosen folder, or nothing when the user cancelled or the dialog failed. Throws
// std::runtime_error when the dialog's program cannot be started or prints text that is
// not UTF-8: the route then answers 500.
std::optional<std::string> select_folder();

}  // namespace tunvera::app
