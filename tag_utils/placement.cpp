#include "tag_utils/placement.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <algorithm>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/in_flight.hpp"
#include "core/paths.hpp"
#include "tag_utils/naming.hpp"

namespace tunvera::tags::placement {

namespace {

std::string system_error(const std::string& path, int err) {
    return path + ": " + std::strerror(err);
}

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool flush_to_disk(int fd) {
#ifdef __APPLE__
    // fsync on macOS leaves the data in the drive's cache.
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    return ::fsync(fd) == 0;
}

bool copy_bytes(int from, int to, long long size) {
    long long left = size;
#ifdef __linux__
    // In the kernel: no trip through user memory, and a reflink where the file system can.
    while (left > 0) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return true;  // the file ended sooner than its size said
        if (n < 0)
            break;
        left -= n;
    }
    if (left == 0)
        return true;
    if (left != size)
        return false;  // failed midway: not a matter of support
#endif
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return false;
            done += w;
        }
    }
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

constexpr long long ID3V2_HEADER = 10;
constexpr long long ID3V1_SIZE = 128;
constexpr long long APE_FOOTER = 32;

bool read_at(int fd, long long offset, unsigned char* out, long long size) {
    long long done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out + done, static_cast<size_t>(size - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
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

Outcome<int> open_regular(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Outcome<int>::failure(system_error(path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        const bool regular = S_ISREG(st.st_mode);
        ::close(fd);
        return Outcome<int>::failure(regular ? system_error(path, err)
                                             : path + ": not a regular file");
    }
    return Outcome<int>::success(fd);
}

Outcome<TempFile> create_temp(const std::string& folder) {
    const std::string dir = folder.empty() ? "." : folder;
    for (;;) {
        // Recorded before it exists, so that a kill at any moment leaves nothing unrecorded.
        std::string path = paths::join(dir, ".tunvera-" + in_flight::random_letters(10));
        in_flight::track(path);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return Outcome<TempFile>::success(TempFile{path, fd});
        int err = errno;
        in_flight::untrack(path);
        if (err != EEXIST)
            return Outcome<TempFile>::failure(system_error(dir, err));
    }
}

Outcome<bool> set_times(const TempFile& file, const struct stat& times_of, bool touched) {
#ifdef __APPLE__
    struct timespec times[2] = {times_of.st_atimespec, times_of.st_mtimespec};
#else
    struct timespec times[2] = {times_of.st_atim, times_of.st_mtim};
#endif
    if (touched)
        times[1].tv_nsec = UTIME_NOW;
    if (::futimens(file.fd, times) != 0)
        return Outcome<bool>::failure(system_error(file.path, errno));
    return Outcome<bool>::success(true);
}

void start_writeback(int fd) {
#ifdef __linux__
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

Outcome<std::string> copy_to_temp(const std::string& source, const std::string& folder) {
    using Result = Outcome<std::string>;
    auto opened = open_regular(source);
    if (!opened.ok())
        return Result::failure(opened.error);
    Fd from(*opened.value);
    struct stat st {};
    if (::fstat(from.fd, &st) != 0)
        return Result::failure(system_error(source, errno));

    auto made = create_temp(folder);
    if (!made.ok())
        return Result::failure(made.error);
    Fd to(made.value->fd);
    std::string temp = made.value->path;
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        in_flight::untrack(temp);
        return Result::failure(system_error(temp, err));
    };
    if (!copy_bytes(from.fd, to.fd, st.st_size))
        return fail(errno);
    if (auto timed = set_times(*made.value, st, false); !timed.ok()) {
        ::unlink(temp.c_str());
        in_flight::untrack(temp);
        return Result::failure(timed.error);
    }
    int closing = to.fd;
    to.fd = -1;
    if (::close(closing) != 0)
        return fail(errno);
    return Result::success(temp);
}

Outcome<bool> finish_file(const std::string& path, mode_t mode) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0 || ::fchmod(fd.fd, mode & 07777) != 0 || !flush_to_disk(fd.fd)) {
        return Outcome<bool>::failure(system_error(path, errno));
    }
    return Outcome<bool>::success(true);
}

Outcome<std::string> place_without_replacing(const std::string& temp,
                                             const std::string& first_choice,
                                             const std::string& target_dir,
                                             const std::string& new_name) {
    std::string candidate = first_choice;
    unsigned counter = 0;
    while (true) {
        int err = 0;
        switch (rename_no_replace(temp, candidate, err)) {
            case RenameResult::done:
                return Outcome<std::string>::success(candidate);
            case RenameResult::failed:
                return Outcome<std::string>::failure(system_error(candidate, err));
            case RenameResult::taken:
                break;
        }
        // Taken since the name was chosen: the next free suffix.
        struct stat st {};
        do {
            candidate = paths::join(target_dir, suffixed_name(new_name, ++counter));
        } while (::lstat(candidate.c_str(), &st) == 0);
    }
}

Outcome<bool> replace_atomically(const std::string& temp, const std::string& target) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return Outcome<bool>::failure(system_error(target, errno));
    }
    return Outcome<bool>::success(true);
}

