#pragma once
// Temporary files made for the user's work (clips, hidden copies). Each is recorded in this
// run's journal before it is made, so that what a killed run left behind is removed at the
// next start; those still registered when the window closes are removed at once. Safe to
// call from any thread: clips are cut and copies made off the service's loop.
#include <filesystem>
#include <string>

namespace tunvera::in_flight {

// Removes what earlier runs that are no longer alive left behind (their journals in
// `state_dir` are not locked any more), then starts this run's journal there. When the
// folder cannot be used, the reason goes to standard error and files are tracked in memory
// only. Call once, before the service runs.
void open_journal(const std::filesystem::path& state_dir);

// Records a file before it is made (the path is made absolute). Tracking a path twice
// records it once.
void track(const std::string& path);
// Records a folder of ours before it is made; removed (when empty) after the files.
void track_folder(const std::string& path);
// The file or folder is gone or has become the user's file: forget it.
void untrack(const std::string& path);
// Removes every tracked file and folder (errors ignored) and forgets them.
void remove_all();

// Random letters and digits for a temporary name that nobody can guess or has taken.
std::string random_letters(std::size_t count);

}  // namespace tunvera::in_flight
