// Hostile and malformed input through the real service: each request gets a 4xx or a clear
// outcome, the service keeps answering, and no file in the music folder changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "fake_recognition.hpp"
#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// A file that can't be opened gives an empty string rather than an error, so a missing file shows
// up as a mismatch against the bytes a caller recorded earlier.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry below `root` with its bytes and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keyed by path in an ordered map, so two snapshots compare equal whatever order the directory
    // walk took. The root itself is not among the entries. Regular files are read whole, so don't
    // point this at a folder holding a FIFO: opening one would block.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string state = e.is_directory() ? "dir" : read_bytes(e.path());
        // The modification time catches a file that was rewritten with the same bytes, which the
        // contents alone would not show. For a directory it also changes when an entry in it is
        // added or removed.
        state += "@" + std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
        out[e.path().string()] = std::move(state);
    }
    return out;
}

std::string body_of(const json::object& o) {
    return json::serialize(o);
}

// One service, music folder and fake recognition server are shared by the tests of this suite,
// because starting them is done once in SetUpTestSuite. A test that alters the settings or the
// song therefore breaks the checks of the tests that run after it.
class BadInput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        music_ = new TempDir();
        make_mp3(music_->path / "song.mp3", 30);
        // The bytes FF and FE can't occur in valid UTF-8, so this name can exist on disk but can't
        // be written in a JSON reply as it stands. The scan case relies on this second file being
        // present.
        std::ofstream(music_->path / std::string("bad\xff\xfe.mp3")) << "not utf-8 named";
        fake_ = new FakeRecognition();
        ServerOptions options;
        // Recognition is pointed at the fake before the service starts, so identify requests in
        // this suite have a local server to go to.
        options.recognition_url = fake_->base_url();
        // The harness returns an owning pointer. release() hands that ownership to the raw static,
        // and TearDownTestSuite deletes it.
        server_ = start_server(options).release();
        ASSERT_EQ(get(server_->port, "/api/config").status, 200u);  // settings file made
        // This is the baseline for expect_healthy. It must be read after the GET above, since that
        // request is what brings the file into being; read earlier, it would be empty.
        settings_ = read_bytes(settings_file());
    }
    static void TearDownTestSuite() {
        // The service goes first because it holds the fake's URL and works on the folder; both
        // must outlive it.
        delete server_;
        delete fake_;
        delete music_;
    }
    // Searches the server's home by file name, so the suite does not depend on the folder layout
    // below it. With no match it returns an empty path, which read_bytes turns into an empty
    // string.
    static fs::path settings_file() {
        for (const auto& e : fs::recursive_directory_iterator(server_->home))
            if (e.path().filename() == "config.json")
                return e.path();
        return {};
    }
    static std::string song() { return (music_->path / "song.mp3").string(); }
    static std::string folder() { return music_->path.string(); }

    // The service still answers a normal request and kept its settings file.
    static void expect_healthy(const std::string& context) {
        // Both checks are EXPECT, so a failure is recorded with the case's name and the remaining
        // cases still run. The settings are compared byte for byte with the suite's baseline, so
        // even a rewrite in another format counts as a change.
        Reply r = get(server_->port, "/api/config");
        EXPECT_EQ(r.status, 200u) << context;
        EXPECT_EQ(read_bytes(settings_file()), settings_) << context;
    }

    static TempDir* music_;
    static FakeRecognition* fake_;
    static Server* server_;
    static std::string settings_;
};
TempDir* BadInput::music_ = nullptr;
FakeRecognition* BadInput::fake_ = nullptr;
Server* BadInput::server_ = nullptr;
std::string BadInput::settings_;

// The outcome a case must have: an exact status, and for 200 an outcome record or a listing.
enum class Expect { refused_422, refused_400, too_large_413, failed_outcome, listing };

// The body is kept as raw text and not as a JSON value, because many cases are not valid JSON or
// not valid UTF-8 and could not be held in one.
struct Case {
    std::string name;
    std::string target;
    std::string body;
    Expect expect;
};

