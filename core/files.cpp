#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/in_flight.hpp"
#include "core/paths.hpp"

namespace tunvera::files {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return last_error();
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code read_all(int fd, std::string& out, std::size_t limit) {
    const std::size_t start = out.size();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return last_error();
        if (n == 0)
            return {};
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() - start > limit)
            return std::make_error_code(std::errc::file_too_large);
    }
}

std::error_code read_at(int fd, long long offset, void* out, std::size_t size) {
    auto* to = static_cast<char*>(out);
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::pread(fd, to + done, size - done, offset + static_cast<long long>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return last_error();
        if (n == 0)
            return std::make_error_code(std::errc::io_error);  // the file ends before
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void Fd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::error_code Fd::close() {
    if (fd_ < 0)
        return {};
    return ::close(release()) == 0 ? std::error_code() : last_error();
}

std::string path_reason(std::string_view path, std::error_code ec) {
    std::string text(path);
    text.append(": ").append(ec.message());
    return text;
}

std::string path_reason(std::string_view path, int err) {
    return path_reason(path, std::error_code(err, std::generic_category()));
}

Outcome<void> system_failure(std::string_view path, int err) {
    std::error_code code(err, std::generic_category());
    return Outcome<void>::failure(FailureKind::file_error, path_reason(path, code), code);
}

Fd open_own(const std::string& path) {
    return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

namespace {

// What was opened at `path` as a regular file, or why it is none.
Outcome<RegularFile> regular_file(Fd fd, const std::string& path) {
    using Result = Outcome<RegularFile>;
    RegularFile file{std::move(fd), {}};
    if (!file.fd)
        return Result::failure_of(system_failure(path, errno));
    if (::fstat(file.fd.get(), &file.info) != 0)
        return Result::failure_of(system_failure(path, errno));
    if (!S_ISREG(file.info.st_mode))
        return Result::failure(FailureKind::file_error, path + ": not a regular file");
    return Result::success(std::move(file));
}

}  // namespace

Outcome<RegularFile> open_regular(const std::string& path) {
    return regular_file(Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), path);
}

Outcome<RegularFile> open_regular_in(int folder, const std::string& name, std::string_view shown) {
    const std::string path = paths::join(std::string(shown), name);  // before errno is wanted
    Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return regular_file(std::move(fd), path);
}

bool entry_is(int folder, const std::string& name, const struct stat& own) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == own.st_dev && st.st_ino == own.st_ino;
}

Outcome<Fd> create_new(const std::string& path, unsigned mode) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode & 07777)));
    if (!fd)
        return Outcome<Fd>::failure_of(system_failure(path, errno));
    return Outcome<Fd>::success(std::move(fd));
}

Outcome<TempFile> create_temp(std::string_view folder, std::string_view prefix) {
    const std::string dir(folder.empty() ? "." : folder);
    Fd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened)
        return Outcome<TempFile>::failure_of(system_failure(dir, errno));
    return create_temp_in(opened.get(), folder, prefix);
}

Outcome<TempFile> create_temp_in(int folder, std::string_view shown, std::string_view prefix) {
    const std::string dir(shown.empty() ? "." : shown);
    Fd held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!held)
        return Outcome<TempFile>::failure_of(system_failure(dir, errno));
    for (;;) {
        // Recorded before it exists, so that a kill at any moment leaves nothing unrecorded.
        std::string name = std::string(prefix) + in_flight::random_letters(10);
        std::string path = paths::join(dir, name);
        in_flight::track(path);
        Fd fd(::openat(held.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(0600)));
        if (fd)
            return Outcome<TempFile>::success(
                TempFile(std::move(path), std::move(fd), std::move(held), std::move(name)));
        const int err = errno;
        in_flight::untrack(path);
        if (err != EEXIST)
            return Outcome<TempFile>::failure_of(system_failure(dir, err));
    }
}

