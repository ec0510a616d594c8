#include "tag_utils/placement.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "tag_utils/naming.hpp"

namespace tunvera::tag_utils::placement {

using files::Fd;

namespace {

std::string system_error(const std::string& path, int err) {
    return files::path_reason(path, err);
}

enum class RenameResult { done, taken, failed };

RenameResult rename_no_replace(const std::string& from, const std::string& to, int& err) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return RenameResult::done;
    }
    err = errno;
    if (err == EEXIST)
        return RenameResult::taken;
    if (err != EINVAL && err != ENOSYS)
        return RenameResult::failed;
#elif defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0)
        return RenameResult::done;
    err = errno;
    if (err == EEXIST)
        return RenameResult::taken;
    if (err != ENOTSUP && err != EINVAL)
        return RenameResult::failed;
#endif
    // The file system cannot rename without replacing: a hard link fails on a taken name.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return RenameResult::done;
    }
    err = errno;
    return err == EEXIST ? RenameResult::taken : RenameResult::failed;
}

RenameResult rename_no_replace_at(int from_dir, const std::string& from, int to_dir,
                                  const std::string& to, int& err) {
#if defined(__linux__)
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return RenameResult::done;
    err = errno;
    if (err == EEXIST)
        return RenameResult::taken;
    if (err != EINVAL && err != ENOSYS)
        return RenameResult::failed;
#elif defined(__APPLE__)
    if (::renameatx_np(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCL) == 0)
        return RenameResult::done;
    err = errno;
    if (err == EEXIST)
        return RenameResult::taken;
    if (err != ENOTSUP && err != EINVAL)
        return RenameResult::failed;
#endif
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
        ::unlinkat(from_dir, from.c_str(), 0);
        return RenameResult::done;
    }
    err = errno;
    return err == EEXIST ? RenameResult::taken : RenameResult::failed;
}

Outcome<void> swapped_meanwhile(const std::string& shown) {
    return Outcome<void>::failure(
        FailureKind::file_error,
        shown +
            ": the file to put there was swapped for another one meanwhile; nothing was placed");
}

// Renames the entry `from` of `from_dir` to `to` in `to_dir` unless `to` is taken, and only
// when what moved is `own`: another entry put under `from` meanwhile (another account's link)
// is checked for before and, since the check and the rename are two steps, put back after.
// True when placed, false when `to` is taken.
Outcome<bool> move_own(int from_dir, const std::string& from, int to_dir, const std::string& to,
                       const struct stat& own, const std::string& shown_to) {
    if (!files::entry_is(from_dir, from, own))
        return Outcome<bool>::failure_of(swapped_meanwhile(shown_to));
    int err = 0;
    switch (rename_no_replace_at(from_dir, from, to_dir, to, err)) {
        case RenameResult::taken:
            return Outcome<bool>::success(false);
        case RenameResult::failed:
            return Outcome<bool>::failure(FailureKind::file_error, system_error(shown_to, err));
        case RenameResult::done:
            break;
    }
    if (!files::entry_is(to_dir, to, own)) {
        int ignored = 0;
        // Moved back where it came from: the arguments are swapped on purpose.
        // NOLINTNEXTLINE(readability-suspicious-call-argument)
        if (rename_no_replace_at(to_dir, to, from_dir, from, ignored) != RenameResult::done)
            ::unlinkat(to_dir, to.c_str(), 0);
        return Outcome<bool>::failure_of(swapped_meanwhile(shown_to));
    }
    return Outcome<bool>::success(true);
}

