// Saving, called directly on an event loop: what the tag holds at byte level, where the
// file goes, what happens to the source, and the failures that must not lose a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/replies.hpp"
#include "tag_utils/cover.hpp"
#include "tag_utils/placement.hpp"
#include "tag_utils/save.hpp"
#include "tests/support/cover_server.hpp"
#include "tests/support/id3_frames.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tunvera::testing;

namespace {

// A request with enough filled in to be saved as it is. With no format given, the name comes out
// as "Artist - Song.mp3", which many tests below rely on; a test changes just the fields it is
// about.
struct SaveArgs : tunvera::tag_utils::SaveRequest {
    explicit SaveArgs(std::string path) {
        file_path = std::move(path);
        title = "Song";
        artist = "Artist";
        album = "Album";
        removal = tunvera::tag_utils::Removal::deleted;  // the Trash is the service's, tested with
                                                         // the server's HOME
    }
};

// What one save left to look at: the reply's record, what was printed, and the deletion flag,
// which is taken from the outcome itself and not from the record.
struct SaveRun {
    json::object result;  // the reply's record
    std::string console;
    bool source_deleted = false;  // as the save says
    // The accessors use at() and as_...(), which throw when a key is missing or has another type,
    // so a malformed record fails the test instead of passing as an empty value.
    bool ok() const { return result.at("success").as_bool(); }
    std::string new_path() const { return std::string(result.at("new_path").as_string()); }
    std::string message() const { return std::string(result.at("message").as_string()); }
    std::string reason() const { return std::string(result.at("reason").as_string()); }
};

// Runs one save from start to end on an event loop of its own and returns when it is done, so the
// tests can be written as plain sequential code.
SaveRun run_save(const SaveArgs& a) {
    boost::asio::io_context io;
    // Empty until the completion handler fills it, since an outcome has no value before the save
    // ends.
    std::optional<tunvera::Outcome<tunvera::Saved>> out;
    ::testing::internal::CaptureStdout();
    // This only queues the coroutine; its body runs inside io.run() below, after the capture of
    // stdout has begun.
    boost::asio::co_spawn(io, tunvera::tag_utils::save_tags_and_rename(a),
                          [&](const std::exception_ptr& e, tunvera::Outcome<tunvera::Saved> r) {
                              // An exception from the save leaves through io.run() and fails the
                              // test, so an empty `out` is not dereferenced further down.
                              if (e)
                                  std::rethrow_exception(e);
                              out = std::move(r);
                          });
    // Returns when the loop has no work left, which includes the handler above.
    io.run();
    std::string console = ::testing::internal::GetCapturedStdout();
    // The value exists for a successful outcome only, so ok() is asked first; a failed save
    // reports no deletion.
    return SaveRun{tunvera::app::save_record(*out), console,
                   out->ok() && out->value->source_deleted};
}

// Lists files, folders and hidden entries alike, one level deep. Comparing the whole set is how
// the tests notice a forgotten temporary file, whatever its name.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// The body of a COMM frame: encoding byte 0 for ISO-8859-1, the language "eng", an empty
// description closed by its NUL, then the text.
std::string comm_frame(const std::string& text) {
    // The length 5 is needed because the literal starts with a NUL and would otherwise give an
    // empty string.
    return std::string("\0eng\0", 5) + text;
}

// The picture the source fixture already has. The fixture labels it image/png while new covers are
// served as JPEG, so its bytes and its type both show whether it was replaced.
const std::string OLD_PICTURE = fake_jpeg(3000);

// The audio of a real MP3 made once, and fixtures built from it.
class SaveTest : public ::testing::Test {
  protected:
    // The tag ffmpeg wrote is cut off, so `audio_` is bare sound that the fixtures can put their
    // own tag in front of. The same bytes then serve to check that a save left the sound alone.
    static void SetUpTestSuite() {
        static TempDir made;
        make_mp3(made.path / "tone.mp3", 2.0);
        audio_ = new std::string(after_id3(read_bytes(made.path / "tone.mp3")));
    }
    // Valid only after SetUpTestSuite has run, so it must not be used to initialise a global.
    static const std::string& audio() { return *audio_; }

    // A source with a v2.3 tag holding old text, a track number, a comment and a picture.
    static std::string tagged_source_bytes() {
        // The head of an APIC frame: encoding byte, "image/png" with its NUL, picture type 3,
        // "old" with its NUL. That is 1 + 9 + 1 + 1 + 3 + 1 = 16 bytes, and the picture follows
        // without a length.
        std::string apic = std::string("\0image/png\0\x03old\0", 16) + OLD_PICTURE;
        // The text frames start with encoding byte 0, which the explicit lengths count: 1 + 9 for
        // "Old Title". Being ISO-8859-1, an old frame can be told from one written by a save,
        // which is UTF-16.
        return make_id3v23({{"TIT2", std::string("\0Old Title", 10)},
                            {"TPE1", std::string("\0Old Artist", 11)},
                            {"TRCK", std::string("\0"
                                                 "7/12",
                                                 5)},
                            {"COMM", comm_frame("kept comment")},
                            {"APIC", apic}},
                           64) +
               audio();
    }

    // Sources go into "src" below the temporary folder, so a save beside the source can be checked
    // by listing that one folder. Calling it again for the same folder is fine.
    fs::path make_source(const std::string& name, const std::string& bytes) const {
        fs::create_directories(dir.path / "src");
        fs::path p = dir.path / "src" / name;
        write_bytes(p, bytes);
        return p;
    }

    TempDir dir;

