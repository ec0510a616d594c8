// Saves killed with SIGKILL at random moments: whatever the moment, every file is as it
// was, completely saved, or deleted by a finished move, and no final name ever holds a
// partial file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/support/cover_server.hpp"
#include "tests/support/fake_recognition.hpp"
#include "tests/support/id3_frames.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tunvera::testing;

namespace {

enum class Mode { copy_beside, move_and_delete, in_place };

json::object body_for(Mode mode, const fs::path& source, const fs::path& out,
                      const std::string& cover) {
    json::object body{
        {"file_path", source.string()}, {"title", "Song"},
        {"artist", "Artist"},           {"album", "Album"},
        {"coverart_url", cover},        {"format_str", mode == Mode::in_place ? "in" : ""},
        {"output_dir", nullptr},        {"delete_original", false}};
    if (mode == Mode::move_and_delete) {
        body["output_dir"] = out.string();
        body["delete_original"] = true;
    }
    return body;
}

// A complete save: the new tag and the source's audio, byte for byte.
bool completely_saved(const fs::path& path, const std::string& audio) {
    auto tag = read_id3(path);
    if (!tag || tag->major_version != 3 || !tag->find("TIT2"))
        return false;
    return utf16_frame_text(tag->find("TIT2")->data) == "Song" && tag->find("APIC") != nullptr &&
           after_id3(read_bytes(path)) == audio;
}

// Saved with `title` and no cover: the new tag and the source's audio, byte for byte.
bool completely_saved_as(const fs::path& path, const std::string& title, const std::string& audio) {
    auto tag = read_id3(path);
    return tag && tag->major_version == 3 && tag->find("TIT2") &&
           utf16_frame_text(tag->find("TIT2")->data) == title &&
           after_id3(read_bytes(path)) == audio;
}

bool is_temporary(const fs::path& path) {
    return path.filename().string().rfind(".tunvera-", 0) == 0;
}

// Every hidden temporary file of ours below `root`.
std::vector<fs::path> temporaries_below(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (is_temporary(entry.path()))
            found.push_back(entry.path());
    return found;
}

TEST(SaveFaults, AKilledSaveNeverTearsOrLosesAFile) {
    // All runs share one state folder, as the runs of one user do: each start removes what
    // the runs killed before it left behind.
    TempDir state;
    ServerOptions options;
    options.env = {{"XDG_STATE_HOME", state.path.string()}};
    TempDir made;
    make_mp3(made.path / "tone.mp3", 300.0);
    std::string original = read_bytes(made.path / "tone.mp3");
    std::string audio = after_id3(original);
    // The cover request marks the start of the file work: copy, tag, check, rename, delete.
    std::atomic<bool> cover_asked{false};
    CoverServer covers({{"/c.jpg", {200, fake_jpeg(300000), {}, [&] { cover_asked = true; }}}});
    auto wait_for_cover = [&] {
        while (!cover_asked)
            sched_yield();
    };

    // How long the file work of an undisturbed save takes, to spread the kills over it.
    auto measure = [&](Mode mode) {
        TempDir dir;
        fs::create_directories(dir.path / "out");
        write_bytes(dir.path / "in.mp3", original);
        auto server = start_server(options);
        cover_asked = false;
        std::chrono::steady_clock::time_point start;
        std::thread watch([&] {
            wait_for_cover();
            start = std::chrono::steady_clock::now();
        });
        auto reply =
            post_json(server->port, "/api/save",
                      body_for(mode, dir.path / "in.mp3", dir.path / "out", covers.url("/c.jpg")));
        watch.join();
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(reply.json().at("success").as_bool()) << reply.body;
        return std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    };
    long long window_us = 0;
    for (Mode m : {Mode::copy_beside, Mode::move_and_delete, Mode::in_place}) {
        window_us = std::max<long long>(window_us, measure(m));
    }
    window_us = std::max<long long>(window_us * 3 / 2, 1000);
    std::cout << "kill window: " << window_us << " us" << std::endl;

    std::mt19937 random(12345);
    std::map<std::string, int> seen;
    constexpr int RUNS = 60;
    std::vector<std::unique_ptr<TempDir>> run_dirs;
    for (int run = 0; run < RUNS; ++run) {
        Mode mode = static_cast<Mode>(run % 3);
        SCOPED_TRACE("run " + std::to_string(run) + " mode " + std::to_string(run % 3));
        TempDir& dir = *run_dirs.emplace_back(std::make_unique<TempDir>());
        fs::create_directories(dir.path / "src");
        fs::create_directories(dir.path / "out");
        fs::path source = dir.path / "src" / "in.mp3";
        write_bytes(source, original);

        auto server = start_server(options);
        if (run > 0) {
            EXPECT_TRUE(temporaries_below(run_dirs[run - 1]->path).empty())
                << "the start did not remove what the killed run before it left";
        }
        cover_asked = false;
        std::thread client([&] {
            try {
                post_json(server->port, "/api/save",
                          body_for(mode, source, dir.path / "out", covers.url("/c.jpg")));
            } catch (const std::exception&) {
                // The connection dies with the server.
            }
        });
        // Most kills during the file work; every fifth anywhere from the request on.
        if (run % 5 != 4)
            wait_for_cover();
        std::uniform_int_distribution<long long> pick(0, window_us);
        std::this_thread::sleep_for(std::chrono::microseconds(pick(random)));
        ::kill(server->pid, SIGKILL);
        ::waitpid(server->pid, nullptr, 0);
        server->pid = -1;
        client.join();

        // The source: as it was, or (in place) completely saved, or (a move) deleted only
        // once its copy is complete.
        if (fs::exists(source)) {
            bool as_it_was = read_bytes(source) == original;
            bool saved = mode == Mode::in_place && completely_saved(source, audio);
            EXPECT_TRUE(as_it_was || saved);
            seen[as_it_was ? "source untouched" : "source tagged in place"]++;
        } else {
            ASSERT_EQ(mode, Mode::move_and_delete) << "the source went missing";
            EXPECT_TRUE(completely_saved(dir.path / "out" / "Artist - Song.mp3", audio));
            seen["source deleted after its move"]++;
        }
        // Every other file under a final name is a complete save.
        for (const auto& folder : {dir.path / "src", dir.path / "out"}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (entry.path() == source)
                    continue;
                if (is_temporary(entry.path())) {
                    seen["temporary file left"]++;
                    continue;
                }
                EXPECT_TRUE(completely_saved(entry.path(), audio)) << entry.path();
                seen["complete copy"]++;
            }
        }
    }
    for (const auto& [what, n] : seen)
        std::cout << what << ": " << n << std::endl;