// `move_own` to `first_choice`, else to the first free suffixed name in `to_dir`.
Outcome<std::string> move_own_to_free_name(int from_dir, const std::string& from,
                                           const struct stat& own, int to_dir,
                                           const std::string& first_choice,
                                           const std::string& target_dir,
                                           const std::string& new_name, std::size_t name_max) {
    std::string candidate = first_choice;
    std::string name(paths::file_name(first_choice));
    unsigned counter = 0;
    while (true) {
        auto moved = move_own(from_dir, from, to_dir, name, own, candidate);
        if (!moved.ok())
            return Outcome<std::string>::failure_of(moved);
        if (*moved.value)
            return Outcome<std::string>::success(candidate);
        // Taken since the name was chosen: the next free suffix.
        struct stat st {};
        do {
            name = suffixed_name(new_name, ++counter, name_max);
        } while (::fstatat(to_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
        candidate = paths::join(target_dir, name);
    }
}

Outcome<struct stat> status_of(const TempFile& temp) {
    struct stat own {};
    if (::fstat(temp.fd.get(), &own) != 0)
        return Outcome<struct stat>::failure(FailureKind::file_error,
                                             system_error(temp.path, errno));
    return Outcome<struct stat>::success(own);
}

constexpr long long ID3V2_HEADER = 10;
constexpr long long ID3V1_SIZE = 128;
constexpr long long APE_FOOTER = 32;

bool read_at(int fd, long long offset, unsigned char* out, long long size) {
    return !files::read_at(fd, offset, out, static_cast<std::size_t>(size));
}

// The full size of an ID3v2 tag starting at `offset`, or 0 when there is none that fits.
long long id3v2_size_at(int fd, long long offset, long long file_size) {
    unsigned char h[ID3V2_HEADER];
    if (file_size - offset < ID3V2_HEADER || !read_at(fd, offset, h, ID3V2_HEADER))
        return 0;
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] == 0xFF || h[4] == 0xFF)
        return 0;
    for (int i = 6; i < 10; ++i) {
        if (h[i] & 0x80)
            return 0;
    }
    long long body = (static_cast<long long>(h[6]) << 21) | (h[7] << 14) | (h[8] << 7) | h[9];
    long long total = ID3V2_HEADER + body + (h[3] >= 4 && (h[5] & 0x10) ? ID3V2_HEADER : 0);
    return offset + total <= file_size ? total : 0;
}

}  // namespace

void (*before_finishing)(const std::string& temp_path) = nullptr;

Outcome<TempFile> create_temp(const std::string& folder, int held) {
    if (held >= 0)
        return files::create_temp_in(held, folder, ".tunvera-");
    return files::create_temp(folder, ".tunvera-");
}

Outcome<void> set_times(const TempFile& file, const struct stat& times_of, bool touched) {
#ifdef __APPLE__
    struct timespec times[2] = {times_of.st_atimespec, times_of.st_mtimespec};
#else
    struct timespec times[2] = {times_of.st_atim, times_of.st_mtim};
#endif
    if (touched)
        times[1].tv_nsec = UTIME_NOW;
    if (::futimens(file.fd.get(), times) != 0)
        return Outcome<void>::failure(FailureKind::file_error, system_error(file.path, errno));
    return Outcome<void>::success();
}

void read_ahead(const std::string& path) {
    auto opened = files::open_regular(path);
    if (!opened.ok())
        return;
#ifdef __APPLE__
    radvisory advice{0, static_cast<int>(std::min<off_t>(opened.value->info.st_size, INT_MAX))};
    ::fcntl(opened.value->fd.get(), F_RDADVISE, &advice);
#else
    ::posix_fadvise(opened.value->fd.get(), 0, 0, POSIX_FADV_WILLNEED);
#endif
}

Outcome<TempFile> copy_to_temp(const std::string& source, const std::string& folder) {
    using Result = Outcome<TempFile>;
    auto opened = files::open_regular(source);
    if (!opened.ok())
        return Result::failure_of(opened);
    const Fd& from = opened.value->fd;
    const struct stat& st = opened.value->info;

    auto made = create_temp(folder);
    if (!made.ok())
        return Result::failure_of(made);
    TempFile& temp = *made.value;
    auto fail = [&](int err) {
        auto failed = Result::failure(FailureKind::file_error, system_error(temp.path, err));
        temp.remove();
        return failed;
    };
    // A source that shrinks meanwhile fails the copy: a short copy is never taken for whole.
    if (auto ec = files::copy_bytes(from.get(), 0, temp.fd.get(), st.st_size))
        return fail(ec.value());
    if (auto timed = set_times(temp, st, false); !timed.ok())
        return Result::failure_of(timed);  // removed with `made`
    if (auto ec = temp.fd.close())
        return fail(ec.value());
    return Result::success(std::move(temp));
}

