// Folder scans over the real service: names, links, hidden files, relative paths, refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Makes missing parent folders too, so a nested name such as "sub/deep/c.mp3" can be given
// directly. The content is a single letter, so a listing can go by name and file type but not by
// sound.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Returns the paths in the order of the reply, which the tree walk test relies on. A status other
// than 200 is recorded as a failure without ending the test.
std::vector<std::string> scan(unsigned port, const std::string& folder, bool subfolders) {
    Reply r = post_json(port, "/api/scan",
                        json::object{{"folder_path", folder}, {"include_subfolders", subfolders}});
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> files;
    json::value reply = r.json();
    for (const auto& f : reply.at("files").as_array())
        files.emplace_back(f.as_string());
    return files;
}

std::set<std::string> as_set(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
}

// Each test gets a fresh folder tree and its own server, so added files or changed permissions do
// not reach the next test. The names cover mixed case, a bare ".mp3" and near misses such as
// "track.mp3x".
class Scan : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = start_server();
        root_ = dir_.path / "Music";
        for (const char* name :
             {"Track.MP3", "a.Mp3", ".mp3", "._Song.mp3", "Song.mp3", "track.mp3.bak", "track.mp3x",
              "notes.txt", "sub/b.mp3", "sub/deep/c.mp3", ".hidden/d.mp3", "elsewhere/e.mp3"})
            touch(root_ / name);
        // A folder with a song's name: it must not be listed itself, while f.mp3 inside it turns
        // up in the tree walk.
        fs::create_directories(root_ / "album.mp3");
        touch(root_ / "album.mp3" / "f.mp3");
        // Three links with song names: to a folder, to nothing and to a real file. The flat
        // listing takes the last one; the tree walk lists broken.mp3 as well, but neither lists
        // nor enters linkdir.mp3.
        fs::create_symlink(root_ / "elsewhere", root_ / "linkdir.mp3");
        fs::create_symlink(root_ / "nowhere", root_ / "broken.mp3");
        fs::create_symlink(root_ / "Song.mp3", root_ / "link.mp3");
    }
    // Declared before server_ and therefore destroyed after it, so the server is gone before its
    // music folder is.
    TempDir dir_;
    fs::path root_;
    std::unique_ptr<Server> server_;
};

// A clip of ours (left by a killed run, or of an identification under way) is never listed
// as a song; a name of that shape without its source beside it is the user's own file.
TEST_F(Scan, OurClipsBesideTheirSourcesAreNotListed) {
    touch(root_ / "Song.mp3.temp_snippet.mp3");
    touch(root_ / "sub/b.mp3.temp_snippet.mp3");
    touch(root_ / "gone.mp3.temp_snippet.mp3");
    const std::string r = root_.string();
    for (bool subfolders : {false, true}) {
        SCOPED_TRACE(subfolders ? "tree" : "flat");
        auto files = as_set(scan(server_->port, r, subfolders));
        EXPECT_TRUE(files.contains(r + "/Song.mp3"));
        EXPECT_FALSE(files.contains(r + "/Song.mp3.temp_snippet.mp3"));
        // The flat pass never enters sub, so this check has its weight in the tree pass.
        EXPECT_FALSE(files.contains(r + "/sub/b.mp3.temp_snippet.mp3"));
        EXPECT_TRUE(files.contains(r + "/gone.mp3.temp_snippet.mp3"));
    }
}

TEST_F(Scan, FlatListingTakesRegularMp3FilesOnly) {
    std::string r = root_.string();
    EXPECT_EQ(as_set(scan(server_->port, r, false)),
              (std::set<std::string>{r + "/Track.MP3", r + "/a.Mp3", r + "/.mp3", r + "/._Song.mp3",
                                     r + "/Song.mp3", r + "/link.mp3"}));
}

TEST_F(Scan, TreeWalkIsDepthFirstAndSkipsLinkedFolders) {
    std::string r = root_.string();
    // The blanks around the path and the slash at its end must be gone from the replies: the
    // expected paths are built from the bare root.
    auto files = scan(server_->port, "  " + r + "/  ", true);
    EXPECT_EQ(as_set(files),
              (std::set<std::string>{r + "/Track.MP3", r + "/a.Mp3", r + "/.mp3", r + "/._Song.mp3",
                                     r + "/Song.mp3", r + "/link.mp3", r + "/broken.mp3",
                                     r + "/sub/b.mp3", r + "/sub/deep/c.mp3", r + "/.hidden/d.mp3",
                                     r + "/elsewhere/e.mp3", r + "/album.mp3/f.mp3"}));
    // A folder's own files come before anything below it.
    auto pos = [&](const std::string& f) {
        // A path that is not in the list gets the position files.size(); the set comparison above
        // has already shown that the paths asked for are there.
        return std::find(files.begin(), files.end(), f) - files.begin();
    };
    EXPECT_LT(pos(r + "/Song.mp3"), pos(r + "/sub/b.mp3"));
    // sub holds one song and one subfolder, so depth-first order puts deep/c.mp3 directly after
    // b.mp3, with no other folder's files between.
    EXPECT_EQ(pos(r + "/sub/b.mp3") + 1, pos(r + "/sub/deep/c.mp3"));
}