// Song and folder are parameters because the temporary folder's path is known only once the suite
// has been set up.
std::vector<Case> cases(const std::string& song, const std::string& folder) {
    // One path component of 10,000 characters is beyond the usual Linux limits of 255 bytes for a
    // name and 4,096 for a path, so the file system itself can't hold it.
    const std::string long_path = folder + "/" + std::string(10000, 'a');
    const std::string long_name(10000, 'x');
    // The brackets balance, so this is 200,000 characters of well-formed JSON and not a truncated
    // body.
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    // Here the outer value is an object with a usable folder_path, so the 5,000 levels inside the
    // extra member are what is left to refuse. The plain nested body above is also wrong for not
    // being an object.
    const std::string nested_member =
        R"({"folder_path": "/", "x": )" + std::string(5000, '[') + std::string(5000, ']') + "}";
    std::vector<Case> table = {
        // Not JSON at all, or JSON that is not an object.
        {"empty body", "/api/scan", "", Expect::refused_422},
        {"plain text", "/api/identify", "identify this", Expect::refused_422},
        {"truncated object", "/api/save", R"({"file_path": ")", Expect::refused_422},
        {"trailing garbage", "/api/scan", R"({"folder_path": "/"} x)", Expect::refused_422},
        {"bare NUL byte", "/api/save-settings", std::string(1, '\0'), Expect::refused_422},
        {"array body", "/api/identify", "[" + json::serialize(json::value(song)) + "]",
         Expect::refused_422},
        // Not UTF-8, in a field and in a member the record ignores.
        {"invalid UTF-8 in a path", "/api/scan", "{\"folder_path\": \"/tmp/\xff\xfe\"}",
         Expect::refused_422},
        {"overlong UTF-8 elsewhere", "/api/identify",
         "{\"file_path\": \"/x\", \"note\": \"\xc0\xaf\"}", Expect::refused_422},
        {"lone surrogate escape", "/api/scan", R"({"folder_path": "/tmp/\ud800"})",
         Expect::refused_422},
        // Deep nesting, as the whole body and inside an ignored member.
        {"deeply nested body", "/api/scan", nested, Expect::refused_422},
        {"deeply nested member", "/api/scan", nested_member, Expect::refused_422},
        // Numbers that do not fit.
        {"huge integer", "/api/identify",
         R"({"file_path": ")" + song + R"(", "start_sec": 123456789012345678901234567890})",
         Expect::refused_422},
        {"huge exponent", "/api/identify",
         R"({"file_path": ")" + song + R"(", "duration_sec": 1e400})", Expect::refused_422},
        {"huge settings number", "/api/save-settings",
         R"({"workflow_mode": "", "rename_format": "", "save_dest_type": "", "snippet_start": 1e999, "snippet_duration": 1})",
         Expect::refused_422},
        {"largest start and length", "/api/identify",
         body_of({{"file_path", song}, {"start_sec", INT64_MAX}, {"duration_sec", INT64_MAX}}),
         Expect::failed_outcome},
        {"smallest start and length", "/api/identify",
         body_of({{"file_path", song}, {"start_sec", INT64_MIN}, {"duration_sec", INT64_MIN}}),
         Expect::failed_outcome},
        // NUL inside strings.
        {"NUL in a folder path", "/api/scan", body_of({{"folder_path", folder + '\0' + "/x"}}),
         Expect::refused_422},
        {"NUL in a file path", "/api/identify", body_of({{"file_path", song + '\0' + ".txt"}}),
         Expect::refused_422},
        {"NUL in a target folder", "/api/save",
         body_of({{"file_path", song},
                  {"title", "t"},
                  {"artist", "a"},
                  {"album", "b"},
                  {"coverart_url", ""},
                  {"format_str", ""},
                  {"output_dir", folder + '\0' + "elsewhere"}}),
         Expect::refused_422},
        {"NUL in a title", "/api/save",
         body_of({{"file_path", song},
                  {"title", std::string("t\0t", 3)},
                  {"artist", "a"},
                  {"album", "b"},
                  {"coverart_url", ""},
                  {"format_str", "{title}"},
                  {"output_dir", nullptr}}),
         Expect::refused_422},
        {"NUL in a template", "/api/save-settings",
         body_of({{"workflow_mode", "manual"},
                  {"rename_format", std::string("{title}\0", 8)},
                  {"save_dest_type", "inplace"},
                  {"snippet_start", 1},
                  {"snippet_duration", 1}}),
         Expect::refused_422},
        // Paths of 10,000 characters.
        {"long folder path", "/api/scan", body_of({{"folder_path", long_path}}),
         Expect::refused_400},
        {"long file path", "/api/identify", body_of({{"file_path", long_path + ".mp3"}}),
         Expect::refused_400},
        {"long save source", "/api/save",
         body_of({{"file_path", long_path + ".mp3"},
                  {"title", "t"},
                  {"artist", "a"},
                  {"album", "b"},
                  {"coverart_url", ""},
                  {"format_str", ""}}),
         Expect::refused_400},
        {"long target folder", "/api/save",
         body_of({{"file_path", song},
                  {"title", "t"},
                  {"artist", "a"},
                  {"album", "b"},
                  {"coverart_url", ""},
                  {"format_str", ""},
                  {"output_dir", long_path}}),
         Expect::failed_outcome},
        {"long new name", "/api/save",
         body_of({{"file_path", song},
                  {"title", long_name},
                  {"artist", "a"},
                  {"album", "b"},
                  {"coverart_url", ""},
                  {"format_str", "{title}"}}),
         Expect::failed_outcome},
        // A name on disk that is not UTF-8: the scan answers and leaves it out; the raw
        // bytes cannot be sent back as a path either.
        {"scan beside a non-UTF-8 name", "/api/scan", body_of({{"folder_path", folder}}),
         Expect::listing},
        {"non-UTF-8 name sent back", "/api/identify",
         R"({"file_path": ")" + folder + "/bad\xff\xfe.mp3\"}", Expect::refused_422},
        // Over the body limit.
        {"two-megabyte body", "/api/scan",
         R"({"folder_path": "/", "x": ")" + std::string(2u << 20, 'a') + "\"}",
         Expect::too_large_413},
    };
    return table;
}