Outcome<bool> flush_folder(const std::string& folder) {
    std::string dir = folder.empty() ? "." : folder;
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0 || !flush_to_disk(fd.fd))
        return Outcome<bool>::failure(system_error(dir, errno));
    return Outcome<bool>::success(true);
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

Outcome<ByteRange> audio_range(const std::string& path) {
    auto opened = open_regular(path);
    if (!opened.ok())
        return Outcome<ByteRange>::failure(opened.error);
    Fd fd(*opened.value);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) {
        return Outcome<ByteRange>::failure(system_error(path, errno));
    }
    ByteRange range{0, st.st_size};
    // Tags stacked at the start (some writers leave more than one).
    while (long long size = id3v2_size_at(fd.fd, range.begin, range.end))
        range.begin += size;

    unsigned char tail[ID3V1_SIZE];
    if (range.end - range.begin >= ID3V1_SIZE &&
        read_at(fd.fd, range.end - ID3V1_SIZE, tail, ID3V1_SIZE) &&
        std::memcmp(tail, "TAG", 3) == 0) {
        range.end -= ID3V1_SIZE;
    }
    unsigned char ape[APE_FOOTER];
    if (range.end - range.begin >= APE_FOOTER &&
        read_at(fd.fd, range.end - APE_FOOTER, ape, APE_FOOTER) &&
        std::memcmp(ape, "APETAGEX", 8) == 0) {
        long long size =
            ape[12] | (ape[13] << 8) | (ape[14] << 16) | (static_cast<long long>(ape[15]) << 24);
        if (ape[23] & 0x80)
            size += APE_FOOTER;  // a header before the items as well
        if (size >= APE_FOOTER && size <= range.end - range.begin)
            range.end -= size;
    }
    return Outcome<ByteRange>::success(range);
}

Outcome<bool> same_audio(const std::string& source, const std::string& tagged) {
    auto a = audio_range(source);
    if (!a.ok())
        return Outcome<bool>::failure(a.error);
    auto b = audio_range(tagged);
    if (!b.ok())
        return Outcome<bool>::failure(b.error);
    long long length = a.value->end - a.value->begin;
    if (length != b.value->end - b.value->begin)
        return Outcome<bool>::success(false);

    auto source_fd = open_regular(source);
    if (!source_fd.ok())
        return Outcome<bool>::failure(source_fd.error);
    Fd fa(*source_fd.value);
    auto tagged_fd = open_regular(tagged);
    if (!tagged_fd.ok())
        return Outcome<bool>::failure(tagged_fd.error);
    Fd fb(*tagged_fd.value);
    constexpr long long CHUNK = 1 << 20;
    std::vector<unsigned char> x(CHUNK), y(CHUNK);
    for (long long done = 0; done < length;) {
        long long n = std::min(CHUNK, length - done);
        if (!read_at(fa.fd, a.value->begin + done, x.data(), n)) {
            return Outcome<bool>::failure(system_error(source, errno ? errno : EIO));
        }
        if (!read_at(fb.fd, b.value->begin + done, y.data(), n)) {
            return Outcome<bool>::failure(system_error(tagged, errno ? errno : EIO));
        }
        if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) {
            return Outcome<bool>::success(false);
        }
        done += n;
    }
    return Outcome<bool>::success(true);
}

}  // namespace tunvera::tags::placement