TEST_F(Scan, RelativeAndLinkedFoldersGiveAbsolutePaths) {
    // A relative name is resolved against the server's working folder. The link is followed
    // because it is the folder asked for, and the replies keep its name "lib" instead of the
    // target's path.
    fs::create_symlink(root_, server_->work_dir / "lib");
    std::string base = server_->work_dir.string() + "/lib";
    EXPECT_TRUE(as_set(scan(server_->port, "lib", false)).count(base + "/Song.mp3"));
    EXPECT_TRUE(as_set(scan(server_->port, "./lib/./", true)).count(base + "/sub/deep/c.mp3"));
}

TEST_F(Scan, RefusesWhatIsNotAFolder) {
    for (std::string bad : {std::string(""), std::string("   "), (root_ / "Song.mp3").string(),
                            (root_ / "missing").string(), (root_ / "broken.mp3").string()}) {
        Reply r = post_json(server_->port, "/api/scan", json::object{{"folder_path", bad}});
        EXPECT_EQ(r.status, 400u) << bad;
        EXPECT_EQ(r.json().at("detail"), "Invalid directory path");
    }
    // An empty folder is a valid request: status 200 with an empty list, unlike the refusals
    // above.
    fs::create_directories(dir_.path / "empty");
    EXPECT_TRUE(scan(server_->port, (dir_.path / "empty").string(), true).empty());
}

TEST_F(Scan, UnreadableFoldersAreSkippedInTheWalk) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every folder";
    fs::permissions(root_ / "sub", fs::perms::none);
    auto files = as_set(scan(server_->port, root_.string(), true));
    EXPECT_TRUE(files.count(root_.string() + "/Song.mp3"));
    EXPECT_FALSE(files.count(root_.string() + "/sub/b.mp3"));
}

TEST_F(Scan, NamesThatAreNotUtf8AreLeftOutWithANote) {
    touch(root_ / "bad\xff.mp3");
    auto files = scan(server_->port, root_.string(), false);
    // The same six files as in the flat listing test; the bad name does not become a seventh.
    EXPECT_EQ(files.size(), 6u);
    EXPECT_NE(server_->read_stderr().find("not valid UTF-8"), std::string::npos);
}

// The page is told what was left out, by a name it can show: a Latin-1 file, a folder whose
// name is not UTF-8 (none of its files is listed), in both kinds of listing.
TEST_F(Scan, NamesThatAreNotUtf8AreNamedInTheReply) {
    touch(root_ / "caf\xe9.mp3");
    touch(root_ / "sub" / "Bj\xf6rk" / "x.mp3");
    const std::string root = root_.string();
    for (bool subfolders : {false, true}) {
        Reply r =
            post_json(server_->port, "/api/scan",
                      json::object{{"folder_path", root}, {"include_subfolders", subfolders}});
        ASSERT_EQ(r.status, 200u) << r.body;
        std::set<std::string> left_out;
        const json::value reply = r.json();
        for (const auto& name : reply.at("not_utf8").as_array())
            left_out.emplace(name.as_string());
        // Each byte that is not UTF-8 shows as U+FFFD. The folder is met in the tree walk alone,
        // and it is named once instead of its file x.mp3.
        std::set<std::string> expected = {root + "/caf\uFFFD.mp3"};
        if (subfolders)
            expected.insert(root + "/sub/Bj\uFFFDrk");
        EXPECT_EQ(left_out, expected) << r.body;
    }
    // A folder without such names gets the reply it always had.
    Reply plain = post_json(server_->port, "/api/scan",
                            json::object{{"folder_path", (root_ / "sub" / "deep").string()},
                                         {"include_subfolders", true}});
    EXPECT_FALSE(plain.json().as_object().contains("not_utf8")) << plain.body;
}

}  // namespace
}  // namespace tunvera::testing