TEST_F(BadInput, EachGetsARefusalOrAClearOutcomeAndNothingChanges) {
    // Taken once and compared once after the whole table, so a difference says that some case
    // changed the folder but not which one. The settings, in contrast, are checked after each
    // case.
    auto before = snapshot(music_->path);
    for (const auto& c : cases(song(), folder())) {
        SCOPED_TRACE(c.name);
        Reply r = request(server_->port, "POST", c.target, c.body,
                          {{"Content-Type", "application/json"}});
        switch (c.expect) {
            case Expect::refused_422:
            case Expect::refused_400:
            case Expect::too_large_413: {
                // The enclosing labels admit three values, so the last branch can only mean
                // too_large_413. A new refusal kind needs both a label above and a branch here.
                unsigned want = c.expect == Expect::refused_422   ? 422
                                : c.expect == Expect::refused_400 ? 400
                                                                  : 413;
                EXPECT_EQ(r.status, want) << r.body.substr(0, 300);
                // The body is parsed only when the status is the wanted one. Otherwise the report
                // would be about parsing some unrelated body instead of the wrong status.
                if (r.status == want) {
                    EXPECT_TRUE(r.json().as_object().contains("detail"));
                }
                break;
            }
            case Expect::failed_outcome: {
                // ASSERT and not EXPECT, because the lines below parse the body as an outcome
                // record. It ends the test here, so the later cases do not run.
                ASSERT_EQ(r.status, 200u) << r.body.substr(0, 300);
                json::value reply = r.json();
                EXPECT_FALSE(reply.at("success").as_bool());
                EXPECT_FALSE(reply.at("message").as_string().empty());
                break;
            }
            case Expect::listing: {
                ASSERT_EQ(r.status, 200u) << r.body.substr(0, 300);
                json::value reply = r.json();
                const json::array& files = reply.at("files").as_array();
                // The folder holds two files, and the one with the unreadable name must be left
                // out of the count. The ASSERT also guards the access to files[0] below.
                ASSERT_EQ(files.size(), 1u);
                EXPECT_EQ(files[0].as_string(), song());
                // Leaving a file out must not be silent: the service names the folder on its error
                // output. The expected text holds the folder and not the raw file name.
                EXPECT_NE(server_->read_stderr().find(
                              "Skipping a file whose name is not valid UTF-8 in " + folder()),
                          std::string::npos);
                break;
            }
        }
        // Run after each case, so the first one that stops the service or touches its settings is
        // named in the failure.
        expect_healthy(c.name);
    }
    EXPECT_EQ(snapshot(music_->path), before);
}

// ---- Files whose tags are made to cost the reader ----

std::string synchsafe(std::uint32_t n) {
    // Splits n into four groups of seven bits, highest first, leaving the top bit of each byte
    // clear as ID3v2 sizes require. For 300 the groups are 0, 0, 2 and 44, since 2 * 128 + 44 =
    // 300. Four groups hold 28 bits, so the largest value is 268,435,455 and bits above that are
    // dropped.
    return {static_cast<char>(n >> 21 & 0x7f), static_cast<char>(n >> 14 & 0x7f),
            static_cast<char>(n >> 7 & 0x7f), static_cast<char>(n & 0x7f)};
}