void TempFile::remove() {
    fd.reset();
    if (path.empty())
        return;
    if (folder)
        ::unlinkat(folder.get(), name.c_str(), 0);
    else
        ::unlink(path.c_str());
    placed();
}

void TempFile::placed() {
    fd.reset();
    folder.reset();
    name.clear();
    if (path.empty())
        return;
    in_flight::untrack(path);
    path.clear();
}

std::error_code flush_to_disk(int fd) {
#ifdef __APPLE__
    // fsync on macOS leaves the data in the drive's cache.
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return {};
#endif
    return ::fsync(fd) == 0 ? std::error_code() : last_error();
}

Outcome<void> flush_folder(std::string_view folder) {
    std::string dir(folder.empty() ? "." : folder);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return system_failure(dir, errno);
    if (auto ec = flush_to_disk(fd.get()))
        return system_failure(dir, ec.value());
    return Outcome<void>::success();
}

Outcome<Fd> open_folder_below(const std::string& root, std::string_view relative) {
    Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return Outcome<Fd>::failure_of(system_failure(root, errno));
    std::string shown = root;
    while (!relative.empty()) {
        const auto cut = relative.find('/');
        const std::string part(relative.substr(0, cut));
        relative = cut == std::string_view::npos ? std::string_view() : relative.substr(cut + 1);
        if (part.empty() || part == "." || part == ".." ||
            (cut != std::string_view::npos && relative.empty()))
            return Outcome<Fd>::failure_of(system_failure(shown, EINVAL));
        shown = paths::join(shown, part);
        Fd next(
            ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return Outcome<Fd>::failure_of(system_failure(shown, errno));
        folder = std::move(next);
    }
    return Outcome<Fd>::success(std::move(folder));
}

Outcome<Fd> make_folders_below(const std::string& root, const std::vector<std::string>& parts,
                               std::size_t* first_made) {
    const std::string top = root.empty() ? "." : root;
    Fd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return Outcome<Fd>::failure_of(system_failure(root, errno));
    if (first_made)
        *first_made = parts.size();
    std::string shown = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        shown = paths::join(shown, part);
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
            return Outcome<Fd>::failure_of(system_failure(shown, EINVAL));
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd next(::openat(folder.get(), part.c_str(), flags));
        if (!next && errno == ENOENT) {
            // Made here, or meanwhile by someone else: either way opened (and checked) below.
            if (::mkdirat(folder.get(), part.c_str(), 0777) == 0) {
                if (first_made && *first_made == parts.size())
                    *first_made = i;
            } else if (errno != EEXIST) {
                return Outcome<Fd>::failure_of(system_failure(shown, errno));
            }
            next = Fd(::openat(folder.get(), part.c_str(), flags));
        }
        if (!next) {
            int err = errno;
            // Linux tells a link refused here as "not a directory": said as the link it is.
            struct stat st {};
            if (err == ENOTDIR &&
                ::fstatat(folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                err = ELOOP;
            return Outcome<Fd>::failure_of(system_failure(shown, err));
        }
        folder = std::move(next);
    }
    return Outcome<Fd>::success(std::move(folder));
}

Outcome<void> rename_no_replace(int folder, const std::string& from, const std::string& to,
                                std::string_view shown) {
    return rename_no_replace(folder, from, folder, to, shown);
}

Outcome<void> rename_no_replace(int from_folder, const std::string& from, int to_folder,
                                const std::string& to, std::string_view shown) {
#ifdef __APPLE__
    if (::renameatx_np(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_EXCL) == 0)
        return Outcome<void>::success();
    const int err = errno;
    if (err != ENOTSUP)
        return system_failure(paths::join(shown, to), err);
#else
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return Outcome<void>::success();
    const int err = errno;
    if (err != EINVAL && err != ENOSYS)
        return system_failure(paths::join(shown, to), err);
#endif
    // A file system without the exclusive rename: a hard link is never made over a name.
    if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0)
        return system_failure(paths::join(shown, to), errno);
    if (::unlinkat(from_folder, from.c_str(), 0) != 0)
        return system_failure(from, errno);
    return Outcome<void>::success();
}

Outcome<void> replace_in(int folder, const std::string& from, const std::string& to,
                         std::string_view shown) {
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0)
        return system_failure(paths::join(shown, to), errno);
    return Outcome<void>::success();
}