    // One more start: nothing of any killed run is left anywhere.
    auto last = start_server(options);
    for (const auto& dir : run_dirs)
        EXPECT_TRUE(temporaries_below(dir->path).empty()) << dir->path;
}

// Batches of rename-in-place saves (the original replaced by its tagged version under a new
// name, in folders, emptied folders removed) killed at random moments: every song is there
// exactly once, whole, at its old path or at its new one, and tagged when at its new one. Songs are
// told apart by their audio, counted and compared before and after.
TEST(SaveFaults, AKilledRenameInPlaceBatchKeepsEverySongExactlyOnce) {
    TempDir state;
    TempDir made;
    ServerOptions options;
    options.env = {{"XDG_STATE_HOME", state.path.string()}};
    constexpr int SONGS = 8;
    std::vector<std::string> originals;
    for (int i = 0; i < SONGS; ++i) {
        fs::path p = made.path / ("s" + std::to_string(i) + ".mp3");
        make_mp3(p, 20.0, 300 + 70 * i);
        originals.push_back(read_bytes(p));
    }
    auto old_path = [](const fs::path& lib, int i) {
        return lib / ("disc" + std::to_string(i % 2)) / ("d" + std::to_string(i)) / "in.mp3";
    };
    auto new_path = [](const fs::path& lib, int i) {
        return lib / "Artist" / ("Song " + std::to_string(i) + ".mp3");
    };
    auto body = [](const fs::path& lib, const fs::path& source, int i) {
        return json::object{{"file_path", source.string()},
                            {"title", "Song " + std::to_string(i)},
                            {"artist", "Artist"},
                            {"album", "Album"},
                            {"coverart_url", ""},
                            {"format_str", "{artist}/{title}"},
                            {"output_dir", lib.string()},
                            {"delete_original", false},
                            {"layout", true},
                            {"replace_original", true},
                            {"remove_empty_folders_below", lib.string()}};
    };
    auto make_library = [&](const fs::path& lib) {
        for (int i = 0; i < SONGS; ++i) {
            fs::create_directories(old_path(lib, i).parent_path());
            write_bytes(old_path(lib, i), originals[i]);
        }
    };
    // Originals removed, not sent to the Trash: the original is replaced by its tagged version
    // where it stands and then renamed. (With the Trash the tagged copy is placed first and
    // the original trashed after, so a kill between the two leaves both, whole.)
    auto started = [&] {
        auto server = start_server(options);
        post_json(server->port, "/api/save-preferences", json::object{{"originals", "delete"}});
        return server;
    };
    auto run_batch = [&](unsigned port, const fs::path& lib) {
        for (int i = 0; i < SONGS; ++i) {
            if (fs::exists(old_path(lib, i)))
                post_json(port, "/api/save", body(lib, old_path(lib, i), i));
        }
    };

    // How long an undisturbed batch takes, to spread the kills over it.
    long long batch_us = 0;
    {
        TempDir lib;
        make_library(lib.path);
        auto server = started();
        auto start = std::chrono::steady_clock::now();
        run_batch(server->port, lib.path);
        batch_us = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
        for (int i = 0; i < SONGS; ++i)
            ASSERT_TRUE(fs::exists(new_path(lib.path, i))) << i;
        EXPECT_EQ(fs::directory_iterator(lib.path) != fs::directory_iterator(), true);
        EXPECT_FALSE(fs::exists(lib.path / "disc0")) << "emptied folders are removed";
    }
    std::cout << "batch: " << batch_us << " us" << std::endl;

    std::mt19937 random(2468);
    std::uniform_int_distribution<long long> pick(0, batch_us);
    std::map<std::string, int> seen;
    constexpr int RUNS = 24;
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempDir lib;
        make_library(lib.path);
        auto server = started();
        std::thread client([&] {
            try {
                run_batch(server->port, lib.path);
            } catch (const std::exception&) {
                // The connection dies with the server.
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(pick(random)));
        ::kill(server->pid, SIGKILL);
        ::waitpid(server->pid, nullptr, 0);
        server->pid = -1;
        client.join();
        // The next start removes the temporary files the killed run left.
        auto next = started();

        // Count every file by the song its audio is.
        std::vector<int> count(SONGS, 0);
        for (const auto& entry : fs::recursive_directory_iterator(lib.path)) {
            if (!entry.is_regular_file())
                continue;
            ASSERT_FALSE(is_temporary(entry.path())) << entry.path();
            const std::string audio = after_id3(read_bytes(entry.path()));
            int song = -1;
            for (int i = 0; i < SONGS; ++i)
                if (audio == after_id3(originals[i]))
                    song = i;
            ASSERT_GE(song, 0) << "not a whole song: " << entry.path();
            ++count[song];
            const std::string title = "Song " + std::to_string(song);
            const bool tagged = completely_saved_as(entry.path(), title, audio);
            if (entry.path() == old_path(lib.path, song)) {
                // As it was, or already its tagged version, about to move.
                EXPECT_TRUE(read_bytes(entry.path()) == originals[song] || tagged);
                seen[tagged ? "at its old path, tagged" : "at its old path, untouched"]++;
            } else {
                ASSERT_EQ(entry.path(), new_path(lib.path, song));
                EXPECT_TRUE(tagged) << "nothing untagged under the new name";
                seen["at its new path, tagged"]++;
            }
        }
        for (int i = 0; i < SONGS; ++i)
            EXPECT_EQ(count[i], 1) << "song " << i;

        // The batch goes on after the kill and finishes the library.
        run_batch(next->port, lib.path);
        for (int i = 0; i < SONGS; ++i)
            EXPECT_TRUE(completely_saved_as(new_path(lib.path, i), "Song " + std::to_string(i),
                                            after_id3(originals[i])))
                << i;
    }
    for (const auto& [what, n] : seen)
        std::cout << what << ": " << n << std::endl;
    EXPECT_GT(seen["at its old path, untouched"], 0);
    EXPECT_GT(seen["at its new path, tagged"], 0);
}

// Identifications killed at random moments, a clip beside the source or (for a name too
// long for that) in the private clip folder: the next start removes every clip, and a scan
// lists the songs only.
TEST(SaveFaults, AKilledIdentificationLeavesNoClipAfterTheNextStart) {
    TempDir state;
    TempDir tmp;
    TempDir music;
    make_mp3(music.path / "song.mp3", 30);
    const std::string long_name = std::string(240, 'n') + ".mp3";
    fs::copy_file(music.path / "song.mp3", music.path / long_name);
    FakeRecognition fake;
    ServerOptions options;
    options.recognition_url = fake.base_url();
    options.env = {{"XDG_STATE_HOME", state.path.string()}, {"TMPDIR", tmp.path.string()}};
    auto leftovers = [&] {
        std::vector<fs::path> found;
        for (const auto& root : {music.path, tmp.path})
            for (const auto& entry : fs::recursive_directory_iterator(root))
                if (entry.path().string().find("temp_snippet") != std::string::npos ||
                    entry.path().filename().string().rfind("tunvera-clips-", 0) == 0)
                    found.push_back(entry.path());
        return found;
    };

    std::mt19937 random(54321);
    std::uniform_int_distribution<int> pick_ms(0, 1500);
    int left_by_kill = 0;
    constexpr int RUNS = 16;
    for (int run = 0; run <= RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto server = start_server(options);
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
        if (run == RUNS)
            break;
        // Recognition answers too late: the kill always comes during the identification.
        fake.push(slow_reply(std::chrono::seconds(10)));
        const fs::path source = music.path / (run % 2 ? long_name : "song.mp3");
        std::thread client([&] {
            try {
                post_json(server->port, "/api/identify", {{"file_path", source.string()}});
            } catch (const std::exception&) {
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(pick_ms(random)));
        ::kill(server->pid, SIGKILL);
        ::waitpid(server->pid, nullptr, 0);
        server->pid = -1;
        client.join();
        left_by_kill += !leftovers().empty();
    }
    std::cout << "runs that left a clip when killed: " << left_by_kill << " of " << RUNS
              << std::endl;
    EXPECT_GT(left_by_kill, 0) << "no kill came while a clip existed: the test proves nothing";

    auto server = start_server(options);
    Reply scanned =
        post_json(server->port, "/api/scan", json::object{{"folder_path", music.path.string()}});
    ASSERT_EQ(scanned.status, 200u);
    EXPECT_EQ(scanned.json().at("files").as_array().size(), 2u) << scanned.body;
}

}  // namespace

namespace {

// A second run starting beside a live one (another port, the same user) leaves the live
// run's clip alone: only the journals of dead runs are acted on.
TEST(SaveFaults, AStartLeavesTheFilesOfALiveRunAlone) {
    TempDir state;
    TempDir music;
    make_mp3(music.path / "song.mp3", 30);
    const fs::path clip = music.path / "song.mp3.temp_snippet.mp3";
    FakeRecognition fake;
    fake.push(slow_reply(std::chrono::seconds(4)));
    ServerOptions options;
    options.recognition_url = fake.base_url();
    options.env = {{"XDG_STATE_HOME", state.path.string()}};
    auto live = start_server(options);
    std::thread client([&] {
        post_json(live->port, "/api/identify", {{"file_path", (music.path / "song.mp3").string()}});
    });
    while (fake.received().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(clip));

    auto second = start_server(options);
    EXPECT_TRUE(fs::exists(clip)) << "a starting run removed the clip of a live one";
    client.join();
    EXPECT_FALSE(fs::exists(clip));
}

}  // namespace

namespace {

// A source swapped for a FIFO while its save waits for the cover: the save fails with the
// reason and the service goes on answering, instead of waiting for someone to open the FIFO.
TEST(SaveFaults, ASourceSwappedForAFifoFailsWithoutHoldingTheService) {
    for (Mode mode : {Mode::copy_beside, Mode::in_place}) {
        SCOPED_TRACE(mode == Mode::in_place ? "in place" : "copy beside");
        TempDir dir;
        const fs::path source = dir.path / "in.mp3";
        make_mp3(source, 5);
        CoverServer covers({{"/c.jpg", {200, fake_jpeg(1000), {}, [&] {
                                            fs::remove(source);
                                            ::mkfifo(source.c_str(), 0600);
                                        }}}});
        auto server = start_server();
        auto saving = std::async(std::launch::async, [&] {
            return post_json(server->port, "/api/save",
                             body_for(mode, source, dir.path, covers.url("/c.jpg")));
        });
        ASSERT_EQ(saving.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the save waits on the FIFO";
        Reply saved = saving.get();
        EXPECT_EQ(saved.status, 200u);
        EXPECT_FALSE(saved.json().at("success").as_bool()) << saved.body;
        EXPECT_NE(saved.body.find("not a regular file"), std::string::npos) << saved.body;
        EXPECT_EQ(get(server->port, "/api/config").status, 200u);
    }
}

}  // namespace