std::string frame24(const std::string& id, const std::string& body, char flags = 0) {
    // The header is ten bytes: a four-character id, four size bytes and two flag bytes, of which
    // the caller sets the second. The size counts the body without the header, which is why code
    // that nests frames has to add 10.
    return id + synchsafe(static_cast<std::uint32_t>(body.size())) + '\0' + flags + body;
}

std::string tag24(const std::string& frames) {
    // The explicit length of 6 keeps the two zero bytes, the revision and the flags, which a plain
    // literal would lose. With the four size bytes the header is ten bytes long, and the size does
    // not count it.
    return std::string("ID3\x04\0\0", 6) + synchsafe(static_cast<std::uint32_t>(frames.size())) +
           frames;
}

// Chapter frames each holding the next, `depth` deep, a title at the bottom.
std::string nested_chapters(int depth) {
    // The leading 3 is the text encoding byte for UTF-8. With its five letters and the ten-byte
    // header this frame is 16 bytes long.
    const std::string inner = frame24("TIT2", std::string("\x03inner", 6));
    // The fixed part of a chapter: the element id "c" with its terminator, then four 32-bit values
    // for times and offsets, all zero. That makes 18 bytes ahead of the nested frame.
    const std::string fields = std::string("c\0", 2) + std::string(16, '\0');
    // The headers are worked out from the innermost level outwards, because a size covers
    // everything below it, but written from the outermost inwards. Wrapping a finished frame again
    // at each level would copy all the deeper bytes each time.
    std::vector<std::string> heads(static_cast<std::size_t>(depth));
    auto below = static_cast<std::uint32_t>(inner.size());
    for (int level = depth - 1; level >= 0; --level) {
        // With the 16-byte title at the bottom, the innermost chapter has size 18 + 16 = 34 and
        // takes 44 bytes with its header. The next one out has size 62 and takes 72, so each level
        // adds 28 bytes.
        const std::uint32_t size = static_cast<std::uint32_t>(fields.size()) + below;
        heads[static_cast<std::size_t>(level)] = "CHAP" + synchsafe(size) + std::string(2, '\0');
        below = size + 10;
    }
    std::string out;
    // After the loop this is the length of the whole result: for 20,000 levels, 20,000 * 28 + 16 =
    // 560,016 bytes.
    out.reserve(below);
    for (const auto& head : heads)
        out += head + fields;
    return out + inner;
}

