#pragma once
// File primitives shared by everything that writes for the user: one owner of a file
// descriptor, temporary files beside their target, flushing to the disk itself, the byte
// copy and the atomic replacement of a whole file. Errors name the path and the system's
// reason and carry its errno in `code`.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/outcome.hpp"

namespace tunvera::files {

// Owns one open file descriptor and closes it on every way out.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now and gives close's error: a write may first fail there (NFS, quotas).
    std::error_code close();

  private:
    int fd_ = -1;
};

// "path: reason": the one form in which a failure that names a file is told.
std::string path_reason(std::string_view path, int err);
std::string path_reason(std::string_view path, std::error_code ec);

// "path: reason" for a failed system call, with its errno.
Outcome<void> system_failure(std::string_view path, int err);

// One of our own files (a clip, a temporary file) opened for reading as it is; empty on
// failure, errno set. A user's file goes through open_regular.
Fd open_own(const std::string& path);

// A file opened for reading only when it is a regular file, checked on the descriptor, and
// opened without waiting: a FIFO put in its place must not hold the service. Fails with
// "path: reason" or "path: not a regular file".
struct RegularFile {
    Fd fd;
    struct stat info;
};
Outcome<RegularFile> open_regular(const std::string& path);

// The entry `name` of the open folder `folder`, opened like open_regular but never through a
// link (ELOOP): a name that must be opened again is opened so. `shown` names the folder in
// errors.
Outcome<RegularFile> open_regular_in(int folder, const std::string& name, std::string_view shown);

// Whether the entry `name` of `folder` is, itself and not through a link, the file `own`
// (same device and inode).
bool entry_is(int folder, const std::string& name, const struct stat& own);

// A new file at `path`, made here and now (never one that was there, never through a link),
// open for reading and writing and closed on exec. A name that is taken fails with EEXIST in
// `code`, whatever it names, so that nothing another account put there is written.
Outcome<Fd> create_new(const std::string& path, unsigned mode = 0600);

// The one owner of a temporary file of ours: closed, deleted and forgotten (no longer in
// flight) on every way out, unless `placed()` says it became the user's file. The folder it
// was made in stays open, and every later step names the file relative to it: a folder on
// its path swapped for a link meanwhile cannot send the file elsewhere.
struct TempFile {
    std::string path;  // as shown and recorded in flight
    Fd fd;
    Fd folder;
    std::string name;  // its entry in `folder`

    TempFile() = default;
    TempFile(std::string made, Fd opened, Fd in, std::string entry)
        : path(std::move(made)),
          fd(std::move(opened)),
          folder(std::move(in)),
          name(std::move(entry)) {}
    TempFile(TempFile&& other) noexcept
        : path(std::exchange(other.path, {})),
          fd(std::move(other.fd)),
          folder(std::move(other.folder)),
          name(std::exchange(other.name, {})) {}
    TempFile& operator=(TempFile&& other) noexcept {
        if (this != &other) {
            remove();
            path = std::exchange(other.path, {});
            fd = std::move(other.fd);
            folder = std::move(other.folder);
            name = std::exchange(other.name, {});
        }
        return *this;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { remove(); }

    // Closes, deletes and forgets it now (nothing when it is placed or removed already).
    void remove();
    // It is in place under another name now: forgotten, not deleted.
    void placed();
};

// A new file in `folder` ("." when empty) named `prefix` and ten random letters, made only
// for us (mode 0600), open for reading and writing, closed on exec, and recorded as in flight
// before it exists.
Outcome<TempFile> create_temp(std::string_view folder, std::string_view prefix);

// The same in the open folder `folder` (kept open by the file, as a copy of the descriptor),
// which `shown` names.
Outcome<TempFile> create_temp_in(int folder, std::string_view shown, std::string_view prefix);

// The folder `relative` below `root`, opened for naming entries in it: `root` may be a link
// to a folder, but no part of `relative` is followed as a link, and `relative` is a list of
// names joined by "/" (empty for `root` itself) with no "..", "." or empty part, so that
// what is opened lies below `root`. Any other `relative` fails with EINVAL.
Outcome<Fd> open_folder_below(const std::string& root, std::string_view relative);

// The folder `parts` (names without "/", none "." or "..") below `root`, made where missing
// and opened part by part without following any part that is a link (ELOOP), so that what is
// opened lies below `root`, which may itself be a link. `first_made` receives the index of
// the first part this call made (parts.size() when it made none). A failure names the part
// that failed.
Outcome<Fd> make_folders_below(const std::string& root, const std::vector<std::string>& parts,
                               std::size_t* first_made = nullptr);

// Gives the entry `from` of the open folder `folder` the name `to`, unless `to` is taken:
// an existing entry is never replaced (EEXIST in `code`). `shown` names the folder in
// errors.
Outcome<void> rename_no_replace(int folder, const std::string& from, const std::string& to,
                                std::string_view shown);

// The same from one open folder into another (AT_FDCWD for a path as it is); `shown` names
// the folder `to_folder` in errors.
Outcome<void> rename_no_replace(int from_folder, const std::string& from, int to_folder,
                                const std::string& to, std::string_view shown);

// Gives the entry `from` of the open folder `folder` the name `to` in one step, in place of
// whatever `to` names. `shown` names the folder in errors.
Outcome<void> replace_in(int folder, const std::string& from, const std::string& to,
                         std::string_view shown);

// Writes the file's data and metadata to the disk itself (on macOS past the drive's cache).
std::error_code flush_to_disk(int fd);

// Flushes a folder's entries (after a rename that must outlive a power cut).
Outcome<void> flush_folder(std::string_view folder);

// Writes all of `bytes` at the descriptor's position, going on after short writes.
std::error_code write_all(int fd, std::string_view bytes);

// Appends to `out` what the descriptor holds from its position to its end, going on after
// interrupted reads. More than `limit` bytes fail with EFBIG (a link to /dev/zero never ends);
// on a failure `out` keeps what was read.
std::error_code read_all(int fd, std::string& out, std::size_t limit = SIZE_MAX);

// Reads exactly `size` bytes at `offset`; a file that ends before them is a failure (EIO).
std::error_code read_at(int fd, long long offset, void* out, std::size_t size);

// Copies `size` bytes of `from`, starting at `offset`, to `to` at its current position; in
// the kernel where source and copy line up within a page. A source that ends before `size`
// bytes (it shrank meanwhile) is a failure (EIO), never a short copy.
std::error_code copy_bytes(int from, long long offset, int to, long long size);

// Replaces `path` by a file holding `content` with permission bits `mode`: written to a
// temporary file in the same folder, flushed, then renamed over it, so that a crash leaves
// the old file or the complete new one. Nothing is left behind on failure.
Outcome<void> write_file_atomically(const std::string& path, std::string_view content,
                                    unsigned mode);

}  // namespace tunvera::files
