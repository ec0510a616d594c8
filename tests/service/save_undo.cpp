// Undoing saves from the history on a real server with a real Trash under its HOME: a copy,
// a move that trashed its original and a file tagged in place each come back byte for byte;
// a changed copy or a taken old path is left alone with the reason; a second undo is refused.
// An undo killed at any moment is finished by the next start; a full disk and the Trash of
// another disk on real file systems of the test's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "tests/support/id3_frames.hpp"
#include "tests/support/server_harness.hpp"
#include "tests/support/tag_tools.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tunvera::testing;

namespace {

json::object save_body(const fs::path& source, const std::string& format,
                       const std::optional<fs::path>& out, bool remove, const std::string& batch,
                       const std::optional<fs::path>& tidy_below = std::nullopt) {
    json::object body{{"file_path", source.string()},
                      {"title", "Song " + source.stem().string()},
                      {"artist", "Artist"},
                      {"album", "Album"},
                      {"coverart_url", ""},
                      {"format_str", format},
                      {"output_dir", out ? json::value(out->string()) : json::value(nullptr)},
                      {"delete_original", remove}};
    if (!batch.empty())
        body["batch"] = batch;
    if (tidy_below)  // the folders the original leaves empty go too, and come back with it
        body["remove_empty_folders_below"] = tidy_below->string();
    return body;
}

// Every file below `folder` by its path relative to it, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder))
        return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            out[fs::relative(entry.path(), folder).string()] = read_bytes(entry.path());
    }
    return out;
}

std::string entry_id(unsigned port, const std::string& new_path) {
    auto history = get(port, "/api/library-history").json().as_object();
    for (const auto& v : history.at("saves").as_array()) {
        if (v.at("new_path") == new_path.c_str())
            return std::string(v.at("id").as_string());
    }
    return "";
}

json::object undo(unsigned port, const std::string& id, unsigned expected_status = 200) {
    auto reply = post_json(port, "/api/undo", json::object{{"id", id}});
    EXPECT_EQ(reply.status, expected_status) << reply.body;
    return reply.json().as_object();
}

// A server whose library and home Trash live in `data`, and the record of its temporary
// files in `data`/state, kept across restarts as a user's home keeps them.
std::unique_ptr<Server> server_on(const fs::path& data) {
    ServerOptions options;
    options.env = {{"XDG_DATA_HOME", data.string()}, {"XDG_STATE_HOME", (data / "state").string()}};
    return start_server(options);
}

std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        static const char* const HEX = "0123456789abcdef";
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 15];
    }
    return hex;
}

void kill_now(Server& server) {
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    server.pid = -1;
}

// The history's rows of the entry `id`.
std::vector<json::object> entry_rows(unsigned port, const std::string& id) {
    std::vector<json::object> rows;
    auto history = get(port, "/api/library-history").json().as_object();
    for (const auto& v : history.at("saves").as_array()) {
        if (v.at("id") == id.c_str())
            rows.push_back(v.as_object());
    }
    return rows;
}

// The Path= line of a .trashinfo, as it is written.
std::string path_line(const fs::path& info) {
    std::ifstream in(info);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Path=", 0) == 0)
            return line;
    }
    return "";
}

class SaveUndo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static TempDir made;
        for (int hz : {440, 550, 660}) {
            make_mp3(made.path / (std::to_string(hz) + ".mp3"), 1.0, hz);
            tones_.push_back(read_bytes(made.path / (std::to_string(hz) + ".mp3")));
        }
    }
    static inline std::vector<std::string> tones_;
    TempDir dir;
};

