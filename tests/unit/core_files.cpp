// The file primitives: opening only regular files, the byte copy (in the kernel and through
// memory), a source that ends sooner than its size said, the reading loops, the temporary
// file's owner, and the atomic whole-file write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/files.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
namespace files = tunvera::files;
using tunvera::testing::TempDir;

namespace {

// Reads by path through the standard library, so results are checked without the code under test.
// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Bytes that show a copy taken from the wrong place. i * 7 alone repeats every 256 bytes; i / 251
// breaks that: byte 0 is 0, but byte 256 is 1792 + 1, which is 1 in a char. A shift by a page of
// 4096 bytes changes each byte by 16 or 17.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

TEST(OpenRegular, GivesARegularFileAndRefusesTheRestWithoutWaiting) {
    TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened again.
    std::ofstream(dir.path / "song.mp3", std::ios::binary) << "12345";
    auto opened = files::open_regular((dir.path / "song.mp3").string());
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_TRUE(opened.value->fd);
    EXPECT_EQ(opened.value->info.st_size, 5);

    // A FIFO with no writer would block a plain open for ever.
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path / "folder");
    struct Refused {
        const char* name;
        const char* ending;
    } refused[] = {{"fifo", ": not a regular file"},
                   {"folder", ": not a regular file"},
                   {"missing", ": No such file or directory"}};
    for (const auto& r : refused) {
        const std::string path = (dir.path / r.name).string();
        auto result = files::open_regular(path);
        ASSERT_FALSE(result.ok()) << r.name;
        // The whole text is compared: the path as the caller gave it, then the reason. For a
        // missing file the reason is the system's own error text.
        EXPECT_EQ(result.error, path + r.ending);
    }
}

// Where the copy goes: a regular file or a pipe. Into a file the kernel copies where source
// and copy line up within a page, the read/write loop elsewhere and always into a pipe.
enum class Sink { file, pipe };

