#pragma once
// Temporary files that are being written for the user. When the window closes, those still
// registered are removed so that no half-made clip or copy is left behind. Used only on
// the service's loop thread.
#include <string>

namespace tunvera::in_flight {

void track(const std::string& path);
void untrack(const std::string& path);
// Removes every tracked file (errors ignored) and forgets them.
void remove_all();

}  // namespace tunvera::in_flight