// A title flagged compressed (ID3v2.4) that inflates to `bytes` of text.
std::string compressed_title(std::size_t bytes) {
    // Deflates the text piece by piece, so the test never holds the inflated form in memory.
    // Repeated letters shrink about a thousandfold, which turns 512 MB into a file of roughly half
    // a megabyte.
    z_stream z{};
    deflateInit(&z, 9);
    // One 1 MiB block of the letter 'a', fed again and again as input.
    std::string zeros(1 << 20, 'a');
    std::string out;
    char buffer[1 << 16];
    for (std::size_t fed = 0; fed < bytes;) {
        // The last piece may be shorter than the block, so the total fed is exactly `bytes`.
        const std::size_t n = std::min(zeros.size(), bytes - fed);
        fed += n;
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(n);
        // Z_FINISH goes with the last piece only; it makes zlib write out what it still holds and
        // end the stream.
        const int flush = fed == bytes ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means zlib may have more to give for the same input, so it is
        // called again with the buffer emptied. Space left over means this piece is used up and
        // next_in may move on.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    const auto length = static_cast<std::uint32_t>(bytes + 1);
    return frame24("TIT2", synchsafe(length) + out, 0x09);  // compressed, data length given
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes at `path`: `head`, then zeros (a hole), then `tail`.
void write_sparse(const fs::path& path, const std::string& head, long long size,
                  const std::string& tail) {
    // O_TRUNC drops an earlier file's contents, so the gap between head and tail is certain to
    // read as zeros. The ASSERT checks below return from this helper and not from the test that
    // called it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // Grows the file to where the tail starts; writing the tail there then brings it to exactly
    // `size`. With an empty tail this call alone sets the full length. `size` must be at least the
    // head and tail together, or they would overlap.
    ASSERT_EQ(::ftruncate(fd, size - static_cast<long long>(tail.size())), 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<long long>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

// Hostile files among those whose tags are read and saved: the service keeps answering
// (GET /api/config meanwhile), every request ends with a reply, and nothing crashes.
TEST(HostileTags, ReadAndSavedWhileOtherRequestsAreAnswered) {
    // This test has its own folders and service, since its saves are allowed to change files and
    // the BadInput checks would not permit that.
    TempDir music;
    TempDir out;
    make_mp3(music.path / "plain.mp3", 10);
    // The bytes of an ordinary MP3 are appended after the crafted tags, so those files still have
    // audio following the tag.
    const std::string audio = read_bytes(music.path / "plain.mp3");
    auto server = start_server();
    struct Case {
        // Two checks at the end of the loop select their row by this text. Renaming a row without
        // changing them turns the check off without a failure.
        const char* name;
        std::string file;
        bool saved;  // also sent to POST /api/save
    };
    std::vector<Case> table = {
        {"chapters nested 20,000 deep", "nested.mp3", true},
        {"a title that inflates to 512 MB", "inflating.mp3", true},
        {"64 MB of zeros", "zeros.mp3", true},
        {"4 MB of one frame header", "headers.mp3", true},
        {"a 250 MB picture", "picture.mp3", true},
        {"a FIFO", "fifo.mp3", false},
    };
    write_bytes(music.path / "nested.mp3", tag24(nested_chapters(20000)) + audio);
    write_bytes(music.path / "inflating.mp3", tag24(compressed_title(512u << 20)) + audio);
    write_sparse(music.path / "zeros.mp3", "", 64LL << 20, "");
    // Four bytes repeated 1,048,576 times, 4 MiB in all, with no frame data between one header and
    // the next.
    std::string headers;
    for (int i = 0; i < (1 << 20); ++i)
        headers += "\xff\xfb\x90\x64";
    write_bytes(music.path / "headers.mp3", headers);
    // 262,144,000 bytes, which stays below the 268,435,455 a synchsafe size can express even after
    // the ten-byte frame header is added for the tag's size.
    const long long picture = 250LL << 20;
    // The 14 bytes before the image data: text encoding, MIME type with its terminator, picture
    // type and an empty description. The frame size counts them, so the image itself is 14 bytes
    // short of `picture`.
    const std::string apic_head = std::string("\0image/jpeg\0\x03\0", 14);
    const std::string picture_head =
        std::string("ID3\x04\0\0", 6) + synchsafe(static_cast<std::uint32_t>(picture + 10)) +
        "APIC" + synchsafe(static_cast<std::uint32_t>(picture)) + std::string(2, '\0') + apic_head;
    // The 20 is the tag header and the frame header, ten bytes each, so the audio begins right
    // where the declared tag ends. The image is a hole, and on file systems with sparse files it
    // takes hardly any disk space.
    write_sparse(music.path / "picture.mp3", picture_head,
                 20 + picture + static_cast<long long>(audio.size()), audio);
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here. A service
    // that opened it in the ordinary way would hang, so the reply has to come from looking at the
    // file type.
    ASSERT_EQ(::mkfifo((music.path / "fifo.mp3").c_str(), 0644), 0);

    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::string path = (music.path / c.file).string();
        // Targets and bodies are matched by index. Reading comes before saving, so the tags are
        // read from the file as it was crafted.
        std::vector<std::string> targets = {"/api/read-tags"};
        std::vector<std::string> bodies = {body_of({{"files", json::array{path}}})};
        if (c.saved) {
            targets.emplace_back("/api/save");
            bodies.push_back(body_of({{"file_path", path},
                                      {"title", "T"},
                                      {"artist", "A"},
                                      {"album", "B"},
                                      {"coverart_url", ""},
                                      {"format_str", "{title}"},
                                      {"output_dir", out.path.string()}}));
        }
        for (std::size_t call = 0; call < targets.size(); ++call) {
            const std::string& target = targets[call];
            SCOPED_TRACE(target);
            // The flag only ends the polling loop. The reply is read after join(), which
            // guarantees that the other thread's write to it is complete and visible.
            std::atomic<bool> done{false};
            Reply reply;
            const auto began = std::chrono::steady_clock::now();
            // The thread holds references to locals of this iteration, so it must be joined before
            // they go out of scope.
            std::thread hostile([&] {
                reply = request(server->port, "POST", target, bodies[call],
                                {{"Content-Type", "application/json"}});
                done = true;
            });
            std::chrono::milliseconds slowest{0};
            int asked = 0;
            // The checks in this loop must stay EXPECT. A failed ASSERT would return while the
            // thread is still joinable, and destroying such a thread ends the whole process. If
            // the request finishes before the first pass, the count and the slowest time stay at
            // zero.
            while (!done) {
                const auto sent = std::chrono::steady_clock::now();
                EXPECT_EQ(get(server->port, "/api/config").status, 200u);
                slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - sent));
                ++asked;
            }
            hostile.join();
            // Measured after the join, so it can include the tail of the last GET as well as the
            // request itself.
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - began);
            std::cout << c.name << " " << target << ": " << took.count() << " ms; GET /api/config "
                      << asked << " times meanwhile, slowest " << slowest.count() << " ms"
                      << std::endl;
            ASSERT_EQ(reply.status, 200u) << reply.body.substr(0, 300);
            // Two separate limits: a costly file may take up to 30 seconds itself, but it must not
            // hold up an unrelated request for as long as one second.
            EXPECT_LT(slowest, std::chrono::milliseconds(1000));  // generous: loaded machines
            EXPECT_LT(took, std::chrono::seconds(30));
            // Wrapping the literal in std::string compares the text; comparing two char pointers
            // would compare addresses.
            if (c.name == std::string("a 250 MB picture") && target == "/api/save") {
                // Writing would drop every frame the file had: it is left as it is.
                const json::value answer = reply.json();
                EXPECT_EQ(answer.at("success"), false);
                EXPECT_EQ(answer.at("reason").as_string(), "tag_error");
            }
            if (c.name == std::string("a FIFO")) {
                const json::value answer = reply.json();
                const auto& entry = answer.at("files").as_array().at(0).as_object();
                // One unreadable file does not fail the request: the status is 200, and the entry
                // carries the path that was sent along with its own error.
                EXPECT_EQ(entry.at("path").as_string(), path);
                EXPECT_EQ(entry.at("error").as_string(), "Not a regular file");
            }
        }
    }
    EXPECT_EQ(get(server->port, "/api/config").status, 200u);
}