// One copy of `asked` bytes from `offset`, and whether it has to succeed. A failing case asks for
// more than is there: 100001 bytes of a 100000-byte file, or 3 MiB from offset 45 of a 3 MiB file,
// which is 45 too many.
struct CopyCase {
    const char* name;
    Sink sink;
    std::size_t file_size;
    long long offset;
    long long asked;  // more than the file holds from `offset`: the source "shrank"
    bool ok;
    // Together with `offset` this decides whether pages line up. With 4096-byte pages, offset 321
    // and a head of 4417 = 4096 + 321 sit at the same place within a page; offset 45 and a head of
    // 1142 do not.
    std::size_t before = 0;  // bytes already in the copy: its steps start off a boundary
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class CopyBytes : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyBytes, CopiesExactlyOrFails) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string bytes = pattern(c.file_size);
    std::ofstream(dir.path / "source", std::ios::binary) << bytes;
    files::Fd from(::open((dir.path / "source").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(from);

    std::string copied;
    std::error_code ec;
    if (c.sink == Sink::file) {
        files::Fd to(::open((dir.path / "copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(to);
        // The head moves the descriptor's position, and the copy has to go on from there rather
        // than from the start of the file. write_all returns an error code, so false means
        // success.
        ASSERT_FALSE(files::write_all(to.get(), std::string(c.before, 'h')));
        ec = files::copy_bytes(from.get(), c.offset, to.get(), c.asked);
        // Closed before reading back, and checked, because a write error may only be reported on
        // close.
        ASSERT_FALSE(to.close());
        copied = read_all(dir.path / "copy");
    } else {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        files::Fd read_end(ends[0]);
        files::Fd write_end(ends[1]);
        // Nothing reads from the pipe while this runs, so all the bytes must fit in its buffer; a
        // larger case would block here for ever.
        ec = files::copy_bytes(from.get(), c.offset, write_end.get(), c.asked);
        // The loop below ends when read returns 0, which happens only once no write end is open.
        // Left open, it would hang the test.
        write_end.reset();
        char buffer[4096];
        for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
            copied.append(buffer, static_cast<std::size_t>(n));
    }

    if (c.ok) {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(copied,
                  std::string(c.before, 'h') + bytes.substr(static_cast<std::size_t>(c.offset),
                                                            static_cast<std::size_t>(c.asked)));
    } else {
        // Only the error is checked. Bytes copied before the source ran out may already be in the
        // sink, so a caller must not count on an untouched target after a failure.
        EXPECT_EQ(ec, std::errc::io_error) << ec.message();
    }
}

// Pipes hold 64 KiB, so the pipe cases stay below that. The large cases take several steps,
// the first of them short, both where the pages line up and where they do not.
const CopyCase copy_cases[] = {
    {"file_whole", Sink::file, 3u << 20, 0, 3 << 20, true},
    {"file_from_an_offset", Sink::file, 100000, 4321, 50000, true},
    {"file_nothing", Sink::file, 10, 0, 0, true},
    {"file_source_shrank", Sink::file, 100000, 0, 100001, false},
    {"file_offset_past_the_end", Sink::file, 1000, 2000, 1, false},
    {"file_lined_up_after_a_head", Sink::file, 3u << 20, 321, (3 << 20) - 321, true, 4417},
    {"file_not_lined_up_after_a_head", Sink::file, (3u << 20) + 99, 45, (3 << 20) + 54, true, 1142},
    {"file_lined_up_source_shrank", Sink::file, 3u << 20, 0, (3 << 20) + 1, false},
    {"file_not_lined_up_source_shrank", Sink::file, 3u << 20, 45, 3 << 20, false, 1142},
    {"pipe_whole", Sink::pipe, 40000, 0, 40000, true},
    {"pipe_from_an_offset", Sink::pipe, 40000, 999, 30000, true},
    {"pipe_source_shrank", Sink::pipe, 40000, 0, 40001, false},
};

// The names become part of the test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CopyBytes, ::testing::ValuesIn(copy_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadAll, ReadsToTheEndAndStopsPastTheLimit) {
    TempDir dir;
    const std::string bytes = pattern(200000);  // several reads of the loop
    std::ofstream(dir.path / "file", std::ios::binary) << bytes;
    struct Case {
        // The limit is inclusive: exactly 200000 bytes pass a limit of 200000, and one less is
        // refused.
        std::size_t limit;
        bool ok;
    } cases[] = {{SIZE_MAX, true}, {200000, true}, {199999, false}, {0, false}};
    for (const auto& c : cases) {
        // Opened anew for each limit, so no case depends on where the one before left the
        // descriptor.
        files::Fd fd = files::open_own((dir.path / "file").string());
        ASSERT_TRUE(fd);
        // Text already in the string must survive: read_all appends and does not replace.
        std::string out = "kept:";
        const auto ec = files::read_all(fd.get(), out, c.limit);
        if (c.ok) {
            EXPECT_FALSE(ec) << c.limit;
            EXPECT_EQ(out, "kept:" + bytes);
        } else {
            EXPECT_EQ(ec, std::errc::file_too_large) << c.limit;
            // 5 is the length of "kept:". More than `limit` bytes have been appended by the time
            // the error comes back, so after a failure the string is neither unchanged nor cut to
            // the limit.
            EXPECT_GT(out.size() - 5, c.limit);
        }
    }
}

TEST(ReadAt, ReadsExactlyOrFailsWhereTheFileEnds) {
    TempDir dir;
    const std::string bytes = pattern(5000);
    std::ofstream(dir.path / "file", std::ios::binary) << bytes;
    files::Fd fd = files::open_own((dir.path / "file").string());
    ASSERT_TRUE(fd);
    std::string out(1000, '\0');
    // 4000 + 1000 ends exactly at byte 5000, the end of the file. Starting one byte later leaves
    // 999 bytes, which is an error and not a short read.
    EXPECT_FALSE(files::read_at(fd.get(), 4000, out.data(), 1000));
    EXPECT_EQ(out, bytes.substr(4000));
    EXPECT_EQ(files::read_at(fd.get(), 4001, out.data(), 1000), std::errc::io_error);
    EXPECT_EQ(files::read_at(fd.get(), 6000, out.data(), 1), std::errc::io_error);
    // Asking for no bytes succeeds even past the end.
    EXPECT_FALSE(files::read_at(fd.get(), 6000, out.data(), 0));
}

// Counts names starting with a dot too, which matters because the temporary files here begin with
// ".t-". Does not look into subfolders.
std::size_t entries_in(const fs::path& dir) {
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++entries;
    return entries;
}

TEST(TempFile, IsRemovedOnEveryWayOutUnlessPlaced) {
    TempDir dir;
    const std::string folder = dir.path.string();
    {
        auto made = files::create_temp(folder, ".t-");
        ASSERT_TRUE(made.ok()) << made.error;
        EXPECT_TRUE(fs::exists(made.value->path));
        // rfind from position 0 finds a match only at the start, so this is a prefix test.
        EXPECT_EQ(made.value->path.rfind(folder + "/.t-", 0), 0u) << made.value->path;
    }
    EXPECT_EQ(entries_in(dir.path), 0u) << "dropped: removed";

    {
        auto first = files::create_temp(folder, ".t-");
        auto second = files::create_temp(folder, ".t-");
        ASSERT_TRUE(first.ok() && second.ok());
        // Ownership moves with the object. The source's path becomes empty, so its destructor has
        // no file to remove and the file is not removed twice.
        files::TempFile owner = std::move(*first.value);
        EXPECT_TRUE(first.value->path.empty()) << "moved from: owns nothing";
        owner = std::move(*second.value);  // the first is removed on being replaced
        EXPECT_EQ(entries_in(dir.path), 1u);
        owner.remove();
        EXPECT_EQ(entries_in(dir.path), 0u);
        owner.remove();  // twice: nothing more
    }

    std::string kept;
    {
        auto made = files::create_temp(folder, ".t-");
        ASSERT_TRUE(made.ok());
        // Copied while the object still exists, since the path is needed after the block ends.
        kept = made.value->path;
        ASSERT_FALSE(files::write_all(made.value->fd.get(), "bytes"));
        // Gives up ownership: from here the destructor leaves the file where it is.
        made.value->placed();
    }
    EXPECT_EQ(read_all(kept), "bytes") << "placed: kept";
}

TEST(WriteFileAtomically, ReplacesTheWholeFileAndLeavesNothingElse) {
    TempDir dir;
    const fs::path target = dir.path / "settings.json";
    // Longer than the new content on purpose: writing over it without cutting it short would leave
    // the old tail behind.
    std::ofstream(target) << "old content that is longer than the new one";

    auto written = files::write_file_atomically(target.string(), "new", 0644);
    ASSERT_TRUE(written.ok()) << written.error;
    EXPECT_EQ(read_all(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so nothing beyond 0644 may be set.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path))
        ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file left";
}

TEST(WriteFileAtomically, AFailureNamesThePathAndKeepsTheOldFile) {
    TempDir dir;
    // A folder in the file's place: the rename cannot replace it.
    const fs::path target = dir.path / "taken";
    fs::create_directories(target / "inside");
    auto written = files::write_file_atomically(target.string(), "new", 0644);
    ASSERT_FALSE(written.ok());
    // The error names the target the caller asked for, not the temporary file.
    EXPECT_EQ(written.error.rfind(target.string() + ": ", 0), 0u) << written.error;
    EXPECT_TRUE(written.code);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path))
        ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file left";

    // Here the folder itself is missing, so there is no place for a temporary file either; the
    // system's code has to reach the caller.
    auto missing = files::write_file_atomically((dir.path / "no" / "file").string(), "x", 0644);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.code, std::errc::no_such_file_or_directory) << missing.error;
}

}  // namespace
