// What becomes of a removed original: the user's Trash under the server's own HOME (with
// the .trashinfo a file manager restores it by), an unlink when the preferences say so,
// and an unlink where the file system has no Trash; the reply says which.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/id3_frames.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tunvera::testing;

namespace {

json::object move_body(const fs::path& source, const fs::path& out) {
    return json::object{{"file_path", source.string()}, {"title", "Song"},
                        {"artist", "Artist"},           {"album", "Album"},
                        {"coverart_url", ""},           {"format_str", ""},
                        {"output_dir", out.string()},   {"delete_original", true}};
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    if (fs::is_directory(folder)) {
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
    }
    return names;
}

// The Path= line of a .trashinfo, percent-decoded.
std::string trashed_from(const fs::path& info) {
    std::ifstream in(info);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Path=", 0) != 0)
            continue;
        std::string path;
        for (std::size_t i = 5; i < line.size(); ++i) {
            if (line[i] == '%' && i + 2 < line.size()) {
                path += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                path += line[i];
            }
        }
        return path;
    }
    return "";
}

class SaveTrash : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static TempDir made;
        make_mp3(made.path / "tone.mp3", 1.0);
        mp3_ = new std::string(read_bytes(made.path / "tone.mp3"));
    }
    static const std::string& mp3() { return *mp3_; }
    TempDir dir;

  private:
    static inline std::string* mp3_ = nullptr;
};

struct PreferenceCase {
    const char* what;
    const char* originals;  // nullptr: never chosen
    const char* expected;
};

TEST_F(SaveTrash, AMovedOriginalGoesWhereThePreferenceSays) {
    const std::vector<PreferenceCase> cases = {
        {"never chosen", nullptr, "trashed"},
        {"Move originals to the Trash", "trash", "trashed"},
        {"Delete originals", "delete", "removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = start_server();
        const fs::path trash = server->home / ".local/share/Trash";
        if (c.originals) {
            auto chosen = post_json(server->port, "/api/save-preferences",
                                    json::object{{"originals", c.originals}});
            ASSERT_EQ(chosen.status, 200u);
        }
        TempDir case_dir;
        // A space and a percent sign: the .trashinfo escapes them.
        const fs::path source = case_dir.path / "my 100% song.mp3";
        write_bytes(source, mp3());
        auto reply = post_json(server->port, "/api/save", move_body(source, case_dir.path / "out"));
        ASSERT_EQ(reply.status, 200u);
        const std::string new_path = (case_dir.path / "out" / "Artist - Song.mp3").string();
        // The new member comes after the specified ones.
        EXPECT_EQ(reply.body,
                  json::serialize(json::object{
                      {"success", true}, {"new_path", new_path}, {"original", c.expected}}));
        EXPECT_FALSE(fs::exists(source));
        if (std::string(c.expected) == "trashed") {
            EXPECT_EQ(names_in(trash / "files"), std::set<std::string>{"my 100% song.mp3"});
            EXPECT_EQ(read_bytes(trash / "files" / "my 100% song.mp3"), mp3());
            ASSERT_EQ(names_in(trash / "info"),
                      std::set<std::string>{"my 100% song.mp3.trashinfo"});
            EXPECT_EQ(trashed_from(trash / "info" / "my 100% song.mp3.trashinfo"), source.string());
        } else {
            EXPECT_EQ(names_in(trash / "files"), std::set<std::string>{});
        }
    }
}

TEST_F(SaveTrash, OriginalsOfTheSameNameAreAllKeptInTheTrash) {
    auto server = start_server();
    const fs::path trash = server->home / ".local/share/Trash";
    std::vector<std::string> sources;
    for (const char* folder : {"a", "b", "c"}) {
        fs::create_directories(dir.path / folder);
        const fs::path source = dir.path / folder / "in.mp3";
        write_bytes(source, mp3() + folder);  // each original told apart by its last byte
        sources.push_back(source.string());
        auto reply = post_json(server->port, "/api/save", move_body(source, dir.path / "out"));
        ASSERT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.json().at("original"), "trashed");
    }
    ASSERT_EQ(names_in(trash / "files").size(), 3u);
    std::set<std::string> restored_from;
    for (const auto& name : names_in(trash / "info")) {
        const std::string from = trashed_from(trash / "info" / name);
        restored_from.insert(from);
        const std::string stored = name.substr(0, name.size() - std::string(".trashinfo").size());
        const std::string folder = fs::path(from).parent_path().filename().string();
        EXPECT_EQ(read_bytes(trash / "files" / stored), mp3() + folder) << name;
    }
    EXPECT_EQ(restored_from, std::set<std::string>(sources.begin(), sources.end()));
}

// /dev/shm is a mount GIO keeps no Trash on: the original is removed there, and the reply
// says so instead of claiming it can be restored.
TEST_F(SaveTrash, WhereNoTrashCanBeUsedTheOriginalIsRemovedAndTheReplySaysSo) {
    struct stat shm {};
    struct stat tmp {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path.c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no separate /dev/shm to save from";
    auto server = start_server();
    const fs::path trash = server->home / ".local/share/Trash";
    const fs::path source_dir = fs::path("/dev/shm") / dir.path.filename();
    fs::create_directories(source_dir);
    const fs::path source = source_dir / "in.mp3";
    write_bytes(source, mp3());
    auto reply = post_json(server->port, "/api/save", move_body(source, dir.path / "out"));
    const std::set<std::string> left_in_shm = names_in(source_dir);
    const bool shm_trash =
        fs::exists(fs::path("/dev/shm") / (".Trash-" + std::to_string(::getuid())));
    fs::remove_all(source_dir);
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json().at("original"), "removed");
    EXPECT_EQ(left_in_shm, std::set<std::string>{});
    EXPECT_FALSE(shm_trash);
    EXPECT_EQ(names_in(trash / "files"), std::set<std::string>{});
    EXPECT_EQ(!read_bytes(dir.path / "out" / "Artist - Song.mp3").empty(), true);
}

}  // namespace