TEST_F(SaveUndo, ACopyAMoveAndAnInPlaceSaveOfANestedFolderComeBackByteForByte) {
    auto server = start_server();
    const fs::path lib = dir.path / "lib";
    fs::create_directories(lib / "a" / "b");
    write_bytes(lib / "a" / "one.mp3", tones_[0]);
    write_bytes(lib / "a" / "b" / "two.mp3", tones_[1]);
    write_bytes(lib / "three.mp3", tones_[2]);
    const fs::path trash = server->home / ".local/share/Trash";

    struct Case {
        fs::path source;
        std::string format;
        std::optional<fs::path> out;
        bool remove;
        std::string batch;
        bool layout = false;
    };
    write_bytes(lib / "four.mp3", tones_[1]);
    fs::create_directories(dir.path / "laid");
    const std::vector<Case> cases = {
        {lib / "a" / "one.mp3", "", dir.path / "copies", false, "b1"},
        {lib / "a" / "b" / "two.mp3", "", dir.path / "moved", true, "b2"},
        {lib / "three.mp3", "three", std::nullopt, false, ""},
        // Into folders the save makes, which the undo takes away again.
        {lib / "four.mp3", "{artist}/{album}/{title}", dir.path / "laid", false, "b3", true},
    };
    const auto before = files_below(lib);
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        auto body = save_body(c.source, c.format, c.out, c.remove, c.batch, lib);
        if (c.layout)
            body["layout"] = true;
        auto reply = post_json(server->port, "/api/save", body);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const std::string new_path(reply.json().at("new_path").as_string());
        ids.push_back(entry_id(server->port, new_path));
        ASSERT_FALSE(ids.back().empty()) << new_path;
    }
    EXPECT_EQ(ids[0], "batch:b1");
    EXPECT_EQ(ids[1], "batch:b2");
    EXPECT_EQ(ids[2].rfind("save:", 0), 0u) << ids[2];
    EXPECT_NE(files_below(lib), before);        // moved and tagged meanwhile
    EXPECT_FALSE(fs::exists(lib / "a" / "b"));  // emptied by the move
    EXPECT_TRUE(fs::exists(dir.path / "laid" / "Artist" / "Album" / "Song four.mp3"));

    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        auto done = undo(server->port, id);
        ASSERT_EQ(done.at("files").as_array().size(), 1u);
        EXPECT_EQ(done.at("files").at(0).at("undone"), true) << json::serialize(done);
        // Recorded: a second undo is refused.
        auto again = undo(server->port, id, 409);
        EXPECT_EQ(again.at("detail"), "This entry was undone already");
    }
    EXPECT_EQ(files_below(lib), before);
    EXPECT_EQ(files_below(dir.path / "copies"), (std::map<std::string, std::string>{}));
    EXPECT_EQ(files_below(dir.path / "moved"), (std::map<std::string, std::string>{}));
    // The folders the layout save made are gone; the folder it saved into stays.
    EXPECT_TRUE(fs::is_directory(dir.path / "laid"));
    EXPECT_TRUE(fs::is_empty(dir.path / "laid"));
    // No original is left in the Trash; what it holds are the three removed copies, each
    // with its .trashinfo.
    const auto in_trash = files_below(trash / "files");
    EXPECT_EQ(in_trash.size(), 3u);
    for (const auto& [name, bytes] : in_trash) {
        for (const auto& [path, original] : before)
            EXPECT_NE(bytes, original) << name << " is the original " << path;
        EXPECT_TRUE(fs::exists(trash / "info" / (name + ".trashinfo"))) << name;
    }
    EXPECT_EQ(files_below(trash / "info").size(), 3u);

    // The history says what each undo did.
    auto history = get(server->port, "/api/library-history").json().as_object();
    for (const auto& v : history.at("saves").as_array())
        EXPECT_EQ(v.at("undone").at("undone"), true) << json::serialize(v);
}

