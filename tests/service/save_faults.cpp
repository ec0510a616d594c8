// Saves killed with SIGKILL at random moments: whatever the moment, every file is as it
// was, completely saved, or deleted by a finished move, and no final name ever holds a
// partial file.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "tests/support/cover_server.hpp"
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

bool is_temporary(const fs::path& path) {
    return path.filename().string().rfind(".tunvera-", 0) == 0;
}

TEST(SaveFaults, AKilledSaveNeverTearsOrLosesAFile) {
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
        auto server = start_server();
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
    for (int run = 0; run < RUNS; ++run) {
        Mode mode = static_cast<Mode>(run % 3);
        SCOPED_TRACE("run " + std::to_string(run) + " mode " + std::to_string(run % 3));
        TempDir dir;
        fs::create_directories(dir.path / "src");
        fs::create_directories(dir.path / "out");
        fs::path source = dir.path / "src" / "in.mp3";
        write_bytes(source, original);

        auto server = start_server();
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
}

}  // namespace
