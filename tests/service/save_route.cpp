// POST /api/save on a real server over loopback: refusals, a full save with its cover from
// a local server, and the console message when the cover cannot be had.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/cover_server.hpp"
#include "tests/support/id3_frames.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tunvera::testing;

namespace {

json::object save_body(const std::string& file_path, const std::string& coverart_url = "",
                       std::optional<std::string> output_dir = std::nullopt,
                       bool delete_original = false) {
    // A missing output_dir is sent as JSON null, not left out, so the request has the same eight
    // members whatever the arguments are.
    return json::object{
        {"file_path", file_path},
        {"title", "Song"},
        {"artist", "Artist"},
        {"album", "Album"},
        {"coverart_url", coverart_url},
        {"format_str", ""},
        {"output_dir", output_dir ? json::value(*output_dir) : json::value(nullptr)},
        {"delete_original", delete_original}};
}

// Fixture with one server and one song for the suite and a new folder for each test. The server is
// reachable from the tests because they need its port and its console output.
class SaveRoute : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = start_server().release();
        // The folder is only needed until the song has been read into memory; tests write their
        // sources from that string.
        static TempDir made;
        make_mp3(made.path / "tone.mp3", 1.0);
        mp3_ = new std::string(read_bytes(made.path / "tone.mp3"));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static Server& server() { return *server_; }
    static const std::string& mp3() { return *mp3_; }
    TempDir dir;

  private:
    static inline Server* server_ = nullptr;
    static inline std::string* mp3_ = nullptr;
};

TEST_F(SaveRoute, RefusesWhatIsNotAnExistingRegularFile) {
    fs::create_directory(dir.path / "folder.mp3");
    // The link's target is never created. The link itself exists, so a check that does not follow
    // it would wrongly accept this path.
    fs::create_symlink(dir.path / "nowhere.mp3", dir.path / "broken.mp3");
    // Covers an empty path, a missing file, a folder with a song's extension and a dangling link.
    // They share one answer, a 400, unlike a save that fails later, which is a 200 with an
    // outcome.
    for (const std::string& path :
         {std::string(), (dir.path / "missing.mp3").string(), (dir.path / "folder.mp3").string(),
          (dir.path / "broken.mp3").string()}) {
        auto reply = post_json(server().port, "/api/save", save_body(path));
        EXPECT_EQ(reply.status, 400u) << path;
        EXPECT_EQ(reply.json(), json::parse(R"({"detail":"Original file not found"})")) << path;
    }
    // Equality with the end iterator means that the folder is empty: the refused request put
    // nothing into it.
    EXPECT_EQ(fs::directory_iterator(dir.path / "folder.mp3"), fs::directory_iterator());
}

TEST_F(SaveRoute, SavesATaggedCopyWithItsCoverIntoAnotherFolder) {
    std::string picture = fake_jpeg(20000);
    // Serves the picture under this one path. The exact bytes are kept in a variable so that they
    // can be compared with the cover in the saved file.
    CoverServer covers({{"/c.jpg", {200, picture, {}, {}}}});
    write_bytes(dir.path / "in.mp3", mp3());
    auto reply = post_json(server().port, "/api/save",
                           save_body((dir.path / "in.mp3").string(), covers.url("/c.jpg"),
                                     (dir.path / "out").string(), true));
    ASSERT_EQ(reply.status, 200u);
    std::string expected_path = (dir.path / "out" / "Artist - Song.mp3").string();
    // Members in this order; the removed original went to the server's Trash.
    EXPECT_EQ(reply.body,
              json::serialize(json::object{
                  {"success", true}, {"new_path", expected_path}, {"original", "trashed"}}));
    EXPECT_FALSE(fs::exists(dir.path / "in.mp3"));
    auto tag = read_id3(expected_path);
    ASSERT_TRUE(tag);
    // Major version 3 means ID3v2.3, which is why the text is then read as UTF-16.
    EXPECT_EQ(tag->major_version, 3);
    EXPECT_EQ(utf16_frame_text(tag->find("TALB")->data), "Album");
    EXPECT_EQ(parse_apic(tag->find("APIC")->data)->picture, picture);
    EXPECT_EQ(after_id3(read_bytes(expected_path)), after_id3(mp3()));
}