  private:
    static inline std::string* audio_ = nullptr;
};

// The full path of a save with a cover: the new text and picture must be in the copy, the frames
// the request does not name must survive, and both the source and the sound must be unchanged.
TEST_F(SaveTest, WritesId3v23WithUtf16FramesAndTheCoverKeepingOtherFrames) {
    std::string picture = fake_jpeg(50000);
    // A canned answer consists of the status, the body, the address to redirect to and a function
    // to run while the request is served; the last two are empty here.
    CoverServer covers({{"/cover.jpg", {200, picture, {}, {}}}});
    fs::path source = make_source("in.mp3", tagged_source_bytes());
    std::string before = read_bytes(source);

    SaveArgs a{source.string()};
    // Three kinds of character: é exists in ISO-8859-1, ① does not, and the emoji lies beyond
    // U+FFFF, so UTF-16 needs a surrogate pair for it.
    a.title = "Caf\u00e9 \u2460 \U0001F600";
    a.artist = "Bj\u00f6rk";
    a.album = "\u6771\u4eac";
    a.coverart_url = covers.url("/cover.jpg");
    a.format_str = "{title}";
    auto run = run_save(a);
    ASSERT_TRUE(run.ok()) << json::serialize(run.result);
    // A cover that cannot be had is reported on stdout, so silence means the download went well.
    EXPECT_EQ(run.console, "");
    // The emoji is dropped from the name, not from the tag.
    EXPECT_EQ(run.new_path(), (dir.path / "src" / "Caf\u00e9 \u2460.mp3").string());
    EXPECT_EQ(read_bytes(source), before) << "the source must stay as it was";

    auto tag = read_id3(run.new_path());
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->major_version, 3);
    struct Expected {
        const char* id;
        std::string text;
    };
    for (const auto& e :
         std::vector<Expected>{{"TIT2", a.title}, {"TPE1", a.artist}, {"TALB", a.album}}) {
        // Exactly one frame: a second one beside the old would leave it to the player which title
        // is shown.
        ASSERT_EQ(tag->count(e.id), 1u) << e.id;
        const auto& data = tag->find(e.id)->data;
        // Encoding 1 is UTF-16 with a byte-order mark; ID3v2.3 has no UTF-8 encoding.
        EXPECT_EQ(data[0], '\x01') << e.id;
        // Either byte order is valid, as the mark tells the reader which one it is.
        EXPECT_TRUE(data.compare(1, 2, "\xFF\xFE") == 0 || data.compare(1, 2, "\xFE\xFF") == 0)
            << e.id;
        EXPECT_EQ(utf16_frame_text(data), e.text) << e.id;
    }
    // The new cover must take the place of the old picture, not join it.
    ASSERT_EQ(tag->count("APIC"), 1u);
    auto apic = parse_apic(tag->find("APIC")->data);
    ASSERT_TRUE(apic);
    EXPECT_EQ(apic->encoding, 1);
    EXPECT_EQ(apic->mime, "image/jpeg");
    // Type 3 is the front cover.
    EXPECT_EQ(apic->picture_type, 3);
    // Unlike the text frames above, the description is compared byte for byte, so little-endian
    // order is required here.
    EXPECT_EQ(apic->description_raw, utf16le_with_bom("Cover"));
    EXPECT_EQ(apic->picture, picture);
    ASSERT_TRUE(tag->find("TRCK"));
    // The literal is split because "\07" would be read as one octal escape; apart, the parts give
    // a NUL and "7/12", 5 bytes.
    EXPECT_EQ(tag->find("TRCK")->data, std::string("\0"
                                                   "7/12",
                                                   5));
    ASSERT_TRUE(tag->find("COMM"));
    EXPECT_EQ(tag->find("COMM")->data, comm_frame("kept comment"));
    // Compared without the tag, whose size changes with the new picture.
    EXPECT_EQ(after_id3(read_bytes(run.new_path())), audio());
}

// Empty title and artist mean "leave as it is" for the tag, but the file name is built from the
// request alone and falls back to the Unknown words.
TEST_F(SaveTest, EmptyValuesLeaveTheirFramesAlone) {
    fs::path source = make_source("in.mp3", tagged_source_bytes());
    SaveArgs a{source.string()};
    a.title = "";
    a.artist = "";
    a.album = "New Album";
    auto run = run_save(a);
    ASSERT_TRUE(run.ok()) << json::serialize(run.result);
    EXPECT_EQ(fs::path(run.new_path()).filename(), "Unknown_Artist - Unknown_Title.mp3");
    auto tag = read_id3(run.new_path());
    ASSERT_TRUE(tag);
    // Equality of the raw bytes shows that the frame was not even rewritten as UTF-16.
    EXPECT_EQ(tag->find("TIT2")->data, std::string("\0Old Title", 10));
    EXPECT_EQ(tag->find("TPE1")->data, std::string("\0Old Artist", 11));
    EXPECT_EQ(utf16_frame_text(tag->find("TALB")->data), "New Album");
    // No cover address: the old picture stays as it was.
    auto apic = parse_apic(tag->find("APIC")->data);
    ASSERT_TRUE(apic);
    EXPECT_EQ(apic->picture, OLD_PICTURE);
    EXPECT_EQ(apic->mime, "image/png");
}

struct CoverFailure {
    const char* what;
    std::string path;  // on the cover server; "" means the address below as it is
    std::string address;
};

// The cover is optional: whatever goes wrong with it, the save must succeed, print one reason and
// keep the picture the file had.
TEST_F(SaveTest, ACoverThatCannotBeHadLeavesTheOldPictureAndTheSaveGoesOn) {
    // The huge body is one byte over the limit, the smallest size that must be refused, and
    // "/loop" redirects to itself.
    CoverServer covers(
        {{"/missing.jpg", {404, "no", {}, {}}},
         {"/error.jpg", {500, "oops", {}, {}}},
         {"/huge.jpg", {200, std::string(tunvera::tag_utils::COVER_SIZE_LIMIT + 1, 'x'), {}, {}}},
         {"/loop", {302, "", "/loop", {}}}});
    // Taken from a server that is gone by the end of the block, so the address is well formed but
    // its port has no listener.
    std::string closed_port_url;
    {
        CoverServer gone({});
        closed_port_url = gone.url("/cover.jpg");
    }
    const std::vector<CoverFailure> cases = {
        {"status 404", "/missing.jpg", ""},        {"status 500", "/error.jpg", ""},
        {"larger than the cap", "/huge.jpg", ""},  {"endless redirects", "/loop", ""},
        {"address made of spaces", "", "   "},     {"not an address", "", "cover.jpg"},
        {"nobody listening", "", closed_port_url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path source = make_source(std::string(c.what) + ".mp3", tagged_source_bytes());
        SaveArgs a{source.string()};
        a.title = c.what;
        // The added " out" keeps the result apart from the source: "status 404.mp3" becomes
        // "status 404 out.mp3". With the title alone the save would be in place.
        a.format_str = "{title} out";
        // An empty `path` passes the address on as it is, which lets the malformed ones reach the
        // save unchanged.
        a.coverart_url = c.path.empty() ? c.address : covers.url(c.path);
        auto run = run_save(a);
        ASSERT_TRUE(run.ok()) << json::serialize(run.result);
        // rfind with position 0 finds the text at the very start or nowhere, so this is a test for
        // a prefix.
        EXPECT_EQ(run.console.rfind("Failed to download/attach cover art: ", 0), 0u) << run.console;
        // Longer than the fixed words and the newline, so a reason must stand between them.
        EXPECT_GT(run.console.size(),
                  std::string("Failed to download/attach cover art: \n").size());
        EXPECT_EQ(run.console.back(), '\n');
        auto tag = read_id3(run.new_path());
        ASSERT_TRUE(tag);
        EXPECT_EQ(utf16_frame_text(tag->find("TIT2")->data), c.what);
        ASSERT_EQ(tag->count("APIC"), 1u);
        // A failed download must not cost the old picture.
        EXPECT_EQ(parse_apic(tag->find("APIC")->data)->picture, OLD_PICTURE);
    }
}

// Here the redirect ends at a picture, unlike the endless one above.
TEST_F(SaveTest, ARedirectedCoverIsFollowed) {
    std::string picture = fake_jpeg(1234);
    CoverServer covers(
        {{"/moved", {301, "", "/cover.jpg", {}}}, {"/cover.jpg", {200, picture, {}, {}}}});
    // The source has no tag at all, so the picture found later can come only from the download.
    fs::path source = make_source("in.mp3", audio());
    SaveArgs a{source.string()};
    a.coverart_url = covers.url("/moved");
    auto run = run_save(a);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.console, "");
    auto tag = read_id3(run.new_path());
    ASSERT_TRUE(tag && tag->find("APIC"));
    EXPECT_EQ(parse_apic(tag->find("APIC")->data)->picture, picture);
}