namespace {

constexpr long long COPY_STEP = 1 << 20;

// Where the next byte written to `fd` goes; -1 for a pipe or socket.
long long write_position(int fd) {
    return ::lseek(fd, 0, SEEK_CUR);
}

// The next step of a copy whose next byte lands at `at`: up to the copy's next step boundary,
// so that every later step fills a whole aligned stretch of it. Written so, 10 MB copied and
// flushed in about 5 + 17 ms on ext4, against 8-12 + 20-28 ms written off those boundaries.
long long next_step(long long at, long long size) {
    const long long room = at >= 0 ? COPY_STEP - at % COPY_STEP : COPY_STEP;
    return std::min(size, room);
}

// Whether byte `offset` of the source and byte `at` of the copy sit at the same place within
// a page: only then does the kernel's copy move whole pages (or share the blocks).
bool pages_line_up(long long offset, long long at) {
    static const long long page = ::sysconf(_SC_PAGESIZE);
    return at >= 0 && page > 0 && (offset - at) % page == 0;
}

}  // namespace

std::error_code copy_bytes(int from, long long offset, int to, long long size) {
    long long at = write_position(to);
#ifdef __linux__
    // In the kernel: no trip through user memory, and a reflink where the file system can.
    // Where the pages do not line up it copies page by page, slower than the loop below.
    if (pages_line_up(offset, at)) {
        loff_t in = offset;
        while (size > 0) {
            ssize_t n = ::copy_file_range(from, &in, to, nullptr,
                                          static_cast<size_t>(next_step(at, size)), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                return std::make_error_code(std::errc::io_error);  // the source shrank
            if (n < 0)
                break;  // not supported here (or failing): the plain loop decides
            at += n;
            size -= n;
        }
        if (size == 0)
            return {};
        offset = in;
    }
#endif
    auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(COPY_STEP));
    while (size > 0) {
        const auto want = static_cast<size_t>(next_step(at, size));
        ssize_t n = ::pread(from, buffer.get(), want, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return last_error();
        if (n == 0)
            return std::make_error_code(std::errc::io_error);  // the source shrank
        if (auto ec = write_all(to, {buffer.get(), static_cast<std::size_t>(n)}))
            return ec;
        if (at >= 0)
            at += n;
        offset += n;
        size -= n;
    }
    return {};
}

Outcome<void> write_file_atomically(const std::string& path, std::string_view content,
                                    unsigned mode) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + std::string.
    std::string prefix(1, '.');
    prefix.append(paths::file_name(path)).append(1, '.');
    auto temp = create_temp(paths::folder_part(path), prefix);
    if (!temp.ok())
        return Outcome<void>::failure_of(temp);
    TempFile& file = *temp.value;
    auto fail = [&](std::error_code ec) {
        file.remove();
        return system_failure(path, ec.value());
    };
    if (auto ec = write_all(file.fd.get(), content))
        return fail(ec);
    if (::fchmod(file.fd.get(), static_cast<mode_t>(mode & 07777)) != 0)
        return fail(last_error());
    if (auto ec = flush_to_disk(file.fd.get()))
        return fail(ec);
    if (auto ec = file.fd.close())
        return fail(ec);
    if (::rename(file.path.c_str(), path.c_str()) != 0)
        return fail(last_error());
    file.placed();
    // The new content is in place; the folder's flush only hardens the rename against a
    // power cut, so its failure is not the write's.
    [[maybe_unused]] auto hardened = flush_folder(paths::folder_part(path));
    return Outcome<void>::success();
}

}  // namespace tunvera::files