namespace {

// Permission bits only: a set-id or sticky bit of a source never passes to a file we make.
constexpr mode_t PERMISSION_BITS = 0777;

Outcome<void> finish_open_file(int fd, const std::string& path, mode_t mode) {
    if (::fchmod(fd, mode & PERMISSION_BITS) != 0)
        return Outcome<void>::failure(FailureKind::file_error, system_error(path, errno));
    if (auto ec = files::flush_to_disk(fd))
        return Outcome<void>::failure(FailureKind::file_error, system_error(path, ec.value()));
    return Outcome<void>::success();
}

}  // namespace

Outcome<void> finish_file(const TempFile& file, mode_t mode) {
    if (before_finishing)
        before_finishing(file.path);
    return finish_open_file(file.fd.get(), file.path, mode);
}

Outcome<void> finish_file(const std::string& path, mode_t mode) {
    auto opened = files::open_regular_in(AT_FDCWD, path, "");
    if (!opened.ok())
        return Outcome<void>::failure_of(opened);
    return finish_open_file(opened.value->fd.get(), path, mode);
}

Outcome<std::string> place_without_replacing(const std::string& temp,
                                             const std::string& first_choice,
                                             const std::string& target_dir,
                                             const std::string& new_name, std::size_t name_max) {
    std::string candidate = first_choice;
    unsigned counter = 0;
    while (true) {
        int err = 0;
        switch (rename_no_replace(temp, candidate, err)) {
            case RenameResult::done:
                return Outcome<std::string>::success(candidate);
            case RenameResult::failed:
                return Outcome<std::string>::failure(FailureKind::file_error,
                                                     system_error(candidate, err));
            case RenameResult::taken:
                break;
        }
        // Taken since the name was chosen: the next free suffix.
        struct stat st {};
        do {
            candidate = paths::join(target_dir, suffixed_name(new_name, ++counter, name_max));
        } while (::lstat(candidate.c_str(), &st) == 0);
    }
}

Outcome<std::string> place_without_replacing(const TempFile& temp, int folder,
                                             const std::string& first_choice,
                                             const std::string& target_dir,
                                             const std::string& new_name, std::size_t name_max) {
    auto own = status_of(temp);
    if (!own.ok())
        return Outcome<std::string>::failure_of(own);
    return move_own_to_free_name(temp.folder.get(), temp.name, *own.value, folder, first_choice,
                                 target_dir, new_name, name_max);
}

Outcome<void> replace_atomically(const std::string& temp, const std::string& target) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return Outcome<void>::failure(FailureKind::file_error, system_error(target, errno));
    }
    return Outcome<void>::success();
}

Outcome<void> replace_atomically(const TempFile& temp, const std::string& target,
                                 const std::string& shown) {
    auto own = status_of(temp);
    if (!own.ok())
        return Outcome<void>::failure_of(own);
    const int dir = temp.folder.get();
    if (!files::entry_is(dir, temp.name, *own.value))
        return swapped_meanwhile(shown);
        // Exchanged, the target is checked to hold our file and exchanged back when it does not:
        // the check and the rename are two steps, and the file a swapped-in link would replace is
        // the user's.
#if defined(__linux__) || defined(__APPLE__)
#if defined(__linux__)
    const bool exchanged =
        ::renameat2(dir, temp.name.c_str(), dir, target.c_str(), RENAME_EXCHANGE) == 0;
#else
    const bool exchanged =
        ::renameatx_np(dir, temp.name.c_str(), dir, target.c_str(), RENAME_SWAP) == 0;
#endif
    if (exchanged) {
        if (!files::entry_is(dir, target, *own.value)) {
#if defined(__linux__)
            ::renameat2(dir, temp.name.c_str(), dir, target.c_str(), RENAME_EXCHANGE);
#else
            ::renameatx_np(dir, temp.name.c_str(), dir, target.c_str(), RENAME_SWAP);
#endif
            return swapped_meanwhile(shown);
        }
        ::unlinkat(dir, temp.name.c_str(), 0);  // the version it replaced
        return Outcome<void>::success();
    }
    const int err = errno;
    // A file system without the exchange, or a target gone meanwhile: a plain rename.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != ENOENT)
        return Outcome<void>::failure(FailureKind::file_error, system_error(shown, err));
#endif
    if (::renameat(dir, temp.name.c_str(), dir, target.c_str()) != 0)
        return Outcome<void>::failure(FailureKind::file_error, system_error(shown, errno));
    return Outcome<void>::success();
}

