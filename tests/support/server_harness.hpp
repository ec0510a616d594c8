#pragma once
// Starts a real tunvera-server on a free loopback port, with its own HOME, and talks to it
// over HTTP. The server's standard output and error are kept in files for the test to read.
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tunvera::testing {

// A fresh folder under the system's temp folder, removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Whether `condition` holds within `limit`, looked at every 20 ms.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
        if (condition())
            return true;
    return condition();
}

struct ServerOptions {
    std::string recognition_url;      // empty: the server's default
    int recognition_interval_ms = 0;  // gap between recognition requests
    int recognition_backoff_ms = 50;  // first pause after a 429, a 5xx or no answer
    std::string static_dir;           // empty: the source tree's static/
    std::string path_prefix;          // folder put first on PATH (recording wrappers)
    std::string path_override;        // when set, PATH is exactly this
    std::vector<std::pair<std::string, std::string>> env;  // further variables
    int run_as_uid = -1;  // when set, the server runs as this user and group (setpriv)
    std::vector<std::string> extra_args;  // further command-line options
};

struct Server {
    int pid = -1;
    unsigned port = 0;
    std::filesystem::path home;      // HOME of the server (settings live below it)
    std::filesystem::path work_dir;  // its working directory
    std::filesystem::path stdout_file;
    std::filesystem::path stderr_file;
    std::string page_token;  // from the "page:" line, when the server printed one
    std::string read_stdout() const;
    std::string read_stderr() const;
    ~Server();  // kills the server
};

// Starts the server and waits until it prints its port.
std::unique_ptr<Server> start_server(const ServerOptions& options = {});

struct Reply {
    unsigned status = 0;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    boost::json::value json() const;  // parses body; throws when it is not JSON
};

// One request on a new connection. Host is 127.0.0.1:port unless `headers` gives one.
Reply request(unsigned port, const std::string& method, const std::string& target,
              const std::string& body = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {});
Reply get(unsigned port, const std::string& target);

// Sends `bytes` as they are on a new connection and gathers what comes back until the
// server closes the connection or `wait_ms` pass in silence.
struct RawExchange {
    std::string received;
    bool closed = false;  // the server closed the connection
};
RawExchange exchange_raw(unsigned port, const std::string& bytes, int wait_ms = 3000);

// Why this process cannot act as the account `uid` (hand it a folder with chown, run a
// program as it through setpriv), or nothing when it can. Root can, as in CI; a developer's
// own account cannot, and the tests that need a second account then skip with this reason.
std::optional<std::string> second_account_missing(unsigned uid);

// One request sent by curl running as the account `uid` (through setpriv), as another
// local user's process would send it, with the page's token when one is given. Status 0
// when no reply came.
Reply request_as(unsigned uid, unsigned port, const std::string& method, const std::string& target,
                 const std::string& body = "", const std::string& page_token = "");
Reply post_json(unsigned port, const std::string& target, const boost::json::value& body);

// A TCP connection to 127.0.0.1:port, for tests that speak bytes themselves; -1 when it
// cannot be made. The caller closes it.
int connect_loopback(unsigned port);

// An MP3 made with ffmpeg's lavfi sine source (real audio, `seconds` long).
void make_mp3(const std::filesystem::path& path, double seconds, int frequency_hz = 440,
              int kbps = 128);

// The same, made once a process for each length and tone and copied to `path` (its folders
// made): for tests that want many songs and not ffmpeg's time for each. Gives `path`.
std::filesystem::path put_mp3(const std::filesystem::path& path, double seconds,
                              int frequency_hz = 440);

// A file system of its own, `bytes` large (ext2 in an image file beside `where`, through a
// loop device), mounted at `at` (made if need be) in a mount namespace of this test
// process: the servers it starts afterwards see it, nobody else does, and it goes with the
// process. Unmounted by the destructor. A real disk, not a tmpfs, which GIO keeps no Trash
// on. `reason` says why not when the machine does not allow it: the test then skips.
struct PrivateMount {
    std::filesystem::path where;
    std::string reason;  // empty when mounted
    PrivateMount(std::filesystem::path at, std::size_t bytes);
    ~PrivateMount();
    PrivateMount(const PrivateMount&) = delete;
    PrivateMount& operator=(const PrivateMount&) = delete;
};

}  // namespace tunvera::testing