// Requests whose framing or addressing RFC 9112 refuses: answered once with the status
// below, and what follows on the connection is never read as a request of its own.
TEST_F(BadInput, RequestsWithAmbiguousFramingOrAddressing) {
    const std::string port = std::to_string(server_->port);
    // The service's own authority. It includes the port, so it can be known only after the service
    // has started.
    const std::string ours = "127.0.0.1:" + port;
    const std::string host = "Host: " + ours + "\r\n";
    const std::string scan = body_of({{"folder_path", folder()}});
    const std::string json = "Content-Type: application/json\r\n";
    // Sent after a body whose end is unclear: must never be answered as a request.
    const std::string smuggled = "GET /api/config HTTP/1.1\r\n" + host + "\r\n";
    // The GET follows the blank line directly, with no chunk in between. A service that took the
    // body as empty would go on to answer it, giving a second reply. The coding is pasted in as it
    // is, so the "chunked twice" row can bring a second header line with it.
    auto chunked = [&](const std::string& coding) {
        return "POST /api/scan HTTP/1.1\r\n" + host + json + "Transfer-Encoding: " + coding +
               "\r\n\r\n" + smuggled;
    };
    struct Case {
        std::string name;
        std::string bytes;
        unsigned status;
        // Each row expects a close. The requests meant to be served ask for it with "Connection:
        // close", while the refused ones do not, so there the service must close of its own
        // accord.
        bool closes;
    } cases[] = {
        {"two Host headers, ours first",
         "GET /api/config HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400, true},
        {"no Host header", "GET /api/config HTTP/1.1\r\n\r\n", 400, true},
        {"two Origin headers, ours first",
         "GET /api/config HTTP/1.1\r\n" + host + "Origin: http://" + ours +
             "\r\nOrigin: http://evil.example\r\n\r\n",
         400, true},
        {"chunked, then identity", chunked("chunked, identity"), 400, true},
        {"gzip, then chunked", chunked("gzip, chunked"), 400, true},
        {"identity alone", chunked("identity"), 400, true},
        {"chunked twice", chunked("chunked\r\nTransfer-Encoding: chunked"), 400, true},
        {"chunked on a static path",
         "POST /index.html HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, x\r\n\r\n" +
             smuggled,
         400, true},
        {"absolute-form target with our authority",
         "GET http://" + ours + "/api/config HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         200, true},
        {"absolute-form target naming localhost",
         "GET http://localhost:" + port + "/ HTTP/1.1\r\nHost: localhost:" + port +
             "\r\nConnection: close\r\n\r\n",
         200, true},
        {"absolute-form target with another authority",
         "GET http://evil.example/api/config HTTP/1.1\r\n" + host + "\r\n", 403, true},
        // Controls: the same framing done right is served.
        {"plain chunked body",
         "POST /api/scan HTTP/1.1\r\n" + host + json +
             "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
             [&] {
                 // A chunk starts with its length in hexadecimal, so a body of 40 bytes is
                 // announced as "28". The chunk of length 0 after it ends the body.
                 char size[16];
                 std::snprintf(size, sizeof size, "%zx", scan.size());
                 return std::string(size) + "\r\n" + scan + "\r\n0\r\n\r\n";
             }(),
         200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawExchange got = exchange_raw(server_->port, c.bytes);
        std::size_t replies = 0;
        // Counts status lines. The trailing space matters: a request line ends in "HTTP/1.1"
        // followed by a line break, so echoed request text of that kind is not counted as a reply.
        for (std::size_t at = got.received.find("HTTP/1.1 "); at != std::string::npos;
             at = got.received.find("HTTP/1.1 ", at + 1))
            ++replies;
        EXPECT_EQ(replies, 1u) << got.received.substr(0, 600);
        // Twelve characters cover the version, a space and the three digits, as in "HTTP/1.1 400".
        // If less was received, substr returns what there is and the comparison fails normally.
        EXPECT_EQ(got.received.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status))
            << got.received.substr(0, 600);
        EXPECT_EQ(got.closed, c.closes);
        expect_healthy(c.name);
    }
}

struct Attempt {
    std::string method, target, body;
};

// One request on each route, each of which would read or change something if served.
std::vector<Attempt> route_attempts(const fs::path& music, const std::string& song) {
    // The bodies are well-formed, so a refusal can't be put down to a bad record. The save asks
    // for the original to be deleted, which a snapshot of the folder would show at once. A new
    // route belongs in this list, or the two access tests won't cover it.
    return {
        {"GET", "/api/config", ""},
        {"POST", "/api/save-settings",
         body_of({{"workflow_mode", "x"},
                  {"rename_format", "{title}"},
                  {"save_dest_type", "x"},
                  {"snippet_start", 1},
                  {"snippet_duration", 1}})},
        {"GET", "/api/select-folder", ""},
        {"POST", "/api/scan", body_of({{"folder_path", music.string()}})},
        {"POST", "/api/identify", body_of({{"file_path", song}})},
        {"POST", "/api/save",
         body_of({{"file_path", song},
                  {"title", "t"},
                  {"artist", "a"},
                  {"album", "b"},
                  {"coverart_url", ""},
                  {"format_str", ""},
                  {"output_dir", (music / "out").string()},
                  {"delete_original", true}})},
        {"POST", "/api/read-tags", json::serialize(json::object{{"files", json::array{song}}})},
        {"GET", "/api/library-history", ""},
        {"GET", "/api/library-history-csv", ""},
        {"GET", "/api/instance", ""},
        {"POST", "/api/present-window", "{}"},
    };
}

// What the access tests try to reach: a song beside an empty "out" folder, the fake
// recognition service and a server started with `extra_args`.
struct AccessSetup {
    // The order of these members matters. The song's path is built from the folder, and the server
    // is destroyed first because it is declared last. The tests also unpack the struct by position
    // into four names, so adding or moving a member affects them.
    TempDir music;
    std::string song = (music.path / "song.mp3").string();
    FakeRecognition fake;
    std::unique_ptr<Server> server;
    explicit AccessSetup(std::vector<std::string> extra_args = {}) {
        make_mp3(song, 12);
        // The save attempt names this folder as its target, so it exists beforehand and a missing
        // folder can't be what stops the save.
        fs::create_directories(music.path / "out");
        ServerOptions options;
        options.recognition_url = fake.base_url();
        options.extra_args = std::move(extra_args);
        server = start_server(options);
    }
};

// Another local account reaches 127.0.0.1 as easily as the user's own processes do; it
// gets 403 on every route before its request is read, and nothing changes.
TEST(OtherAccount, EveryRouteIsRefusedAndNothingChanges) {
    constexpr unsigned NOBODY = 65534;
    // Sending as another account depends on the machine. Where that is not possible the test is
    // skipped with the reason given, and does not count as a failure.
    if (auto missing = second_account_missing(NOBODY))
        GTEST_SKIP() << *missing;
    AccessSetup setup;
    auto& [music, song, fake, server] = setup;
    // Sent as the service's own account, so the settings file exists before its bytes are recorded
    // below.
    ASSERT_EQ(get(server->port, "/api/config").status, 200u);
    fs::path settings = server->home / ".config" / "Tunvera" / "config.json";
    const std::string settings_before = read_bytes(settings);
    const auto before = snapshot(music.path);

    auto attempts = route_attempts(music.path, song);
    // Front-end pages and a wrong method are added to show that the account is checked before
    // routing: these must give 403 too, and not a page or a different error.
    attempts.insert(attempts.end(),
                    {{"GET", "/", ""}, {"GET", "/index.html", ""}, {"POST", "/api/config", ""}});
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.method + " " + a.target);
        Reply r = request_as(NOBODY, server->port, a.method, a.target, a.body);
        EXPECT_EQ(r.status, 403u) << r.body.substr(0, 300);
        EXPECT_NE(r.body.find("detail"), std::string::npos) << r.body.substr(0, 300);
    }
    EXPECT_EQ(snapshot(music.path), before);
    EXPECT_EQ(read_bytes(settings), settings_before);
    // The identify attempt would have led to the recognition service, so an empty record shows
    // that it was stopped earlier.
    EXPECT_TRUE(fake.received().empty());

    // The same client, run as the service's own account, is served as before.
    Reply own = request_as(::geteuid(), server->port, "POST", "/api/scan",
                           body_of({{"folder_path", music.path.string()}}));
    EXPECT_EQ(own.status, 200u) << own.body;
    // This is the control. It uses the same client function with a different account, so the
    // refusals above come from the account and not from the way the request is sent.
    EXPECT_NE(own.body.find(song), std::string::npos);
}