Outcome<std::string> move_original(const Entry& original, const struct stat& own, int to,
                                   const std::string& first_choice, const std::string& target_dir,
                                   const std::string& new_name, std::size_t name_max) {
    auto moved = move_own_to_free_name(original.folder, original.name, own, to, first_choice,
                                       target_dir, new_name, name_max);
    if (!moved.ok())
        return moved;
    // Both names on disk before the reply says the file was saved.
    (void)files::flush_to_disk(to);
    (void)files::flush_to_disk(original.folder);
    return moved;
}

bool same_file_system(const std::string& folder_a, const std::string& folder_b) {
    struct stat a {};
    struct stat b {};
    return ::stat(folder_a.empty() ? "." : folder_a.c_str(), &a) == 0 &&
           ::stat(folder_b.empty() ? "." : folder_b.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

int remove_empty_folders_below(const std::string& removed_file, const std::string& stop_folder) {
    const std::string stop = paths::absolute_form(stop_folder);
    const std::string inside = stop == "/" ? stop : stop + "/";
    const std::string folder = paths::folder_part(paths::absolute_form(removed_file));
    if (folder.size() <= inside.size() || folder.compare(0, inside.size(), inside) != 0)
        return 0;
    std::string below = folder.substr(inside.size());
    int removed = 0;
    // Each folder is removed from its parent, reached from the named folder without following
    // a link: one reached through a link lies outside the named folder, whatever its path
    // says. rmdir itself refuses a folder that holds anything, so nothing is ever lost here.
    while (!below.empty()) {
        const std::string name(paths::file_name(below));
        below = paths::folder_part(below);
        auto parent = files::open_folder_below(stop, below);
        if (!parent.ok()) {
            // One that is gone already (a run killed halfway up) is passed: its parent may be
            // empty now. A link on the way ends it.
            if (parent.code == std::errc::no_such_file_or_directory)
                continue;
            break;
        }
        if (::unlinkat(parent.value->get(), name.c_str(), AT_REMOVEDIR) == 0)
            ++removed;
        else if (errno != ENOENT)
            break;
    }
    return removed;
}

bool bits_allow_writing(const struct stat& st) {
    constexpr mode_t any_write = S_IWUSR | S_IWGRP | S_IWOTH;
    if (::geteuid() == 0)
        return (st.st_mode & any_write) != 0;
    if (st.st_uid == ::geteuid())
        return (st.st_mode & S_IWUSR) != 0;
    if (st.st_gid == ::getegid())
        return (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) != 0;
}

ByteRange audio_range_of(int fd, long long size) {
    ByteRange range{0, size};
    // Tags stacked at the start (some writers leave more than one).
    while (long long tag = id3v2_size_at(fd, range.begin, range.end))
        range.begin += tag;

    unsigned char tail[ID3V1_SIZE];
    if (range.end - range.begin >= ID3V1_SIZE &&
        read_at(fd, range.end - ID3V1_SIZE, tail, ID3V1_SIZE) && std::memcmp(tail, "TAG", 3) == 0) {
        range.end -= ID3V1_SIZE;
    }
    unsigned char ape[APE_FOOTER];
    if (range.end - range.begin >= APE_FOOTER &&
        read_at(fd, range.end - APE_FOOTER, ape, APE_FOOTER) &&
        std::memcmp(ape, "APETAGEX", 8) == 0) {
        long long ape_size =
            ape[12] | (ape[13] << 8) | (ape[14] << 16) | (static_cast<long long>(ape[15]) << 24);
        if (ape[23] & 0x80)
            ape_size += APE_FOOTER;  // a header before the items as well
        if (ape_size >= APE_FOOTER && ape_size <= range.end - range.begin)
            range.end -= ape_size;
    }
    return range;
}

Outcome<ByteRange> audio_range(const std::string& path) {
    auto opened = files::open_regular(path);
    if (!opened.ok())
        return Outcome<ByteRange>::failure_of(opened);
    return Outcome<ByteRange>::success(
        audio_range_of(opened.value->fd.get(), opened.value->info.st_size));
}

Outcome<bool> same_audio(const std::string& source, const std::string& tagged) {
    auto tagged_file = files::open_regular(tagged);
    if (!tagged_file.ok())
        return Outcome<bool>::failure_of(tagged_file);
    return same_audio(source, tagged_file.value->fd.get(), tagged);
}

Outcome<bool> same_audio(const std::string& source, int tagged, const std::string& shown) {
    auto source_file = files::open_regular(source);
    if (!source_file.ok())
        return Outcome<bool>::failure_of(source_file);
    const Fd& fa = source_file.value->fd;
    struct stat tagged_status {};
    if (::fstat(tagged, &tagged_status) != 0)
        return Outcome<bool>::failure(FailureKind::file_error, system_error(shown, errno));
    const ByteRange a = audio_range_of(fa.get(), source_file.value->info.st_size);
    const ByteRange b = audio_range_of(tagged, tagged_status.st_size);
    long long length = a.end - a.begin;
    if (length != b.end - b.begin)
        return Outcome<bool>::success(false);

    if (length == 0)
        return Outcome<bool>::success(true);

    // The copy is this save's own temporary file, so it is read in place through a mapping
    // (no second trip through a buffer); the source is read, since a mapping of a file that
    // someone else shortens meanwhile faults instead of failing.
    const long long page = ::sysconf(_SC_PAGESIZE);
    const long long map_from = b.begin / page * page;
    const auto map_length = static_cast<size_t>(b.begin + length - map_from);
    void* mapped =
        ::mmap(nullptr, map_length, PROT_READ, MAP_SHARED | MAP_POPULATE, tagged, map_from);
    if (mapped == MAP_FAILED)
        return Outcome<bool>::failure(FailureKind::file_error, system_error(shown, errno));
    struct Unmap {
        void* at;
        size_t length;
        ~Unmap() { ::munmap(at, length); }
    } unmap{mapped, map_length};
    const unsigned char* y = static_cast<const unsigned char*>(mapped) + (b.begin - map_from);

    // One pass: it ends well before the flush it runs beside (two halves on two threads
    // took as long).
    const long long a_begin = a.begin;
    // Small enough to stay in the cache between the read and the comparison.
    constexpr long long CHUNK = 256 << 10;
    auto x = std::make_unique_for_overwrite<unsigned char[]>(
        static_cast<size_t>(std::min(CHUNK, length)));
    for (long long done = 0; done < length;) {
        long long n = std::min(CHUNK, length - done);
        if (auto ec = files::read_at(fa.get(), a_begin + done, x.get(), static_cast<size_t>(n)))
            return Outcome<bool>::failure(FailureKind::file_error,
                                          system_error(source, ec.value()));
        if (std::memcmp(x.get(), y + done, static_cast<size_t>(n)) != 0)
            return Outcome<bool>::success(false);
        done += n;
    }
    return Outcome<bool>::success(true);
}

}  // namespace tunvera::tag_utils::placement
