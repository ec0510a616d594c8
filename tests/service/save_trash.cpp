// What becomes of a removed original: the user's Trash under the server's own HOME (with
// the .trashinfo a file manager restores it by, a shorter name where the original's is too
// long for it), an unlink when the preferences say so, and where the file system has no
// Trash it stays; the reply says which, and why it stayed.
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

// /dev/shm is a mount GIO keeps no Trash on: an original there stays where it is, and the
// reply says so and why, instead of removing it for good where the user asked for the Trash.
// Only a user who chose to delete originals has it removed.
TEST_F(SaveTrash, WhereNoTrashCanTakeTheOriginalItIsKeptWithTheReasonUnlessOriginalsAreDeleted) {
    struct stat shm {};
    struct stat tmp {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path.c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no separate /dev/shm to save from";
    struct Case {
        const char* what;
        const char* originals;
        const char* expected;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"Move originals to the Trash", "trash", "kept", true},
        {"Delete originals", "delete", "removed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = start_server();
        ASSERT_EQ(post_json(server->port, "/api/save-preferences",
                            json::object{{"originals", c.originals}})
                      .status,
                  200u);
        TempDir case_dir;
        const fs::path trash = server->home / ".local/share/Trash";
        const fs::path source_dir = fs::path("/dev/shm") / case_dir.path.filename();
        fs::create_directories(source_dir);
        const fs::path source = source_dir / "in.mp3";
        write_bytes(source, mp3());
        auto reply = post_json(server->port, "/api/save", move_body(source, case_dir.path / "out"));
        const bool source_there = fs::exists(source) && read_bytes(source) == mp3();
        const bool shm_trash =
            fs::exists(fs::path("/dev/shm") / (".Trash-" + std::to_string(::getuid())));
        fs::remove_all(source_dir);
        ASSERT_EQ(reply.status, 200u);
        const json::object got = reply.json().as_object();
        EXPECT_EQ(got.at("success"), true);
        EXPECT_EQ(got.at("original"), c.expected) << reply.body;
        EXPECT_EQ(source_there, c.kept);
        if (c.kept) {
            EXPECT_EQ(got.at("original_reason"),
                      "Trashing on system internal mounts is not supported");
            EXPECT_NE(server->read_stdout().find("Failed to delete original file " +
                                                 source.string() + ": Trashing on system"),
                      std::string::npos);
        } else {
            EXPECT_FALSE(got.contains("original_reason"));
        }
        EXPECT_FALSE(shm_trash);
        EXPECT_EQ(names_in(trash / "files"), std::set<std::string>{});
        EXPECT_EQ(read_bytes(case_dir.path / "out" / "Artist - Song.mp3").empty(), false);
    }
}

// GIO names the Trash's info file after the original (and writes it through a temporary
// file of a longer name still), so a long name leaves no room for ".trashinfo" in a file
// system's 255 bytes: GIO then refuses it, or leaves an empty info file that nothing can
// restore it by. Such an original goes in under a shorter name, and its info file names the
// original path, so that the file manager and the undo both put it back under its own name.
// A name with room goes in as it is.
TEST_F(SaveTrash, AnOriginalWhoseNameIsTooLongForTheTrashGoesInUnderAShorterOne) {
    struct Case {
        const char* what;
        std::string name;
        bool shortened;
    };
    std::string accented;
    while (accented.size() < 245)
        accented += "\xC3\xA9";  // é, two bytes: the cut falls between letters
    const std::vector<Case> cases = {
        {"234 bytes: room for the info file", std::string(230, 'a') + ".mp3", false},
        {"245 bytes: GIO would leave its info file empty", std::string(241, 'g') + ".mp3", true},
        {"251 bytes", std::string(247, 'b') + ".mp3", true},
        {"255 bytes with spaces and a percent sign", "100% " + std::string(246, 'c') + ".mp3",
         true},
        {"252 bytes of two-byte letters", accented + "\xC3\xA9.mp3", true},
        {"two full stops", "d.e" + std::string(244, 'f') + ".mp3", true},
    };
    auto server = start_server();
    const fs::path trash = server->home / ".local/share/Trash";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path source = dir.path / ("in" + std::to_string(i)) / c.name;
        fs::create_directories(source.parent_path());
        write_bytes(source, mp3() + std::to_string(i));
        auto body = move_body(source, dir.path / ("out" + std::to_string(i)));
        body["batch"] = "long" + std::to_string(i);
        auto reply = post_json(server->port, "/api/save", body);
        ASSERT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.json().at("original"), "trashed") << reply.body;
        EXPECT_FALSE(fs::exists(source));
        EXPECT_EQ(names_in(source.parent_path()), std::set<std::string>{});

        // One entry, with its info file beside it naming the original path.
        const auto stored = names_in(trash / "files");
        ASSERT_EQ(stored.size(), 1u);
        const std::string name = *stored.begin();
        EXPECT_EQ(name == c.name, !c.shortened) << name;
        EXPECT_LE(name.size() + std::string(".trashinfo").size(), 255u);
        EXPECT_EQ(read_bytes(trash / "files" / name), mp3() + std::to_string(i));
        ASSERT_EQ(names_in(trash / "info"), std::set<std::string>{name + ".trashinfo"});
        EXPECT_EQ(trashed_from(trash / "info" / (name + ".trashinfo")), source.string());

        auto undone = post_json(server->port, "/api/undo",
                                json::object{{"id", "batch:long" + std::to_string(i)}});
        ASSERT_EQ(undone.status, 200u) << undone.body;
        EXPECT_EQ(undone.json().at("files").at(0).at("undone"), true) << undone.body;
        EXPECT_EQ(read_bytes(source), mp3() + std::to_string(i));
        // What the Trash holds now is the undone copy only.
        for (const auto& left : names_in(trash / "files"))
            EXPECT_EQ(left, "Artist - Song.mp3");
        fs::remove_all(trash);
    }
}

}  // namespace