// Values found only in ID3v1 must not be lost when an ID3v2.3 tag is added, and the old tail must
// be renewed too, or the two tags would tell different artists.
TEST_F(SaveTest, AFileWithOnlyAnId3v1TagGetsItsValuesInTheId3v23TagAndANewTail) {
    // An ID3v1 tag is 128 bytes at the end of the file: 3 for "TAG", 8 for the title and 117 of
    // filling.
    std::string id3v1 = "TAG" + std::string("V1 Title") + std::string(117, '\0');
    fs::path source = make_source("in.mp3", audio() + id3v1);
    SaveArgs a{source.string()};
    // An empty title leaves the old value in force, which here exists in the tail only.
    a.title = "";
    auto run = run_save(a);
    ASSERT_TRUE(run.ok()) << json::serialize(run.result);
    std::string out = read_bytes(run.new_path());
    auto tag = read_id3(run.new_path());
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->major_version, 3);
    EXPECT_EQ(utf16_frame_text(tag->find("TIT2")->data), "V1 Title") << "taken from ID3v1";
    EXPECT_EQ(utf16_frame_text(tag->find("TPE1")->data), "Artist");
    std::string audio_and_tail = after_id3(out);
    // Exactly one tail: appending a new one behind the old would give 256 bytes more than the
    // sound.
    ASSERT_EQ(audio_and_tail.size(), audio().size() + 128);
    EXPECT_EQ(audio_and_tail.substr(0, audio().size()), audio());
    std::string tail = audio_and_tail.substr(audio().size());
    // ID3v1 has fixed fields: the title at 3, the artist at 33 and the album at 63, the first two
    // being 30 bytes long.
    EXPECT_EQ(tail.substr(0, 3 + 8), "TAGV1 Title");
    EXPECT_EQ(tail.substr(33, 6), std::string("Artist")) << "the tail follows the new tag";
    EXPECT_EQ(tail.substr(63, 5), std::string("Album"));
}

// The other frames have to survive the change of version, not just the values the request sets.
TEST_F(SaveTest, AnId3v24TagIsWrittenBackAsId3v23) {
    fs::path made = dir.path / "v24.mp3";
    make_mp3(made, 1.0);
    std::string bytes = read_bytes(made);
    // Byte 3 of the header is the major version. Were the fixture not v2.4, the test would pass
    // without having converted anything.
    ASSERT_EQ(bytes[3], '\x04') << "ffmpeg writes ID3v2.4";
    fs::path source = make_source("in.mp3", bytes);
    auto run = run_save(SaveArgs{source.string()});
    ASSERT_TRUE(run.ok());
    auto tag = read_id3(run.new_path());
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->major_version, 3);
    EXPECT_TRUE(tag->find("TSSE")) << "the encoder frame stays";
    // The two tags differ in version and size, so both are cut off before the comparison.
    EXPECT_EQ(after_id3(read_bytes(run.new_path())), after_id3(bytes));
}

// One row of the placement table: where the request points, and what must then be true of both
// folders and of the source.
struct PlacementCase {
    const char* what;
    std::string output_dir;  // relative to the temp folder; "-" for none
    std::string format_str;
    bool delete_original;
    std::string expected_dir;  // relative to the temp folder
    std::string expected_name;
    bool source_kept;
    bool source_tagged;  // the source itself carries the new tag
};

// The deletion applies only when the result goes to another folder. Beside the source or in place
// the wish is ignored, also when the source's own folder is named outright, as in "src/".
TEST_F(SaveTest, PlacesTheFileAndKeepsOrDeletesTheSource) {
    const std::vector<PlacementCase> cases = {
        {"beside the source", "-", "", false, "src", "Artist - Song.mp3", true, false},
        {"beside, delete ignored", "-", "", true, "src", "Artist - Song.mp3", true, false},
        {"own folder named, delete ignored", "src/", "", true, "src", "Artist - Song.mp3", true,
         false},
        {"another folder, kept", "out", "", false, "out", "Artist - Song.mp3", true, false},
        {"another folder, deleted", "out", "", true, "out", "Artist - Song.mp3", false, false},
        {"a new nested folder", "new/deeper", "", true, "new/deeper", "Artist - Song.mp3", false,
         false},
        {"in place", "-", "in", false, "src", "in.mp3", true, true},
        {"in place, delete ignored", "src", "in", true, "src", "in.mp3", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so that the listings below can be exact.
        TempDir case_dir;
        fs::create_directories(case_dir.path / "src");
        fs::create_directories(case_dir.path / "out");
        fs::path source = case_dir.path / "src" / "in.mp3";
        std::string original = tagged_source_bytes();
        write_bytes(source, original);
        SaveArgs a{source.string()};
        a.format_str = c.format_str;
        a.delete_original = c.delete_original;
        // For "-" the field is not set at all, which differs from naming the source's folder.
        if (c.output_dir != "-")
            a.output_dir = (case_dir.path / c.output_dir).string();
        auto run = run_save(a);
        ASSERT_TRUE(run.ok()) << json::serialize(run.result);
        EXPECT_EQ(run.console, "");

        std::string expected_dir = (case_dir.path / c.expected_dir).string();
        if (c.output_dir != "-" && c.output_dir.back() == '/')
            expected_dir += '/';
        EXPECT_EQ(run.new_path(), (fs::path(expected_dir) / c.expected_name).string());
        auto tag = read_id3(run.new_path());
        ASSERT_TRUE(tag);
        EXPECT_EQ(utf16_frame_text(tag->find("TIT2")->data), "Song");
        EXPECT_EQ(after_id3(read_bytes(run.new_path())), audio());

        EXPECT_EQ(fs::exists(source), c.source_kept);
        // The reply must agree with the disk, which was checked on the line above.
        EXPECT_EQ(run.source_deleted, !c.source_kept);
        // After a save in place the source is the result, so its bytes are meant to differ.
        if (c.source_kept && !c.source_tagged) {
            EXPECT_EQ(read_bytes(source), original);
        }
        // Nothing else is left in either folder: no temporary file, no second copy.
        std::set<std::string> expected_src;
        if (c.source_kept)
            expected_src.insert("in.mp3");
        // In place this inserts "in.mp3" again, and the set keeps it once: one file is expected,
        // not two.
        if (c.expected_dir == "src")
            expected_src.insert(c.expected_name);
        EXPECT_EQ(names_in(case_dir.path / "src"), expected_src);
        if (c.expected_dir != "src") {
            EXPECT_EQ(names_in(case_dir.path / c.expected_dir),
                      std::set<std::string>{c.expected_name});
        }
    }
}

// The failure must come before a copy is made, and a wish to delete must not cost the source.
TEST_F(SaveTest, AnOutputDirThatIsAFileFailsAndCopiesNothing) {
    fs::path source = make_source("in.mp3", audio());
    write_bytes(dir.path / "blocker", "x");
    SaveArgs a{source.string()};
    a.output_dir = (dir.path / "blocker").string();
    a.delete_original = true;
    auto run = run_save(a);
    ASSERT_FALSE(run.ok());
    EXPECT_NE(run.message().find("Not a directory"), std::string::npos) << run.message();
    EXPECT_EQ(run.reason(), "file_error");
    EXPECT_EQ(read_bytes(dir.path / "blocker"), "x");
    EXPECT_EQ(names_in(dir.path / "src"), std::set<std::string>{"in.mp3"});
    // The folder above holds what the test put there and nothing more.
    EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"blocker", "src"}));
}