// Where the connecting account cannot be learned, the routes answer only requests carrying
// the token the window's page was given; the front-end itself is served without it. Here
// the token is required on purpose, so the owner check applies as well.
TEST(PageToken, RoutesAnswerOnlyRequestsThatCarryIt) {
    constexpr unsigned NOBODY = 65534;
    if (auto missing = second_account_missing(NOBODY))
        GTEST_SKIP() << *missing;
    AccessSetup setup({"--require-token"});
    auto& [music, song, fake, server] = setup;
    // An ASSERT, because the code below changes the first character and cuts the token to 31,
    // which needs the full length.
    ASSERT_EQ(server->page_token.size(), 32u) << server->read_stdout();
    const std::string token = server->page_token;
    std::string wrong = token;
    // Picks a letter that is sure to differ from the real one, so the wrong token has the right
    // length and differs in exactly one place.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const auto before = snapshot(music.path);

    struct Carried {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
    } refused[] = {
        {"no token", {}},
        {"another token", {{"X-Tunvera-Token", wrong}}},
        {"the token cut short", {{"X-Tunvera-Token", token.substr(0, 31)}}},
        {"the token in another header", {{"Authorization", "Bearer " + token}}},
    };
    // Each way of carrying a token is tried on each route: 4 times 11, or 44 requests.
    for (const auto& c : refused)
        for (const auto& a : route_attempts(music.path, song)) {
            SCOPED_TRACE(std::string(c.name) + ": " + a.method + " " + a.target);
            // Sent without switching account, so what is being refused here is the missing or
            // wrong token.
            Reply r = request(server->port, a.method, a.target, a.body, c.headers);
            EXPECT_EQ(r.status, 403u) << r.body.substr(0, 300);
            // Looks for the wording about the window, so that a 403 given for some other reason
            // does not pass for a token refusal.
            EXPECT_NE(r.body.find("own window"), std::string::npos) << r.body.substr(0, 300);
        }
    EXPECT_EQ(snapshot(music.path), before);
    EXPECT_TRUE(fake.received().empty());
    fs::path settings = server->home / ".config" / "Tunvera" / "config.json";
    // This has to come before the served requests below. A served GET of /api/config creates the
    // settings, as the other tests rely on, so the file's absence shows that none of the refused
    // ones got that far.
    EXPECT_FALSE(fs::exists(settings)) << "no route ran, so no settings were made";

    EXPECT_EQ(get(server->port, "/").status, 200u) << "the page loads to give its token";
    Reply scan =
        request(server->port, "POST", "/api/scan", body_of({{"folder_path", music.path.string()}}),
                {{"X-Tunvera-Token", token}});
    EXPECT_EQ(scan.status, 200u) << scan.body;
    // The folder's song in the listing shows that the route really ran, beyond just returning 200.
    EXPECT_NE(scan.body.find(song), std::string::npos);
    // The token does not stand in for the account: another one is refused with it too.
    Reply other = request_as(NOBODY, server->port, "GET", "/api/config", "", token);
    // The right token from the wrong account is still refused, so both conditions must hold at
    // once.
    EXPECT_EQ(other.status, 403u) << other.body;
}

}  // namespace
}  // namespace tunvera::testing
