// Stopping the service mid-identification leaves neither a clip nor a child behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_recognition.hpp"
#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A killed child whose parent is gone may linger as a zombie until someone reaps it.
bool process_alive(int pid) {
    // Linux puts the pid, the command name in parentheses and a state letter first in this file,
    // so three whitespace-separated reads reach the state: from "4242 (sleep) S ..." it is "S".
    // This relies on a command name without spaces.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text;
    std::string name;
    std::string state;
    // A process that is gone and reaped has no such file, so the reads fail and it counts as dead.
    if (!(stat >> pid_text >> name >> state))
        return false;
    return state != "Z" && state != "X";
}

TEST(Shutdown, ATerminatedServerRemovesItsClipAndKillsItsChildren) {
    TempDir dir;
    fs::path song = dir.path / "song.mp3";
    // This has to be the name the server gives its clip. The test creates the file itself further
    // down, so a server that removed some other name would leave it behind and fail the check.
    fs::path clip = dir.path / "song.mp3.temp_snippet.mp3";
    make_mp3(song, 30);

    // An ffmpeg that records its pid and then never ends.
    fs::path bin = dir.path / "bin";
    fs::create_directories(bin);
    fs::path pid_file = dir.path / "ffmpeg.pid";
    // `exec` turns the shell into sleep without changing its pid, so the recorded number stays the
    // one to watch. `${@: -1}` is the last argument, here the output file, which is created empty.
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // anyone runs it.
    std::ofstream(bin / "ffmpeg") << "#!/bin/bash\necho $$ > " << pid_file.string()
                                  << "\n: > \"${@: -1}\" 2>/dev/null\nexec sleep 600\n";
    // The new file has no execute bit by itself, and without one it could not be started as
    // ffmpeg.
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);

    FakeRecognition fake;
    ServerOptions options;
    options.recognition_url = fake.base_url();
    options.path_prefix = bin.string();
    auto server = start_server(options);

    // The request cannot finish while ffmpeg hangs, so it needs a thread of its own. The thread
    // uses `server` and `song` by reference and must be joined before they go out of scope.
    std::thread client([&] {
        post_json(server->port, "/api/identify", boost::json::object{{"file_path", song.string()}});
    });
    // The shell creates the pid file before echo writes into it, so the size is checked too; an
    // existing but empty file would give no pid.
    ASSERT_TRUE(
        eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 10s));
    int ffmpeg_pid = 0;
    std::ifstream(pid_file) >> ffmpeg_pid;
    ASSERT_GT(ffmpeg_pid, 0);
    std::ofstream(clip) << "half a clip";  // what ffmpeg would have written so far

    ::kill(server->pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(server->pid, &status, 0), server->pid);
    // Once reaped, the number may be given to another process, so the server object must not keep
    // it.
    server->pid = -1;
    client.join();

    // ffmpeg is the server's child and not the test's, so waitpid cannot be used on it; its state
    // is polled instead.
    EXPECT_TRUE(eventually([&] { return !process_alive(ffmpeg_pid); }, 5s));
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_TRUE(fs::exists(song));
}

// A connection to the server that sends `bytes` (maybe none) and then stays open.
int open_connection(unsigned port, const std::string& bytes) {
    const int fd = connect_loopback(port);
    // MSG_NOSIGNAL makes a send to a closed peer return an error, where SIGPIPE would end the
    // whole test program. On a failed send the descriptor is closed here, so the caller gets
    // either an open one it must close or a negative value.
    if (fd >= 0 && !bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Content-Length counts the bytes of the body, so "{}" is announced as 2 and the server can tell
// where the request ends.
std::string post_text(unsigned port, const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// SIGTERM ends the server cleanly whatever its connections are doing.
TEST(Shutdown, SigtermWithConnectionsOpenExitsCleanly) {
    TempDir dir;
    const fs::path song = dir.path / "song.mp3";
    make_mp3(song, 30);
    // Serializing gives the path with its quotes and escapes, ready to be pasted into the
    // hand-built bodies below.
    const std::string song_json = boost::json::serialize(boost::json::value(song.string()));
    struct Case {
        const char* name;
        std::string request;  // how the connection is used before the signal
        bool answered;        // whether it waits for its answer first
    } cases[] = {
        {"silent: connected, nothing sent", "", false},
        {"half a request", "GET /api/config HTTP/1.1\r\nHost: 127", false},
        {"idle: kept alive after an answer", "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         true},
        {"busy: waiting for recognition", "identify", false},
        {"busy: reading tags", "read-tags", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecognition fake;
        // Twenty seconds is longer than the wait before the signal, so the request that gets this
        // reply is still open when SIGTERM comes.
        fake.push(slow_reply(std::chrono::seconds(20)));
        ServerOptions options;
        options.recognition_url = fake.base_url();
        auto server = start_server(options);
        std::string bytes = c.request;
        // "identify" and "read-tags" are only markers in the table: the full request needs the
        // port, which is known once this round's server runs.
        if (bytes == "identify")
            bytes = post_text(server->port, "/api/identify", "{\"file_path\": " + song_json + "}");
        if (bytes == "read-tags") {
            std::string files = "[";
            // The same song 2000 times makes one request with a long run of work; the comma goes
            // before each entry but the first.
            for (int i = 0; i < 2000; ++i)
                files += (i ? "," : "") + song_json;
            bytes = post_text(server->port, "/api/read-tags", "{\"files\": " + files + "]}");
        }
        if (c.answered)
            bytes.replace(bytes.find("127.0.0.1"), 9, "127.0.0.1:" + std::to_string(server->port));
        std::vector<int> connections;
        for (int i = 0; i < 3; ++i) {
            const int fd = open_connection(server->port, bytes);
            ASSERT_GE(fd, 0);
            connections.push_back(fd);
        }
        if (c.answered) {
            char buffer[4096];
            // More than zero bytes means that the answer has begun; 0 would mean that the server
            // closed the connection, which would then not be idle but gone.
            for (int fd : connections)
                ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
        }
        // `c.request` still holds the marker, as only the copy in `bytes` was replaced. The
        // identify case can wait for the request to show up at the recognition service; the others
        // offer no such event and get a fixed pause.
        if (c.request == "identify")
            ASSERT_TRUE(eventually([&] { return !fake.received().empty(); }, 10s));
        else
            std::this_thread::sleep_for(200ms);

        ::kill(server->pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(server->pid, &status, 0), server->pid);
        server->pid = -1;
        // A process ended by the default action of SIGTERM reports a signal and no exit, so this
        // tells a handled signal from an unhandled one.
        EXPECT_TRUE(WIFEXITED(status))
            << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << server->read_stderr();
        // Closed only now, because the connections have to stay open through the whole shutdown.
        for (int fd : connections)
            ::close(fd);
    }
}

}  // namespace
}  // namespace tunvera::testing