// A folder below a plain file cannot be created. This is another step than the test above, where
// the target itself exists but is a file.
TEST_F(SaveTest, AFolderThatCannotBeMadeFails) {
    fs::path source = make_source("in.mp3", audio());
    write_bytes(dir.path / "blocker", "x");
    SaveArgs a{source.string()};
    a.output_dir = (dir.path / "blocker" / "sub").string();
    auto run = run_save(a);
    ASSERT_FALSE(run.ok());
    EXPECT_NE(run.message().find("Not a directory"), std::string::npos) << run.message();
    EXPECT_EQ(run.reason(), "file_error");
}

TEST_F(SaveTest, ANameTooLongFailsBeforeAnythingIsMade) {
    fs::path source = make_source("in.mp3", audio());
    SaveArgs a{source.string()};
    // Linux file systems commonly allow 255 bytes for a name; with ".mp3" this one would have 304.
    a.title = std::string(300, 'a');
    a.format_str = "{title}";
    auto run = run_save(a);
    ASSERT_FALSE(run.ok());
    EXPECT_NE(run.message().find("File name too long"), std::string::npos) << run.message();
    EXPECT_EQ(run.reason(), "file_error");
    // A temporary file made before the name was found too long would show up here.
    EXPECT_EQ(names_in(dir.path / "src"), std::set<std::string>{"in.mp3"});
}

// The copy is tagged while it is ours and given the source's bits afterwards.
TEST_F(SaveTest, AReadOnlySourceGetsATaggedReadOnlyCopyWhileInPlaceItIsRefused) {
    fs::path source = make_source("in.mp3", tagged_source_bytes());
    fs::create_directories(dir.path / "out");
    fs::permissions(source, fs::perms(0444));
    // A moment far in the past, so a later time on the copy can come only from the save. The two
    // entries are the access and the modification time.
    struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    std::string original = read_bytes(source);

    SaveArgs a{source.string()};
    a.output_dir = (dir.path / "out").string();
    a.delete_original = true;
    a.delete_original = false;
    auto run = run_save(a);
    ASSERT_TRUE(run.ok()) << json::serialize(run.result);
    EXPECT_EQ(read_bytes(source), original);
    fs::path copy = dir.path / "out" / "Artist - Song.mp3";
    EXPECT_EQ(run.new_path(), copy.string());
    // The temporary file the copy went through must be gone as well.
    EXPECT_EQ(names_in(dir.path / "out"), std::set<std::string>{"Artist - Song.mp3"});
    EXPECT_EQ(after_id3(read_bytes(copy)), audio());
    auto tag = read_id3(copy);
    ASSERT_TRUE(tag);
    EXPECT_EQ(utf16_frame_text(tag->find("TIT2")->data), "Song");
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so a
    // stray special bit would fail this too.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_GT(st.st_mtim.tv_sec, 1000000000) << "the tag was written after the copy";

    // Saved again into another folder with the deletion: the read-only source goes.
    a.output_dir = (dir.path / "moved").string();
    a.delete_original = true;
    run = run_save(a);
    ASSERT_TRUE(run.ok()) << json::serialize(run.result);
    EXPECT_EQ(read_id3(run.new_path())->find("TPE1") != nullptr, true);
    // Removing a file takes write permission on its folder, not on the file, so the bits 0444 do
    // not protect it.
    EXPECT_FALSE(fs::exists(source));
    // The deletion above took the source away; it is made again with the same bytes and bits for
    // the last part.
    write_bytes(source, original);
    fs::permissions(source, fs::perms(0444));

    // In place, nothing is written at all.
    SaveArgs in_place{source.string()};
    // The name "in" with the source's extension is the source itself, which makes this a save in
    // place.
    in_place.format_str = "in";
    run = run_save(in_place);
    ASSERT_FALSE(run.ok());
    EXPECT_NE(run.message().find("Permission denied"), std::string::npos) << run.message();
    EXPECT_EQ(run.reason(), "file_error");
    // The refusal must come before the file is touched, as there is no other copy of it.
    EXPECT_EQ(read_bytes(source), original);
    EXPECT_EQ(names_in(dir.path / "src"), std::set<std::string>{"in.mp3"});
}

