// Stopping the service mid-identification leaves neither a clip nor a child behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_recognition.hpp"
#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
        if (condition())
            return true;
    return condition();
}

// A killed child whose parent is gone may linger as a zombie until someone reaps it.
bool process_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    if (!(stat >> pid_text >> name >> state))
        return false;
    return state != "Z" && state != "X";
}

TEST(Shutdown, ATerminatedServerRemovesItsClipAndKillsItsChildren) {
    TempDir dir;
    fs::path song = dir.path / "song.mp3";
    fs::path clip = dir.path / "song.mp3.temp_snippet.mp3";
    make_mp3(song, 30);

    // An ffmpeg that records its pid and then never ends.
    fs::path bin = dir.path / "bin";
    fs::create_directories(bin);
    fs::path pid_file = dir.path / "ffmpeg.pid";
    std::ofstream(bin / "ffmpeg") << "#!/bin/bash\necho $$ > " << pid_file.string()
                                  << "\n: > \"${@: -1}\" 2>/dev/null\nexec sleep 600\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);

    FakeRecognition fake;
    ServerOptions options;
    options.recognition_url = fake.base_url();
    options.path_prefix = bin.string();
    auto server = start_server(options);

    std::thread client([&] {
        post_json(server->port, "/api/identify", boost::json::object{{"file_path", song.string()}});
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    int ffmpeg_pid = 0;
    std::ifstream(pid_file) >> ffmpeg_pid;
    ASSERT_GT(ffmpeg_pid, 0);
    std::ofstream(clip) << "half a clip";  // what ffmpeg would have written so far

    ::kill(server->pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(server->pid, &status, 0), server->pid);
    server->pid = -1;
    client.join();

    EXPECT_TRUE(eventually([&] { return !process_alive(ffmpeg_pid); }, 5s));
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_TRUE(fs::exists(song));
}

}  // namespace
}  // namespace tunvera::testing