TEST_F(SaveRoute, ACoverAnswering404IsReportedOnTheConsoleAndTheSaveSucceeds) {
    // With no paths registered, this server answers a request for any address with 404, so the
    // download fails without a real network.
    CoverServer covers({});
    write_bytes(dir.path / "in.mp3", mp3());
    auto reply = post_json(server().port, "/api/save",
                           save_body((dir.path / "in.mp3").string(), covers.url("/gone.jpg")));
    ASSERT_EQ(reply.status, 200u);
    auto result = reply.json().as_object();
    EXPECT_TRUE(result.at("success").as_bool());
    // Only the start of the message is fixed. The rest gives the cause, whose wording is left
    // open.
    EXPECT_NE(server().read_stdout().find("Failed to download/attach cover art: "),
              std::string::npos)
        << server().read_stdout();
    auto tag = read_id3(std::string(result.at("new_path").as_string()));
    ASSERT_TRUE(tag);
    EXPECT_EQ(utf16_frame_text(tag->find("TIT2")->data), "Song");
    // The title was written and the picture is absent, so a failed cover costs the file nothing
    // but its cover.
    EXPECT_FALSE(tag->find("APIC"));
}

// Asked for, the reply tells what became of the cover after the members it always has;
// not asked for, the reply is the one it always was.
TEST_F(SaveRoute, TheReplyTellsWhetherTheCoverWasWrittenWhenAsked) {
    CoverServer covers({{"/c.jpg", {200, fake_jpeg(5000), {}, {}}}});
    struct Case {
        const char* what;
        std::string url;
        bool asked;
        const char* cover;  // nullptr: no "cover" member
        bool has_reason;
    };
    // A reason is expected only for a cover that was asked about and failed. An empty address is
    // not a failure and gives "none". The last case fails like the second, but the reply must not
    // mention it.
    const std::vector<Case> cases = {
        {"written", covers.url("/c.jpg"), true, "written", false},
        {"404", covers.url("/gone.jpg"), true, "failed", true},
        {"no address", "", true, "none", false},
        {"404, not asked", covers.url("/gone.jpg"), false, nullptr, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own source and its own output folder, named after the source's stem
        // ("in0", "in1"). In a shared folder the later cases would meet the earlier result and get
        // a suffix or an "already_there" member.
        const fs::path in = dir.path / ("in" + std::to_string(n++) + ".mp3");
        write_bytes(in, mp3());
        json::object body = save_body(in.string(), c.url, (dir.path / in.stem()).string());
        if (c.asked)
            body["report_cover"] = true;
        auto reply = post_json(server().port, "/api/save", body);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const std::string new_path = (dir.path / in.stem() / "Artist - Song.mp3").string();
        json::object expected{{"success", true}, {"new_path", new_path}};
        if (c.cover)
            expected["cover"] = c.cover;
        // Without a reason the whole reply is known and is compared as text. The reason is free
        // wording, so the remaining case is checked member by member.
        if (!c.has_reason) {
            EXPECT_EQ(reply.body, json::serialize(expected));
            continue;
        }
        const json::object got = reply.json().as_object();
        // The four are success, new_path, cover and cover_reason. Position 2, counted from zero,
        // must be the cover, so that the members a client already knows keep their places at the
        // front.
        ASSERT_EQ(got.size(), 4u) << reply.body;
        EXPECT_EQ(std::next(got.begin(), 2)->key(), "cover");
        EXPECT_EQ(got.at("cover"), "failed");
        EXPECT_NE(std::string(got.at("cover_reason").as_string()).find("404"), std::string::npos)
            << reply.body;
        auto tag = read_id3(new_path);
        ASSERT_TRUE(tag);
        EXPECT_FALSE(tag->find("APIC"));
    }
}

TEST_F(SaveRoute, AFailedSaveIsAnOutcomeWithTheReason) {
    write_bytes(dir.path / "in.mp3", mp3());
    // A regular file stands where the output folder should be, so the folder cannot be made or
    // entered and the system reports "Not a directory".
    write_bytes(dir.path / "blocker", "x");
    auto reply = post_json(
        server().port, "/api/save",
        save_body((dir.path / "in.mp3").string(), "", (dir.path / "blocker").string(), true));
    ASSERT_EQ(reply.status, 200u);
    auto result = reply.json().as_object();
    EXPECT_FALSE(result.at("success").as_bool());
    EXPECT_EQ(result.begin()->key(), "success");
    EXPECT_NE(std::string(result.at("message").as_string()).find("Not a directory"),
              std::string::npos);
    EXPECT_EQ(result.at("reason"), "file_error");
    // Exactly success, message and reason: a failed save names no new path and says nothing of the
    // original.
    EXPECT_EQ(result.size(), 3u);
    // The request asked for the original to be deleted, but this may only happen after a
    // successful save.
    EXPECT_TRUE(fs::exists(dir.path / "in.mp3"));
}

}  // namespace