TEST_F(SaveTest, TheCopyCarriesPermissionBitsAndTheTagWriteDatesIt) {
    fs::path source = make_source("in.mp3", audio());
    // An uncommon mode, so a copy that merely got the usual default bits would be noticed.
    fs::permissions(source, fs::perms(0640));
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    auto run = run_save(SaveArgs{source.string()});
    ASSERT_TRUE(run.ok());
    struct stat st {};
    ASSERT_EQ(::stat(run.new_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_GT(st.st_mtim.tv_sec, 1000000000) << "the tag was written after the copy";

    // In place, the bits stay as well.
    fs::permissions(source, fs::perms(0604));
    SaveArgs a{source.string()};
    a.format_str = "in";
    run = run_save(a);
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// With a link as the source, reading follows it while the deletion takes the link alone: the song
// it points to was not the path the request named.
TEST_F(SaveTest, ALinkIsFollowedForTheCopyAndRemovedByTheDeletion) {
    fs::path target = make_source("real.mp3", tagged_source_bytes());
    fs::path link = dir.path / "src" / "link.mp3";
    fs::create_symlink(target, link);
    fs::create_directories(dir.path / "out");
    SaveArgs a{link.string()};
    a.output_dir = (dir.path / "out").string();
    a.delete_original = true;
    auto run = run_save(a);
    ASSERT_TRUE(run.ok());
    // The result must be a file of its own, not a copy of the link.
    EXPECT_FALSE(fs::is_symlink(run.new_path()));
    EXPECT_EQ(after_id3(read_bytes(run.new_path())), audio());
    // symlink_status looks at the link itself. A plain exists() would follow it and could not tell
    // a removed link from a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(run.source_deleted);
    EXPECT_EQ(read_bytes(target), tagged_source_bytes());

    // Tagged in place through a link: the file it points to changes, the link stays.
    fs::create_symlink(target, link);
    SaveArgs in_place{link.string()};
    // The format gives "link.mp3", the name of the link and not of its target, so the save counts
    // as in place.
    in_place.format_str = "link";
    run = run_save(in_place);
    ASSERT_TRUE(run.ok()) << json::serialize(run.result);
    EXPECT_EQ(run.new_path(), link.string());
    // Renaming a finished file over the path would replace the link and leave "real.mp3" with its
    // old tag.
    EXPECT_TRUE(fs::is_symlink(link));
    auto tag = read_id3(target);
    ASSERT_TRUE(tag);
    EXPECT_EQ(utf16_frame_text(tag->find("TIT2")->data), "Song");
    EXPECT_EQ(names_in(dir.path / "src"), (std::set<std::string>{"link.mp3", "real.mp3"}));
}

// The planned name is free when the save begins and taken when the cover arrives, so a check made
// before the download is not enough.
TEST_F(SaveTest, ANameTakenDuringTheDownloadIsNotOverwritten) {
    fs::path out = dir.path / "out";
    fs::create_directories(out);
    // The function runs while the save waits for its cover, which puts the foreign file there at
    // the right moment without any timing.
    CoverServer covers({{"/slow.jpg", {200, fake_jpeg(100), {}, [&] {
                                           write_bytes(out / "Artist - Song.mp3", "theirs");
                                       }}}});
    fs::path source = make_source("in.mp3", audio());
    SaveArgs a{source.string()};
    a.output_dir = out.string();
    a.coverart_url = covers.url("/slow.jpg");
    auto run = run_save(a);
    ASSERT_TRUE(run.ok());
    // The next free name is used: "_1" goes before the extension.
    EXPECT_EQ(run.new_path(), (out / "Artist - Song_1.mp3").string());
    EXPECT_EQ(read_bytes(out / "Artist - Song.mp3"), "theirs");
    EXPECT_EQ(names_in(out), (std::set<std::string>{"Artist - Song.mp3", "Artist - Song_1.mp3"}));
}

// Trusting the size in the header would mean treating the sound as part of the tag and writing the
// new tag over it. The save must notice that and fail, copied or in place.
TEST_F(SaveTest, ATagClaimingMoreThanTheFileHoldsNeverCostsTheAudio) {
    // The header says 1 MiB of tag; the file is much smaller, audio after a small real tag.
    std::string tag = make_id3v23({{"TIT2", std::string("\0Old", 4)}});
    tag[6] = 0x00;
    // Each size byte holds 7 bits, and this one is shifted by 14: 0x40 is 64, and 64 × 16384 is
    // 1048576.
    tag[7] = 0x40;
    tag[8] = 0x00;
    tag[9] = 0x00;
    std::string bytes = tag + audio();
    // Makes sure the claimed tag really reaches beyond the end; with a larger file the test would
    // mean something else.
    ASSERT_LT(bytes.size(), std::size_t(1) << 20);

    struct Case {
        const char* what;
        bool in_place;
    };
    for (auto c : {Case{"moved with delete", false}, Case{"in place", true}}) {
        SCOPED_TRACE(c.what);
        TempDir case_dir;
        fs::create_directories(case_dir.path / "out");
        fs::path source = case_dir.path / "in.mp3";
        write_bytes(source, bytes);
        SaveArgs a{source.string()};
        // Set for both cases: a failed save must not go on to the deletion.
        a.delete_original = true;
        if (c.in_place) {
            a.format_str = "in";
        } else {
            a.output_dir = (case_dir.path / "out").string();
        }
        auto run = run_save(a);
        ASSERT_FALSE(run.ok()) << json::serialize(run.result);
        EXPECT_NE(run.message().find("audio"), std::string::npos) << run.message();
        // The failure lies in the tag and not in the file system, so the reason differs from that
        // of the tests above.
        EXPECT_EQ(run.reason(), "tag_error");
        EXPECT_EQ(read_bytes(source), bytes) << "the source is kept as it was";
        // Nothing named as if tagged is left behind.
        EXPECT_TRUE(names_in(case_dir.path / "out").empty());
        EXPECT_EQ(names_in(case_dir.path).count("in.mp3"), 1u);
        // The two entries are "in.mp3" and the folder "out".
        EXPECT_EQ(names_in(case_dir.path).size(), 2u) << "no temporary file left";
    }
}

// Stands in for a full disk: the write fails half way, the partial copy must be removed and the
// source must not be deleted.
TEST_F(SaveTest, ACopyThatCannotBeWrittenLeavesNothingAndTheSourceAsItWas) {
    fs::path source = make_source("in.mp3", tagged_source_bytes());
    fs::create_directories(dir.path / "out");
    const std::string original = read_bytes(source);

    // A file-size limit far below the file's size stops every write of a copy (EFBIG), also
    // for the super-user; the signal it raises is ignored for the while.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ ends the process by default; when it is ignored, write() returns the error EFBIG,
    // which the save can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. With the hard limit left alone, an ordinary user may raise
    // it again afterwards.
    small.rlim_cur = 4096;
    // Were the source smaller than the limit, the copy could succeed and nothing would be tested.
    ASSERT_LT(small.rlim_cur, original.size());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    SaveArgs a{source.string()};
    a.output_dir = (dir.path / "out").string();
    a.delete_original = true;
    auto run = run_save(a);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the handler are put back before the first assertion, because a failing ASSERT
    // leaves the test at once and the whole process would keep them.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(run.ok()) << json::serialize(run.result);
    EXPECT_EQ(run.reason(), "file_error");
    EXPECT_NE(run.message().find(std::strerror(EFBIG)), std::string::npos) << run.message();
    EXPECT_EQ(read_bytes(source), original) << "the source is kept as it was";
    EXPECT_TRUE(names_in(dir.path / "out").empty()) << "no partial or temporary file left";
}

// Sets or clears the immutable flag of a folder; false when the file system or the user
// cannot.
bool set_immutable(const fs::path& folder, bool on) {
    // O_DIRECTORY makes the call fail for anything but a folder; reading rights are enough for the
    // two requests below.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    // The present flags are read first because the second request sets the whole word; writing one
    // bit alone would clear the others.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Skipped when the flags could not be read, as `flags` would then lack the bits the folder
    // already has.
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// The song has been placed by the time the deletion fails, so the save counts as a success and the
// trouble is only printed.
TEST_F(SaveTest, ASourceThatCannotBeDeletedIsReportedAndTheSaveSucceeds) {
    fs::path source = make_source("in.mp3", audio());
    fs::create_directories(dir.path / "out");
    // In an immutable folder no entry can be removed, not even by the super-user, whom plain
    // permission bits would not stop. Setting the flag needs privileges and a file system that
    // knows it, hence the skip.
    if (!set_immutable(dir.path / "src", true))
        GTEST_SKIP() << "cannot make a folder immutable";
    SaveArgs a{source.string()};
    a.output_dir = (dir.path / "out").string();
    a.delete_original = true;
    auto run = run_save(a);
    // Cleared before the assertions, since one of them may leave the test early and the temporary
    // folder could then not be removed.
    set_immutable(dir.path / "src", false);
    ASSERT_TRUE(run.ok()) << json::serialize(run.result);
    EXPECT_EQ(run.console,
              "Failed to delete original file " + source.string() + ": Operation not permitted\n");
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(run.source_deleted);
    EXPECT_EQ(after_id3(read_bytes(run.new_path())), audio());
}

// Only the permission bits pass to the new file: a set-id or sticky bit of the source never
// does, in a copy or in place.
TEST_F(SaveTest, SetIdAndStickyBitsOfTheSourceNeverPass) {
    int n = 0;
    // Set-user-id, set-group-id, both, sticky, and all three at once; 0640 has none and shows that
    // ordinary bits do pass.
    for (const mode_t mode : {04755u, 02755u, 06777u, 01644u, 07700u, 0640u}) {
        for (const bool in_place : {false, true}) {
            // The trace shows the mode in decimal: 04755 appears as 2541.
            SCOPED_TRACE(std::to_string(mode) + (in_place ? " in place" : " copied"));
            // A new name for each round, so no earlier result is in the way and no "_1" is added.
            const std::string name = "m" + std::to_string(n++);
            fs::path source = make_source(name + ".mp3", audio());
            ASSERT_EQ(::chmod(source.c_str(), mode), 0);
            SaveArgs a{source.string()};
            // The source's own name means in place; with " copy" behind it the result is a second
            // file.
            a.format_str = in_place ? name : name + " copy";
            auto run = run_save(a);
            ASSERT_TRUE(run.ok()) << json::serialize(run.result);
            struct stat st {};
            ASSERT_EQ(::stat(run.new_path().c_str(), &st), 0);
            // For 06777 this expects 0777: the permission bits pass and the special ones are cut
            // off.
            EXPECT_EQ(st.st_mode & 07777, mode & 0777);
        }
    }
}

// Another account: the second uid, through setpriv.
constexpr unsigned OTHER_UID = 4242;

// Runs `argv` as that account and waits for it; its exit status.
int run_as_other(std::vector<std::string> argv) {
    const std::string id = std::to_string(OTHER_UID);
    // The supplementary groups are dropped too, so the command has just the rights of a stranger.
    // The "--" ends setpriv's own options, so those of the command, such as "-s", are not taken
    // for its own.
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    // These pointers lead into the strings of `argv`, which must therefore not change from here
    // until the command is started.
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, which is why setpriv is given by its full path. It returns
    // an error number, not -1, hence the comparison with 0.
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the status as waitpid gives it: 0 for a normal exit with code 0, and 256 on Linux
    // for an exit with code 1. Callers compare it with 0.
    return status;
}

// The file another account leaves a link to, in place of the save's temporary file.
std::string g_victim;

// Matches the hook `before_finishing`, which passes the temporary file's path and nothing else;
// the link's target therefore comes from the global.
void swap_for_a_link(const std::string& temp) {
    // The file is renamed and not deleted, so the save's own data still exists under another name
    // while its path leads elsewhere.
    EXPECT_EQ(run_as_other({"mv", temp, temp + ".taken"}), 0);
    EXPECT_EQ(run_as_other({"ln", "-s", g_victim, temp}), 0);
}

// In a shared folder without the sticky bit another account can rename the save's temporary
// file away and leave a link to one of the user's private files in its place, between the
// write and the finishing: neither that file's mode nor anything else of the user's changes,
// and the link is never placed.
TEST_F(SaveTest, ATemporaryFileSwappedForALinkNeverChangesTheFileItLeadsTo) {
    // Acting as a second account needs privileges and tools that may be lacking, and without them
    // the swap cannot be made.
    if (auto missing = second_account_missing(OTHER_UID))
        GTEST_SKIP() << *missing;
    enum class Where { beside, into_a_folder, in_place };
    struct Case {
        const char* what;
        Where where;
        mode_t source_mode;
    };
    // The other account has to be able to pass through this folder to reach the shared one below
    // it.
    fs::permissions(dir.path, fs::perms(0755));
    const fs::path secret = dir.path / "secret.txt";
    write_bytes(secret, "private");
    // The mode to watch: a chmod that followed the link would give this file the song's 0644 or
    // 0666.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    g_victim = secret.string();
    int n = 0;
    for (const auto& c : std::vector<Case>{
             {"beside the source", Where::beside, 0644},
             {"into a target folder", Where::into_a_folder, 0644},
             {"in place", Where::in_place, 0644},
             {"beside the source, a source open to all", Where::beside, 0666},
             {"into a target folder, a source open to all", Where::into_a_folder, 0666},
             {"in place, a source open to all", Where::in_place, 0666},
         }) {
        SCOPED_TRACE(c.what);
        const fs::path shared = dir.path / ("shared" + std::to_string(n++));
        fs::create_directories(shared / "out");
        // create_directories is subject to the umask, so the bits are set afterwards. With 0777
        // and no sticky bit, an account may rename files it does not own.
        for (const auto& folder : {shared, shared / "out"})
            fs::permissions(folder, fs::perms(0777));
        const fs::path source = shared / "in.mp3";
        write_bytes(source, tagged_source_bytes());
        // With 0666 the source's bits are wider than usual, so passing them through the link would
        // open the private file to everyone.
        ASSERT_EQ(::chmod(source.c_str(), c.source_mode), 0);
        SaveArgs a{source.string()};
        if (c.where == Where::into_a_folder)
            a.output_dir = (shared / "out").string();
        if (c.where == Where::in_place)
            a.format_str = "in";

        // The hook strikes at one fixed point of the save, which makes the swap certain instead of
        // a race.
        tunvera::tag_utils::placement::before_finishing = swap_for_a_link;
        auto run = run_save(a);
        // It is global, so it is taken out at once; otherwise the saves of later tests would be
        // swapped as well.
        tunvera::tag_utils::placement::before_finishing = nullptr;

        struct stat st {};
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the private file's mode";
        EXPECT_EQ(read_bytes(secret), "private");
        // The save must fail rather than report a song it could not place.
        EXPECT_FALSE(run.ok()) << json::serialize(run.result);
        EXPECT_FALSE(fs::is_symlink(source));
        EXPECT_EQ(read_bytes(source), tagged_source_bytes()) << "the source as it was";
        for (const auto& folder : {shared, shared / "out"}) {
            for (const auto& e : fs::directory_iterator(folder)) {
                // symlink_status does not follow the link. One left under a name without ".mp3" is
                // accepted, as it does not pass for a song.
                EXPECT_FALSE(fs::is_symlink(e.symlink_status()) &&
                             e.path().filename().string().find(".mp3") != std::string::npos)
                    << e.path() << " is a link placed as a song";
            }
        }
    }
}

// A link under the planned name (another account's, to a copy of this very result somewhere
// else) is never taken for the file already there: the song is placed under the next name.
TEST_F(SaveTest, ALinkUnderThePlannedNameIsNeverTakenForTheResult) {
    const fs::path out = dir.path / "out";
    fs::create_directories(out);
    const fs::path source = make_source("in.mp3", tagged_source_bytes());
    SaveArgs a{source.string()};
    a.output_dir = out.string();
    // A first save makes the very file a second one would produce, so the link set up next leads
    // to a perfect match.
    auto first = run_save(a);
    ASSERT_TRUE(first.ok());
    const fs::path elsewhere = dir.path / "elsewhere.mp3";
    fs::rename(first.new_path(), elsewhere);
    fs::create_symlink(elsewhere, out / "Artist - Song.mp3");

    // This is where a mistake would cost something: taking the link for the result would delete
    // the source while the folder holds no song of its own.
    a.delete_original = true;
    auto run = run_save(a);
    ASSERT_TRUE(run.ok()) << json::serialize(run.result);
    // The key tells that the result was found in place beforehand, which must not be claimed here.
    EXPECT_FALSE(run.result.contains("already_there")) << json::serialize(run.result);
    EXPECT_EQ(run.new_path(), (out / "Artist - Song_1.mp3").string());
    EXPECT_FALSE(fs::is_symlink(run.new_path()));
    EXPECT_EQ(after_id3(read_bytes(run.new_path())), audio());
}

// A layout folder that another account swaps for a link to its own folder while the save
// waits for the cover (a shared target without the sticky bit) never lets the song out of
// the target: the save fails and the source stays.
TEST_F(SaveTest, ALayoutFolderSwappedForALinkDuringTheDownloadNeverSendsTheSongOut) {
    if (auto missing = second_account_missing(OTHER_UID))
        GTEST_SKIP() << *missing;
    struct Case {
        const char* what;
        std::string swapped;  // below the target folder
    };
    fs::permissions(dir.path, fs::perms(0755));
    int n = 0;
    for (const auto& c : std::vector<Case>{
             {"the artist's folder", "Artist"},
             {"the album's folder, in the other account's artist folder", "Artist/Album"},
         }) {
        SCOPED_TRACE(c.what);
        const std::string k = std::to_string(n++);
        const fs::path target = dir.path / ("target" + k);
        const fs::path theirs = dir.path / ("theirs" + k);
        fs::create_directories(target);
        fs::permissions(target, fs::perms(0777));
        fs::create_directories(theirs / "Album");
        // A marker, so the listing further down has a known content to compare with.
        write_bytes(theirs / "Album" / "theirs.txt", "theirs");
        // Renaming the album's folder takes rights on the folder above it, so the artist's folder
        // is made beforehand and given to the other account. In the first case the save makes it.
        if (c.swapped != "Artist")
            fs::create_directories(target / "Artist");
        for (const auto& folder : {theirs, theirs / "Album", target / "Artist"}) {
            // The artist's folder is not there yet in the first case, and chown would fail on it.
            if (fs::exists(folder)) {
                ASSERT_EQ(::chown(folder.c_str(), OTHER_UID, OTHER_UID), 0);
            }
        }
        const fs::path swapped = target / c.swapped;
        // The link leads to the matching level of the foreign tree, so "Artist/Album" still
        // resolves to an existing folder and a save that followed it would succeed in the wrong
        // place.
        const fs::path leads = c.swapped == "Artist" ? theirs : theirs / "Album";
        CoverServer covers(
            {{"/cover.jpg",
              {200, fake_jpeg(100), {}, [&] {
                   // The folder must exist by now for the rename to work, so this also shows that
                   // the save makes the layout folders before it asks for the cover.
                   EXPECT_EQ(run_as_other({"mv", swapped.string(), swapped.string() + ".old"}), 0);
                   EXPECT_EQ(run_as_other({"ln", "-s", leads.string(), swapped.string()}), 0);
               }}}});
        const fs::path source = make_source("in" + k + ".mp3", tagged_source_bytes());
        SaveArgs a{source.string()};
        a.layout = true;
        // With the default values this gives "Artist/Album/Song.mp3", so both folders that get
        // swapped lie on the path.
        a.format_str = "{artist}/{album}/{title}";
        a.output_dir = target.string();
        a.delete_original = true;
        a.coverart_url = covers.url("/cover.jpg");
        auto run = run_save(a);
        // Without the swap the checks below would pass while testing nothing.
        ASSERT_TRUE(fs::is_symlink(swapped)) << "the swap was made";
        std::vector<std::string> outside;
        for (const auto& e : fs::recursive_directory_iterator(theirs))
            outside.push_back(e.path().filename().string());
        // The iterator gives entries in no fixed order.
        std::sort(outside.begin(), outside.end());
        EXPECT_EQ(outside, (std::vector<std::string>{"Album", "theirs.txt"}))
            << json::serialize(run.result);
        // Both ends are accepted here: a success counts if the real path lies inside the target, a
        // failure if the source is unchanged.
        if (run.ok()) {
            const std::string real = fs::canonical(run.new_path()).string();
            // The slash at the end matters: without it "target1" would also match a folder named
            // "target10".
            EXPECT_EQ(real.rfind(fs::canonical(target).string() + "/", 0), 0u) << real;
        } else {
            EXPECT_EQ(read_bytes(source), tagged_source_bytes()) << "the source stays";
        }
    }
}

// The content is not required to be MPEG audio: the tag goes in front and the text behind it stays
// as it was.
TEST_F(SaveTest, AnyRegularFileIsAccepted) {
    fs::path source = make_source("notes.txt", "just some text\n");
    auto run = run_save(SaveArgs{source.string()});
    ASSERT_TRUE(run.ok()) << json::serialize(run.result);
    EXPECT_EQ(after_id3(read_bytes(run.new_path())), "just some text\n");
}

}  // namespace

namespace {

// The text of a text frame in ISO-8859-1 ($00) or UTF-16 with a BOM ($01), as UTF-8.
std::string frame_text(const std::string& data) {
    // Handles the frames a file had before as well as those a save wrote, so a test can compare
    // the text without knowing which of them it has.
    if (!data.empty() && data[0] == '\0') {
        std::string out;
        // The bytes must be unsigned: as a signed char, 0xE9 would be negative and pass the test
        // for ASCII below.
        for (unsigned char c : data.substr(1)) {
            if (c == 0)
                break;
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                // Characters from 80 to FF take two bytes in UTF-8: é is E9, whose upper two bits
                // give C3 and whose lower six give A9.
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    return utf16_frame_text(data);
}

// Adds the encoding byte without a hand-counted length, which the literals with an embedded NUL
// need.
std::string latin1_frame(const std::string& text) {
    return std::string(1, '\0') + text;
}

}  // namespace

// Goes through the optional values. The lyrics need a check of their own, because their frame has
// a language and a description before the text.
TEST_F(SaveTest, FurtherValuesAreWrittenAsUtf16FramesAndLyricsAsUslt) {
    fs::path source = make_source("in.mp3", tagged_source_bytes());
    SaveArgs a{source.string()};
    a.year = "1994";
    a.genre = "Trip-Hop";
    a.label = "Wall of Sound \u2460";
    a.isrc = "GBAAA9400001";
    a.lyrics = "First line\nSecond line \u2602";
    auto run = run_save(a);
    ASSERT_TRUE(run.ok()) << json::serialize(run.result);
    auto tag = read_id3(run.new_path());
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->major_version, 3);
    for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
             {"TYER", a.year}, {"TCON", a.genre}, {"TPUB", a.label}, {"TSRC", a.isrc}}) {
        ASSERT_EQ(tag->count(id), 1u) << id;
        const auto& data = tag->find(id)->data;
        EXPECT_EQ(data[0], '\x01') << id;
        EXPECT_EQ(utf16_frame_text(data), text) << id;
    }
    // TDRC is the date frame of ID3v2.4; a v2.3 tag has the year in TYER.
    EXPECT_FALSE(tag->find("TDRC"));
    ASSERT_EQ(tag->count("USLT"), 1u);
    const std::string& uslt = tag->find("USLT")->data;
    EXPECT_EQ(uslt[0], '\x01');
    // The language follows the encoding byte and takes three bytes, so the description begins at
    // 4.
    EXPECT_EQ(uslt.substr(1, 3), "XXX");
    // An empty description: its byte-order mark (or none) and the two-byte terminator.
    std::size_t text_at = 4;
    if (uslt.compare(4, 2, "\xFF\xFE") == 0 || uslt.compare(4, 2, "\xFE\xFF") == 0)
        text_at += 2;
    ASSERT_EQ(uslt.compare(text_at, 2, std::string(2, '\0')), 0);
    // The text has its own byte-order mark, and with the encoding byte put in front it has the
    // form of a plain text frame. With a mark before the empty description it begins at 4 + 2 + 2
    // = 8.
    EXPECT_EQ(utf16_frame_text(std::string(1, '\x01') + uslt.substr(text_at + 2)), a.lyrics);
    // The frames that were there stay.
    EXPECT_EQ(tag->find("COMM")->data, comm_frame("kept comment"));
    EXPECT_EQ(frame_text(tag->find("TRCK")->data), "7/12");
}

// A source whose year came with a day: empty values, the same year, a new year, values the
// preferences leave out.
TEST_F(SaveTest, EmptyOrLeftOutFurtherValuesKeepTheFramesTheFileHad) {
    struct Case {
        const char* what;
        std::string year;
        std::string genre;
        // Which values may be written at all; a value can be present in the request and still be
        // left out by it.
        tunvera::tag_utils::TagChoice choice;
        std::string year_after;
        const char* day_after;  // TDAT, or nullptr when it is gone
        std::string genre_after;
    };
    tunvera::tag_utils::TagChoice no_genre;
    no_genre.genre = false;
    const std::vector<Case> cases = {
        {"empty", "", "", {}, "1991", "1405", "Rock"},
        {"the same year", "1991", "Rock", {}, "1991", "1405", "Rock"},
        {"a new year", "1994", "Pop", {}, "1994", nullptr, "Pop"},
        {"genre left out", "1994", "Pop", no_genre, "1994", nullptr, "Rock"},
    };
    // TDAT holds day and month, so 1405 beside 1991 is the 14th of May 1991. It belongs to that
    // year and must go when the year changes.
    const std::string bytes = make_id3v23({{"TIT2", latin1_frame("Old Title")},
                                           {"TYER", latin1_frame("1991")},
                                           {"TDAT", latin1_frame("1405")},
                                           {"TCON", latin1_frame("Rock")},
                                           {"TPUB", latin1_frame("Old Label")},
                                           {"TSRC", latin1_frame("USAAA9100001")},
                                           {"USLT", std::string("\0eng\0old words", 14)}}) +
                              audio();
    for (const auto& c : cases) {
        fs::path source = make_source(std::string(c.what) + ".mp3", bytes);
        SaveArgs a{source.string()};
        // The same name as the source, so these saves are made in place and the old frames are at
        // stake in the file itself.
        a.format_str = c.what;
        a.year = c.year;
        a.genre = c.genre;
        a.choice = c.choice;
        auto run = run_save(a);
        ASSERT_TRUE(run.ok()) << c.what << json::serialize(run.result);
        auto tag = read_id3(run.new_path());
        ASSERT_TRUE(tag) << c.what;
        ASSERT_TRUE(tag->find("TYER")) << c.what;
        EXPECT_EQ(frame_text(tag->find("TYER")->data), c.year_after) << c.what;
        // The day stays for an empty or an unchanged year; a frame must not be dropped just
        // because the request names a year.
        if (c.day_after) {
            ASSERT_TRUE(tag->find("TDAT")) << c.what;
            EXPECT_EQ(frame_text(tag->find("TDAT")->data), c.day_after) << c.what;
        } else {
            EXPECT_FALSE(tag->find("TDAT")) << c.what << ": the old day is not the new year's";
        }
        // In the last case the request says "Pop", but the choice leaves the genre out, so "Rock"
        // must remain.
        EXPECT_EQ(frame_text(tag->find("TCON")->data), c.genre_after) << c.what;
        EXPECT_EQ(frame_text(tag->find("TPUB")->data), "Old Label") << c.what;
        EXPECT_EQ(frame_text(tag->find("TSRC")->data), "USAAA9100001") << c.what;
        ASSERT_EQ(tag->count("USLT"), 1u) << c.what;
        EXPECT_NE(tag->find("USLT")->data.find("old words"), std::string::npos) << c.what;
    }
}

// A larger address exists for https, for mzstatic.com or a host below it, and for a last part that
// starts with a size and has an extension. The size becomes 1200x1200 while the letters behind it
// and the extension stay. An empty result means there is none. "notmzstatic.com" shows that the
// host must match at a dot, not just by its ending.
TEST(LargerCoverAddress, OnlyTheImageHostsSizedNamesHaveOne) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://is1-ssl.mzstatic.com/image/thumb/Music/v4/ab/cd/400x400cc.jpg",
         "https://is1-ssl.mzstatic.com/image/thumb/Music/v4/ab/cd/1200x1200cc.jpg"},
        {"https://is5-ssl.mzstatic.com/image/thumb/x/400x400bb.png",
         "https://is5-ssl.mzstatic.com/image/thumb/x/1200x1200bb.png"},
        {"https://mzstatic.com/a/800x800.jpg", "https://mzstatic.com/a/1200x1200.jpg"},
        {"https://example.com/image/400x400cc.jpg", ""},
        {"https://notmzstatic.com/image/400x400cc.jpg", ""},
        {"http://is1-ssl.mzstatic.com/image/400x400cc.jpg", ""},
        {"https://is1-ssl.mzstatic.com/image/cover.jpg", ""},
        {"https://is1-ssl.mzstatic.com/image/400x400cc", ""},
        {"https://is1-ssl.mzstatic.com/image/x400cc.jpg", ""},
        {"https://is1-ssl.mzstatic.com", ""},
        {"", ""},
    };
    for (const auto& [url, larger] : cases)
        EXPECT_EQ(tunvera::tag_utils::larger_cover_address(url), larger) << url;
}
