#pragma once
// Putting files in place without ever tearing or overwriting one: temporary files beside
// the target, flushed to disk, then renamed; and the check that a tag write left the audio
// alone. Errors are texts naming the path and the system's reason.
#include <sys/stat.h>

#include <string>

#include "core/files.hpp"
#include "core/outcome.hpp"

namespace tunvera::tag_utils::placement {

// A new hidden temporary file in `folder`, made only for us (mode 0600), open for writing,
// and recorded as in flight (the caller untracks it once it is placed or removed).
// Hidden and without the .mp3 ending, so that a folder scan never lists it.
// With `held`, an open descriptor of that folder, it is made relative to it.
using files::TempFile;
Outcome<TempFile> create_temp(const std::string& folder, int held = -1);

// Gives the file the access time `atime` and, when `touched` is false, the modification time
// `mtime` as well (otherwise the present time).
Outcome<void> set_times(const TempFile& file, const struct stat& times_of, bool touched);

// Starts reading the whole of `path` into memory without waiting for it, so that a copy made
// after a wait on the network finds the bytes there. Does nothing when it cannot.
void read_ahead(const std::string& path);

// Copies the bytes of `source` (links followed) into a new hidden temporary file in
// `folder`, made only for us (mode 0600), and gives it the source's access and modification
// times. Returns it closed. Nothing is left behind on failure.
Outcome<TempFile> copy_to_temp(const std::string& source, const std::string& folder);

// Sets the permission bits of `mode` (never set-id or sticky bits), then flushes the file's
// data and metadata to disk. All on the descriptor it holds: its name may name another file
// by now (someone who can write the folder may have swapped it for a link).
Outcome<void> finish_file(const TempFile& file, mode_t mode);
// The same for a file of ours named `path`, opened without following a link.
Outcome<void> finish_file(const std::string& path, mode_t mode);

// Test seam: when set, called with the path of a save's temporary file just before it is
// finished, so that a test can do there what another account could.
extern void (*before_finishing)(const std::string& temp_path);

// Renames `temp` to `first_choice`, or when anything is already there (or appears there
// meanwhile) to the next free `target_dir`/`new_name` with "_1", "_2"... Never replaces an
// existing entry. Returns the path used. With `name_max`, suffixed names are cut to fit.
Outcome<std::string> place_without_replacing(const std::string& temp,
                                             const std::string& first_choice,
                                             const std::string& target_dir,
                                             const std::string& new_name, std::size_t name_max = 0);

// The same for our temporary file, renamed from its folder into the open folder `folder`
// (which `target_dir` names): only the file it holds open is ever placed. An entry put in
// its place meanwhile (another account's link) is neither placed nor followed.
Outcome<std::string> place_without_replacing(const TempFile& temp, int folder,
                                             const std::string& first_choice,
                                             const std::string& target_dir,
                                             const std::string& new_name, std::size_t name_max = 0);

// Renames `temp` over `target` in one step.
Outcome<void> replace_atomically(const std::string& temp, const std::string& target);

// Puts our temporary file over the entry `target` of its own folder in one step, only when it
// is still the file the temporary name holds (see place_without_replacing); `shown` names the
// target in errors.
Outcome<void> replace_atomically(const TempFile& temp, const std::string& target,
                                 const std::string& shown);

// Moves an original (the entry `original.name` of the open folder `original.folder`, already
// replaced there by the tagged version `own`) to `first_choice` in the open folder `to`, or
// the next free name, never over an existing entry and only when it is still `own`, and puts
// both folders' names on disk. Returns the path used.
struct Entry {
    int folder = -1;
    std::string name;
    std::string shown;  // its path, for errors
};
Outcome<std::string> move_original(const Entry& original, const struct stat& own, int to,
                                   const std::string& first_choice, const std::string& target_dir,
                                   const std::string& new_name, std::size_t name_max);

// Whether the two folders lie on one file system, so that a rename takes a file from one to
// the other.
bool same_file_system(const std::string& folder_a, const std::string& folder_b);

// After `removed_file` was removed: removes its folder if that is now empty (no entries at
// all, hidden ones included), then that folder's parent, and so on (passing one that is gone
// already), stopping at the first folder that still holds something and never touching
// `stop_folder` or anything above it. Does nothing when `removed_file` does not lie below
// `stop_folder`. Returns how many folders were removed.
int remove_empty_folders_below(const std::string& removed_file, const std::string& stop_folder);

// Whether the permission bits of a file with status `st` let this process write it. The
// super-user needs at least one write bit: a file marked read-only stays read-only.
bool bits_allow_writing(const struct stat& st);

// The audio of an MP3 file: the bytes after the ID3v2 tags at its start, up to an ID3v1
// and an APEv2 tag at its end. A tag header that claims more bytes than the file holds is
// not taken as a tag.
struct ByteRange {
    long long begin = 0;
    long long end = 0;
};
Outcome<ByteRange> audio_range(const std::string& path);
// The same for the open file `fd` of `size` bytes.
ByteRange audio_range_of(int fd, long long size);

// Whether `tagged` carries exactly the audio of `source`, byte for byte.
Outcome<bool> same_audio(const std::string& source, const std::string& tagged);
// The same for the open file `tagged`, which `shown` names.
Outcome<bool> same_audio(const std::string& source, int tagged, const std::string& shown);

}  // namespace tunvera::tag_utils::placement