// The folders an undo takes away are only those the save made and nothing else holds: not
// one that was there before, not one holding a hidden file, never the folder saved into.
TEST_F(SaveUndo, AnUndoRemovesOnlyTheEmptyFoldersItsSaveMade) {
    auto server = start_server();
    fs::create_directories(dir.path / "in");
    const fs::path out = dir.path / "out";
    fs::create_directories(out / "Artist");  // there before: only "Album" below it is made
    struct Case {
        std::string name;
        std::string hidden;  // a file someone put into the made folder meanwhile
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"one", "", {"Artist"}},
        {"two", "Artist/Album/.DS_Store", {"Artist", "Artist/Album"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir.path / "in" / (c.name + ".mp3");
        write_bytes(source, tones_[0]);
        auto body = save_body(source, "{artist}/{album}/{title}", out, false, c.name);
        body["layout"] = true;
        auto reply = post_json(server->port, "/api/save", body);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        ASSERT_TRUE(fs::exists(out / "Artist" / "Album" / ("Song " + c.name + ".mp3")));
        if (!c.hidden.empty())
            write_bytes(out / c.hidden, "x");
        auto done = undo(server->port, "batch:" + c.name);
        EXPECT_EQ(done.at("files").at(0).at("undone"), true) << json::serialize(done);
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            if (entry.is_directory())
                left.push_back(fs::relative(entry.path(), out).string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(read_bytes(source), tones_[0]);
    }
}

// A saved file saved again (another template, another folder, its copy moved there): the
// history holds both saves, and undoing them newest first brings back the first copy, then
// nothing but the original, with no folder left over from either.
TEST_F(SaveUndo, ASavedFileSavedAgainIsUndoneStepByStep) {
    auto server = start_server();
    fs::create_directories(dir.path / "in");
    const fs::path source = dir.path / "in" / "one.mp3";
    write_bytes(source, tones_[0]);
    const fs::path first_out = dir.path / "first";
    const fs::path second_out = dir.path / "second";

    auto body = save_body(source, "{artist}/{title}", first_out, false, "copy");
    body["layout"] = true;
    auto reply = post_json(server->port, "/api/save", body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const std::string copy(reply.json().at("new_path").as_string());
    EXPECT_EQ(copy, (first_out / "Artist" / "Song one.mp3").string());
    const std::string copy_bytes = read_bytes(copy);

    // The copy's own values are those of the source, and it is known as a file Tunvera tagged.
    body = save_body(copy, "{album}/{artist} - {title}", second_out, true, "again");
    body["title"] = "Song one";
    body["layout"] = true;
    body["replace_original"] = true;
    reply = post_json(server->port, "/api/save", body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const std::string moved(reply.json().at("new_path").as_string());
    EXPECT_EQ(moved, (second_out / "Album" / "Artist - Song one.mp3").string());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(read_bytes(source), tones_[0]);
    const auto tags = ffprobe_tags(moved);
    EXPECT_EQ(tags.at("title"), "Song one");
    EXPECT_EQ(tags.at("album"), "Album");

    auto records = post_json(server->port, "/api/library-records",
                             json::object{{"files", json::array{source.string(), moved}}});
    ASSERT_EQ(records.status, 200u);
    const json::value kept = records.json();
    const auto& known = kept.at("records").as_array();
    EXPECT_EQ(known.at(0).at("saved").at("new_path"), copy.c_str());
    EXPECT_EQ(known.at(1).at("tagged_from").at("source"), copy.c_str());
    EXPECT_EQ(entry_id(server->port, copy), "batch:copy");
    EXPECT_EQ(entry_id(server->port, moved), "batch:again");

    auto done = undo(server->port, "batch:again");
    EXPECT_EQ(done.at("files").at(0).at("undone"), true) << json::serialize(done);
    EXPECT_EQ(read_bytes(copy), copy_bytes);
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_TRUE(fs::is_empty(second_out));

    done = undo(server->port, "batch:copy");
    EXPECT_EQ(done.at("files").at(0).at("undone"), true) << json::serialize(done);
    EXPECT_TRUE(fs::is_empty(first_out));
    EXPECT_EQ(read_bytes(source), tones_[0]);
    EXPECT_EQ(files_below(dir.path / "in").size(), 1u);
}

TEST_F(SaveUndo, AChangedCopyOrATakenOldPathIsLeftAloneWithTheReason) {
    auto server = start_server();
    fs::create_directories(dir.path / "in");
    write_bytes(dir.path / "in" / "one.mp3", tones_[0]);
    write_bytes(dir.path / "in" / "two.mp3", tones_[1]);
    auto copy = post_json(server->port, "/api/save",
                          save_body(dir.path / "in" / "one.mp3", "", dir.path / "out", false, "c"));
    auto move = post_json(server->port, "/api/save",
                          save_body(dir.path / "in" / "two.mp3", "", dir.path / "out", true, "m"));
    ASSERT_EQ(copy.status, 200u);
    ASSERT_EQ(move.status, 200u);
    const std::string copied(copy.json().at("new_path").as_string());
    const std::string moved(move.json().at("new_path").as_string());

    write_bytes(copied, read_bytes(copied) + "edited");  // the user changed the copy since
    auto changed = undo(server->port, "batch:c");
    EXPECT_EQ(changed.at("files").at(0).at("undone"), false);
    EXPECT_EQ(changed.at("files").at(0).at("reason"), "it has changed since the save");
    EXPECT_TRUE(fs::exists(copied));

    write_bytes(dir.path / "in" / "two.mp3", "someone else's");
    auto taken = undo(server->port, "batch:m");
    EXPECT_EQ(taken.at("files").at(0).at("undone"), false);
    EXPECT_EQ(taken.at("files").at(0).at("reason").as_string(),
              "its old path is taken: " + (dir.path / "in" / "two.mp3").string());
    EXPECT_TRUE(fs::exists(moved));
    EXPECT_EQ(read_bytes(dir.path / "in" / "two.mp3"), "someone else's");

    auto unknown = post_json(server->port, "/api/undo", json::object{{"id", "batch:none"}});
    EXPECT_EQ(unknown.status, 404u);
}

// An undo killed between its steps is not recorded; the next undo finds what the stopped one
// did, does the rest and reports the song undone. The stopped states are made by hand here;
// the kill loop below reaches them by timing.
TEST_F(SaveUndo, AnUndoStoppedBetweenItsStepsIsFinishedByTheNextOne) {
    auto server = start_server();
    const fs::path trash = server->home / ".local/share/Trash";
    const fs::path out = dir.path / "out";
    fs::create_directories(out);
    // What a stopped run left, given the song's path before the save and the saved file.
    using Stopped = std::function<void(const fs::path& source, const fs::path& made)>;
    struct Case {
        const char* what;
        std::string format;  // "": the built-in name
        bool move;
        bool in_place;
        Stopped stopped;
    };
    fs::file_time_type source_time;  // of the song before its save
    const std::vector<Case> cases = {
        {"the original back, the copy not yet removed", "", true, false,
         [&](const fs::path& source, const fs::path&) {
             fs::rename(trash / "files" / source.filename(), source);
             fs::remove(trash / "info" / (source.filename().string() + ".trashinfo"));
         }},
        {"the copy in the Trash, one of the folders its save made removed",
         "{artist}/{album}/{title}", false, false,
         [&](const fs::path&, const fs::path& made) {
             const std::string name = made.filename().string();
             fs::create_directories(trash / "files");
             fs::create_directories(trash / "info");
             fs::rename(made, trash / "files" / name);
             std::ofstream(trash / "info" / (name + ".trashinfo"))
                 << "[Trash Info]\nPath=" << made.string()
                 << "\nDeletionDate=2026-01-01T00:00:00\n";
             fs::remove(made.parent_path());  // killed on the way up
         }},
        {"the old tag back in place", "", false, true,
         [&](const fs::path& source, const fs::path&) {
             write_bytes(source, tones_[2]);
             fs::last_write_time(source, source_time);
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path source = dir.path / ("in" + std::to_string(i)) / "song.mp3";
        fs::create_directories(source.parent_path());
        write_bytes(source, tones_[2]);
        source_time = fs::last_write_time(source);
        const std::string batch = "s" + std::to_string(i);
        auto body =
            save_body(source, c.in_place ? "song" : c.format,
                      c.in_place ? std::nullopt : std::optional<fs::path>(out), c.move, batch);
        if (!c.format.empty())
            body["layout"] = true;
        auto reply = post_json(server->port, "/api/save", body);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const fs::path made(std::string(reply.json().at("new_path").as_string()));
        ASSERT_NE(read_bytes(made), tones_[2]);
        c.stopped(source, made);

        auto done = undo(server->port, "batch:" + batch);
        EXPECT_EQ(done.at("files").at(0).at("undone"), true) << json::serialize(done);
        EXPECT_EQ(read_bytes(source), tones_[2]);
        EXPECT_TRUE(fs::is_empty(out)) << "a file or folder of the save is left";
        EXPECT_EQ(undo(server->port, "batch:" + batch, 409).at("detail"),
                  "This entry was undone already");
    }
}

// A save that found its result under its new path already (a byte-identical song saved
// after the first one) made nothing there: that file is the first save's. Its undo brings
// back its own original only, and the first save's undo still takes its file away.
TEST_F(SaveUndo, UndoingASaveThatFoundItsResultThereLeavesThatFileToTheSaveThatMadeIt) {
    auto server = start_server();
    struct Case {
        const char* what;
        bool move;  // the second save's original goes to the Trash
    };
    const std::vector<Case> cases = {
        {"a copy", false},
        {"a move, its original in the Trash", true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path in = dir.path / ("in" + std::to_string(i));
        const fs::path out = dir.path / ("out" + std::to_string(i));
        fs::create_directories(in);
        write_bytes(in / "first.mp3", tones_[0]);
        write_bytes(in / "second.mp3", tones_[0]);
        const std::string first = "first" + std::to_string(i);
        const std::string second = "second" + std::to_string(i);
        auto body = save_body(in / "first.mp3", "", out, false, first);
        body["title"] = "Song";
        auto reply = post_json(server->port, "/api/save", body);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const fs::path made(std::string(reply.json().at("new_path").as_string()));
        const std::string made_bytes = read_bytes(made);

        body = save_body(in / "second.mp3", "", out, c.move, second);
        body["title"] = "Song";
        reply = post_json(server->port, "/api/save", body);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.json().at("already_there"), true) << reply.body;
        EXPECT_EQ(reply.json().at("new_path"), made.string().c_str());
        EXPECT_EQ(fs::exists(in / "second.mp3"), !c.move);

        auto done = undo(server->port, "batch:" + second);
        EXPECT_EQ(done.at("files").at(0).at("undone"), true) << json::serialize(done);
        EXPECT_EQ(read_bytes(in / "second.mp3"), tones_[0]);
        ASSERT_TRUE(fs::exists(made)) << "the first save's file went with the second's undo";
        EXPECT_EQ(read_bytes(made), made_bytes);
        // The memory still knows it as a file Tunvera tagged.
        auto records = post_json(server->port, "/api/library-records",
                                 json::object{{"files", json::array{made.string()}}});
        EXPECT_TRUE(records.json().at("records").at(0).at("tagged_from").is_object())
            << records.body;

        done = undo(server->port, "batch:" + first);
        EXPECT_EQ(done.at("files").at(0).at("undone"), true) << json::serialize(done);
        EXPECT_FALSE(fs::exists(made));
        EXPECT_EQ(files_below(in), (std::map<std::string, std::string>{{"first.mp3", tones_[0]},
                                                                       {"second.mp3", tones_[0]}}));
    }
}

// A file tagged in place through a link: the save tagged the file the link leads to, so its
// undo puts the old tag back there and leaves the link a link. A link that leads to another
// file since, or to nothing, is left alone with the reason.
TEST_F(SaveUndo, AnInPlaceSaveThroughALinkIsUndoneInTheFileItTagged) {
    auto server = start_server();
    using After = std::function<void(const fs::path& link, const fs::path& real)>;
    struct Case {
        const char* what;
        After after;
        bool undone;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the link as the save left it", [](const fs::path&, const fs::path&) {}, true, ""},
        {"the link leads to another file since",
         [&](const fs::path& link, const fs::path& real) {
             write_bytes(real.parent_path() / "other.mp3", tones_[1]);
             fs::remove(link);
             fs::create_symlink(real.parent_path() / "other.mp3", link);
         },
         false, "it has changed since the save"},
        {"the file it leads to is gone",
         [](const fs::path&, const fs::path& real) { fs::remove(real); }, false,
         "it is no longer there"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path real = dir.path / ("real" + std::to_string(i)) / "kept.mp3";
        const fs::path link = dir.path / ("links" + std::to_string(i)) / "song.mp3";
        fs::create_directories(real.parent_path());
        fs::create_directories(link.parent_path());
        write_bytes(real, tones_[2]);
        fs::create_symlink(real, link);
        const std::string batch = "link" + std::to_string(i);
        auto reply = post_json(server->port, "/api/save",
                               save_body(link, "song", std::nullopt, false, batch));
        ASSERT_EQ(reply.status, 200u) << reply.body;
        ASSERT_EQ(reply.json().at("new_path"), link.string().c_str());
        ASSERT_TRUE(fs::is_symlink(link));
        ASSERT_NE(read_bytes(real), tones_[2]);
        const std::string tagged = read_bytes(real);
        c.after(link, real);
        const std::string link_target_before = fs::read_symlink(link).string();

        auto done = undo(server->port, "batch:" + batch);
        EXPECT_EQ(done.at("files").at(0).at("undone"), c.undone) << json::serialize(done);
        EXPECT_EQ(done.at("files").at(0).at("reason"), c.reason.c_str());
        ASSERT_TRUE(fs::is_symlink(link)) << "the link became a file of its own";
        EXPECT_EQ(fs::read_symlink(link).string(), link_target_before);
        if (c.undone) {
            EXPECT_EQ(read_bytes(real), tones_[2]);
        } else if (fs::exists(real)) {
            EXPECT_EQ(read_bytes(real), tagged);
        }
        if (fs::exists(real.parent_path() / "other.mp3")) {
            EXPECT_EQ(read_bytes(real.parent_path() / "other.mp3"), tones_[1]);
        }
        // Nothing beside the link: no temporary file, no copy.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()), 1);
    }
}

// An original comes back only into the folder it was saved from. That folder (removed by the
// save's tidying) is made again; a link put in its place since, or in place of a folder above
// it, or a linked folder on its old path that leads elsewhere since, would take it elsewhere:
// the undo leaves it in the Trash and the copy where it is, and says why.
TEST_F(SaveUndo, AnOriginalIsNeverPutBackThroughALinkThatWasNotThereAtTheSave) {
    auto server = start_server();
    const fs::path trash = server->home / ".local/share/Trash";
    // Given the test's folder for the case: the folder the source is saved from, as named.
    using Setup = std::function<fs::path(const fs::path& root)>;
    using After = std::function<void(const fs::path& root)>;
    struct Case {
        const char* what;
        Setup source_folder;
        After after;  // once the save has moved the original to the Trash
        bool undone;
        std::string reason;  // what it starts with
    };
    auto plain = [](const fs::path& root) { return root / "lib" / "a" / "b"; };
    const std::vector<Case> cases = {
        {"its folders made again", plain, [](const fs::path&) {}, true, ""},
        {"its folder a link now", plain,
         [](const fs::path& root) {
             fs::create_directories(root / "lib" / "a");
             fs::create_directories(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", root / "lib" / "a" / "b");
         },
         false, "a link or a file stands where its old folder was: "},
        {"a folder above it a link now", plain,
         [](const fs::path& root) {
             fs::create_directories(root / "elsewhere" / "b");
             fs::create_directory_symlink(root / "elsewhere", root / "lib" / "a");
         },
         false, "a link or a file stands where its old folder was: "},
        {"saved through a linked folder that leads elsewhere since",
         [](const fs::path& root) {
             fs::create_directories(root / "real" / "b");
             fs::create_directories(root / "elsewhere" / "b");
             fs::create_directories(root / "lib");
             fs::create_directory_symlink(root / "real", root / "lib" / "a");
             return root / "lib" / "a" / "b";
         },
         [](const fs::path& root) {
             fs::remove(root / "lib" / "a");
             fs::create_directory_symlink(root / "elsewhere", root / "lib" / "a");
         },
         false, "its old folder leads elsewhere now: "},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path root = dir.path / ("case" + std::to_string(i));
        const fs::path source = c.source_folder(root) / "song.mp3";
        fs::create_directories(source.parent_path());
        write_bytes(source, tones_[i % 3]);
        const std::string batch = "folder" + std::to_string(i);
        auto reply = post_json(server->port, "/api/save",
                               save_body(source, "", root / "out", true, batch, root / "lib"));
        ASSERT_EQ(reply.status, 200u) << reply.body;
        ASSERT_EQ(reply.json().at("original"), "trashed");
        const fs::path copy(std::string(reply.json().at("new_path").as_string()));
        c.after(root);

        auto done = undo(server->port, "batch:" + batch);
        const std::string reason(done.at("files").at(0).at("reason").as_string());
        EXPECT_EQ(done.at("files").at(0).at("undone"), c.undone) << json::serialize(done);
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        if (c.undone) {
            EXPECT_EQ(read_bytes(source), tones_[i % 3]);
            EXPECT_FALSE(fs::exists(copy));
        } else {
            EXPECT_TRUE(fs::exists(copy));
            EXPECT_EQ(read_bytes(trash / "files" / "song.mp3"), tones_[i % 3]);
            EXPECT_EQ(files_below(root / "elsewhere"), (std::map<std::string, std::string>{}));
        }
        fs::remove_all(trash);
    }
}

// A file tagged in place whose old tag the store cannot keep is saved all the same, and its
// reply says that it cannot be undone; every other reply is as before, without the member.
TEST_F(SaveUndo, ASaveThatCannotBeUndoneSaysSoInItsReply) {
    struct Case {
        const char* what;
        bool in_place;
        bool store_blocked;  // a file stands where the store's folder goes
    };
    const std::vector<Case> cases = {
        {"in place, its old tag kept", true, false},
        {"in place, the store unable to keep it", true, true},
        {"a copy, the store unable to keep anything", false, true},
        {"a copy", false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path data = dir.path / ("data" + std::to_string(i));
        fs::create_directories(data / "Tunvera");
        if (c.store_blocked)
            write_bytes(data / "Tunvera" / "undo", "not a folder");
        auto server = server_on(data);
        const fs::path song = dir.path / ("in" + std::to_string(i)) / "song.mp3";
        fs::create_directories(song.parent_path());
        write_bytes(song, tones_[0]);
        const auto out = c.in_place ? std::nullopt : std::optional<fs::path>(dir.path / "out");
        auto reply = post_json(server->port, "/api/save",
                               save_body(song, c.in_place ? "song" : "", out, false, ""));
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const std::string new_path(reply.json().at("new_path").as_string());
        json::object expected{{"success", true}, {"new_path", new_path}};
        const bool undoable = !(c.in_place && c.store_blocked);
        if (!undoable)
            expected["undoable"] = false;
        EXPECT_EQ(reply.body, json::serialize(expected));
        const auto rows = entry_rows(server->port, entry_id(server->port, new_path));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at("cannot_undo").is_null(), undoable) << json::serialize(rows[0]);
        fs::remove_all(dir.path / "out");
    }
}

// The store prunes its own old tags past 30 days; other files that stand in its folder, by
// whatever name and however old, are not its to remove.
TEST_F(SaveUndo, TheOldTagStorePrunesOnlyItsOwnFiles) {
    const fs::path data = dir.path / "data";
    const fs::path store = data / "Tunvera" / "undo";
    fs::create_directories(store);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
    const auto lately = fs::file_time_type::clock::now() - std::chrono::hours(24 * 10);
    enum class Kind { file, folder, link };
    struct Case {
        std::string name;
        Kind kind;
        bool old;
        bool pruned;
    };
    const std::vector<Case> cases = {
        {"old-tag-abcdefghij", Kind::file, true, true},
        {"old-tag-0123456789", Kind::file, false, false},
        {"notes.txt", Kind::file, true, false},
        {"old-tag-abcdefghij.txt", Kind::file, true, false},
        {"old-tag-short", Kind::file, true, false},
        {"old-tag-klmnopqrst", Kind::link, true, false},
        {"old-tag-uvwxyzABCD", Kind::folder, true, false},
    };
    const fs::path linked = dir.path / "linked.txt";
    write_bytes(linked, "someone's file");
    fs::last_write_time(linked, long_ago);
    for (const auto& c : cases) {
        const fs::path at = store / c.name;
        if (c.kind == Kind::file)
            write_bytes(at, "x");
        else if (c.kind == Kind::folder)
            fs::create_directory(at);
        else
            fs::create_symlink(linked, at);
        if (c.kind != Kind::link)
            fs::last_write_time(at, c.old ? long_ago : lately);
    }
    auto server = server_on(data);
    const fs::path song = dir.path / "song.mp3";
    write_bytes(song, tones_[0]);
    auto reply =
        post_json(server->port, "/api/save", save_body(song, "song", std::nullopt, false, "kept"));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    ASSERT_EQ(reply.json().at("success"), true) << reply.body;
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(store / c.name)), !c.pruned) << c.name;
    EXPECT_EQ(read_bytes(linked), "someone's file");
    // The new old tag is kept beside them.
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(store)) {
        const std::string name = entry.path().filename().string();
        kept += name.size() == 18 && name.rfind("old-tag-", 0) == 0 &&
                        std::none_of(cases.begin(), cases.end(),
                                     [&](const Case& c) { return c.name == name; })
                    ? 1
                    : 0;
    }
    EXPECT_EQ(kept, 1);
}

// kill -9 at moments spread over the undo of a batch (two moves whose originals went to the
// Trash, two copies into folders their save made, two files tagged in place), then a restart,
// which finishes an undo that was begun. Each song is then whole at its path from before the
// save with the entry undone, or everything is as the save left it with the entry not undone,
// and its undo then works.
TEST_F(SaveUndo, KilledAtAnyMomentOfAnUndoTheRestartLeavesEverySongOnceAndWhole) {
    const fs::path data = dir.path / "data";
    const fs::path lib = dir.path / "lib";
    const fs::path out = dir.path / "out";
    struct Song {
        std::string name;
        bool move = false;
        bool in_place = false;
        std::string bytes;
    };
    std::vector<Song> songs;
    std::map<std::string, std::string> before;  // path -> SHA-256 before each save
    for (int i = 0; i < 6; ++i) {
        const fs::path made = dir.path / ("tone" + std::to_string(i) + ".mp3");
        make_mp3(made, 8.0, 300 + 110 * i);  // long enough to hash and copy for a while
        songs.push_back({"s" + std::to_string(i) + ".mp3", i < 2, i >= 4, read_bytes(made)});
        before[songs.back().name] = sha256(songs.back().bytes);
    }
    // Every file of the library folder and the target, by its SHA-256.
    auto state = [&] {
        std::map<std::string, std::string> all;
        for (const auto& [name, bytes] : files_below(lib))
            all[name] = sha256(bytes);
        for (const auto& [name, bytes] : files_below(out))
            all["out/" + name] = sha256(bytes);
        return all;
    };
    // An original the undo left in the Trash, if any.
    auto original_in_trash = [&] {
        for (const auto& [name, bytes] : files_below(data / "Trash" / "files")) {
            for (const auto& song : songs) {
                if (bytes == song.bytes)
                    return name;
            }
        }
        return std::string();
    };

    constexpr int ROUNDS = 16;
    std::chrono::microseconds undo_time{0};
    int finished_by_restart = 0;  // no reply came, yet the undo is done after the restart
    for (int round = 0; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(lib);
        fs::create_directories(lib);
        for (const auto& song : songs)
            write_bytes(lib / song.name, song.bytes);
        auto server = server_on(data);
        const std::string id = "batch:k" + std::to_string(round);
        for (const auto& song : songs) {
            // The copies go into folders their save makes, which their undo takes away.
            const bool copy = !song.in_place && !song.move;
            const auto target = song.in_place ? std::nullopt : std::optional<fs::path>(out);
            const std::string format = song.in_place ? fs::path(song.name).stem().string()
                                       : copy        ? "{artist}/{album}/{title}"
                                                     : "";
            auto body = save_body(lib / song.name, format, target, song.move, id.substr(6));
            if (copy)
                body["layout"] = true;
            auto reply = post_json(server->port, "/api/save", body);
            ASSERT_EQ(reply.status, 200u) << reply.body;
        }
        const auto saved = state();
        ASSERT_NE(saved, before);

        bool replied = true;
        if (round == 0) {  // unkilled: how long an undo takes
            const auto start = std::chrono::steady_clock::now();
            undo(server->port, id);
            undo_time = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            kill_now(*server);
        } else {
            auto pending = std::async(std::launch::async, [&] {
                try {
                    return post_json(server->port, "/api/undo", json::object{{"id", id}}).status ==
                           200;
                } catch (const std::exception&) {
                    return false;
                }
            });
            std::this_thread::sleep_for(undo_time * (round - 1) / (ROUNDS - 1));
            kill_now(*server);
            replied = pending.get();
        }

        server = server_on(data);
        const auto rows = entry_rows(server->port, id);
        ASSERT_EQ(rows.size(), songs.size());
        if (state() == before) {
            for (const auto& row : rows)
                EXPECT_EQ(row.at("undone").at("undone"), true) << json::serialize(row);
            finished_by_restart += replied ? 0 : 1;
        } else {
            ASSERT_EQ(state(), saved) << "neither as before the save nor as the save left it";
            for (const auto& row : rows)
                EXPECT_TRUE(row.at("undone").is_null()) << json::serialize(row);
            auto done = undo(server->port, id);
            for (const auto& file : done.at("files").as_array())
                EXPECT_EQ(file.at("undone"), true) << json::serialize(file);
            EXPECT_EQ(state(), before);
        }
        EXPECT_EQ(undo(server->port, id, 409).at("detail"), "This entry was undone already");
        EXPECT_EQ(original_in_trash(), "");
        EXPECT_TRUE(fs::is_empty(out)) << "a folder the copies' save made is left";
    }
    EXPECT_GT(finished_by_restart, 0)
        << "no kill fell inside an undo of " << undo_time.count() << " µs";
}

// The disk that holds the library (a real ext2 file system, filled up by a filler file) has
// no room for the old tag (600 KB) of a file tagged in place: the save is done, and its entry
// says that it cannot be undone and why.
TEST_F(SaveUndo, ASaveInPlaceOnAFullDiskIsDoneAndItsEntrySaysItCannotBeUndone) {
    PrivateMount disk(dir.path / "disk", 8 << 20);
    if (!disk.reason.empty())
        GTEST_SKIP() << disk.reason;
    const fs::path data = disk.where / "data";
    auto server = server_on(data);
    const fs::path song = dir.path / "song.mp3";
    write_bytes(song, make_id3v23({{"TIT2", std::string(1, '\0') + "Old"}}, 600 << 10) +
                          after_id3(tones_[0]));
    // A first save, so that the memory has its pages before the disk fills up.
    write_bytes(dir.path / "first.mp3", tones_[1]);
    ASSERT_EQ(post_json(server->port, "/api/save",
                        save_body(dir.path / "first.mp3", "", dir.path / "out", false, ""))
                  .status,
              200u);
    {
        std::ofstream filler(disk.where / "filler", std::ios::binary);
        const std::string block(1 << 16, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    // Room for the memory's few pages, not for the old tag.
    fs::resize_file(disk.where / "filler", fs::file_size(disk.where / "filler") - (192 << 10));

    auto reply =
        post_json(server->port, "/api/save", save_body(song, "song", std::nullopt, false, "full"));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.json().at("success"), true) << reply.body;
    EXPECT_EQ(reply.json().at("undoable"), false) << reply.body;
    auto tag = read_id3(song);
    ASSERT_TRUE(tag && tag->find("TIT2"));
    EXPECT_EQ(utf16_frame_text(tag->find("TIT2")->data), "Song song");
    EXPECT_EQ(after_id3(read_bytes(song)), after_id3(tones_[0]));

    const auto rows = entry_rows(server->port, "batch:full");
    ASSERT_EQ(rows.size(), 1u);
    const std::string why(rows[0].at("cannot_undo").as_string());
    EXPECT_EQ(why.rfind("Its old tag could not be kept: ", 0), 0u) << why;
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    auto done = undo(server->port, "batch:full");
    EXPECT_EQ(done.at("files").at(0).at("undone"), false);
    EXPECT_EQ(done.at("files").at(0).at("reason"), why.c_str());
    // Nothing half-written is left of the old tag.
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        EXPECT_EQ(entry.path().filename().string().rfind("old-tag-", 0), std::string::npos)
            << entry.path();
    }
}

// An original on another disk (a real ext2 file system of the test's own) goes to the Trash
// at that disk's top, whose .trashinfo names it relative to the top; the undo finds it there
// and puts it back, for both kinds of such Trash.
TEST_F(SaveUndo, AnOriginalInTheTrashAtTheTopOfAnotherDiskComesBack) {
    PrivateMount disk(dir.path / "disk", 8 << 20);
    if (!disk.reason.empty())
        GTEST_SKIP() << disk.reason;
    const std::string uid = std::to_string(::getuid());
    struct Case {
        const char* what;
        bool shared;  // the top holds a .Trash for every user (sticky, writable by all)
        fs::path trash;
    };
    const std::vector<Case> cases = {
        {"a Trash of this user's own at the top", false, disk.where / (".Trash-" + uid)},
        {"this user's folder of the shared Trash", true, disk.where / ".Trash" / uid},
    };
    auto server = start_server();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        if (c.shared) {
            fs::create_directory(disk.where / ".Trash");
            fs::permissions(disk.where / ".Trash", fs::perms::all | fs::perms::sticky_bit);
        }
        const std::string folder = "in" + std::to_string(i);
        const fs::path source = disk.where / folder / "song.mp3";
        fs::create_directories(source.parent_path());
        write_bytes(source, tones_[i]);
        const std::string batch = "t" + std::to_string(i);
        auto reply = post_json(server->port, "/api/save",
                               save_body(source, "", dir.path / "out", true, batch));
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.json().at("original"), "trashed");
        EXPECT_EQ(read_bytes(c.trash / "files" / "song.mp3"), tones_[i]);
        EXPECT_EQ(path_line(c.trash / "info" / "song.mp3.trashinfo"),
                  "Path=" + folder + "/song.mp3");

        auto done = undo(server->port, "batch:" + batch);
        EXPECT_EQ(done.at("files").at(0).at("undone"), true) << json::serialize(done);
        EXPECT_EQ(read_bytes(source), tones_[i]);
        EXPECT_EQ(files_below(c.trash), (std::map<std::string, std::string>{}));
        EXPECT_EQ(files_below(dir.path / "out"), (std::map<std::string, std::string>{}));
    }
}

}  // namespace
