/*
 * Launches the server binary as a child process with a home, environment and output files of its
 * own, and offers clients that talk to it. spawn is the fork-and-exec step beneath the server, the
 * programs run as another account and the mount tools; it hands back a pid that its caller has to
 * wait for. The port and page token are learnt by polling the file that takes the server's
 * standard output, so clients are given the port of a started Server. Folders and processes belong
 * to objects whose destructors clean up, also when a start fails halfway. The MP3 and mount
 * helpers need no server; what they set up once a process sits in function-local statics.
 */
#include "server_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tunvera::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

TempDir::TempDir() {
    // mkdtemp overwrites the six X in place, so it needs a writable buffer of our own; afterwards
    // `pattern` holds the real name.
    std::string pattern = (fs::temp_directory_path() / "tunvera-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make read-only files and folders; give permissions back so they can go.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // Errors go into `ec` because a destructor must not throw. An empty path, as start_server
    // leaves behind, removes nothing.
    fs::remove_all(path, ec);
}

namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// TUNVERA_SERVER, when set, names another binary to test in place of the one in the build folder.
fs::path server_executable() {
    if (const char* env = std::getenv("TUNVERA_SERVER"))
        return env;
    return fs::path(TUNVERA_BINARY_DIR) / "tunvera-server";
}

// Starts argv[0] without waiting and returns its pid, which the caller must reap. There is no
// search on PATH, so argv[0] has to be a path, and `env` is the whole environment, with nothing
// inherited. Only a failed fork throws; a later failure happens in the child and shows as exit
// status 127.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const fs::path& cwd, const fs::path& out, const fs::path& err,
          const fs::path& in = "/dev/null") {
    // Buffered test output would otherwise be written again by the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The folder changes first, so relative names for the three files below, and a relative
        // argv[0], are resolved against `cwd`.
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        FILE* i = freopen(in.c_str(), "r", stdin);
        // Mode "w" empties the file, so output from an earlier run into the same file is gone.
        FILE* o = freopen(out.c_str(), "w", stdout);
        FILE* e = freopen(err.c_str(), "w", stderr);
        if (!i || !o || !e)
            _exit(127);
        // Both arrays only borrow the characters of `argv` and `env`, which live on in the child's
        // copy of memory until execve replaces it.
        std::vector<char*> args;
        std::vector<char*> vars;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        for (const auto& v : env)
            vars.push_back(const_cast<char*>(v.c_str()));
        // execve finds the end of each array by its null pointer.
        args.push_back(nullptr);
        vars.push_back(nullptr);
        execve(args[0], args.data(), vars.data());
        // Reached only when execve failed. _exit skips the exit handlers and static destructors
        // inherited from the test process, which would otherwise run a second time here, removing
        // its temporary folders for instance.
        _exit(127);
    }
    return pid;
}

}  // namespace

std::string Server::read_stdout() const {
    return read_file(stdout_file);
}
std::string Server::read_stderr() const {
    return read_file(stderr_file);
}

// The guard matters: kill with pid -1 would signal every process this account may signal. Waiting
// after SIGKILL reaps the child and makes sure it writes nothing more while its home is being
// removed.
Server::~Server() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
}

// Builds the environment and command line, spawns the server and polls its output file for the
// port. Any exception on the way destroys `server`, which kills a child already started and
// removes the home.
std::unique_ptr<Server> start_server(const ServerOptions& options) {
    auto server = std::make_unique<Server>();
    auto* scratch = new TempDir();  // owned by Server::home from here on
    server->home = scratch->path;
    // With its path cleared, the TempDir's destructor has nothing to remove, and the folder stays
    // for Server's destructor.
    scratch->path.clear();
    delete scratch;
    server->work_dir = server->home / "work";
    fs::create_directories(server->work_dir);
    server->stdout_file = server->home / "stdout.txt";
    server->stderr_file = server->home / "stderr.txt";

    // A map, so that a later assignment replaces an inherited variable instead of adding a second
    // entry of the same name.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        // The first '=' separates name and value, so a value may contain more of them: "A=b=c"
        // gives A the value "b=c".
        auto eq = s.find('=');
        if (eq != std::string::npos)
            env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    env["HOME"] = server->home.string();
    env.erase("XDG_CONFIG_HOME");
    env.erase("XDG_DATA_HOME");  // the library database lives below HOME unless a test says
    env.erase("XDG_STATE_HOME");
    // The override is applied before the prefix, so with both set the prefix goes in front of the
    // override: "/w" and "/usr/bin" give "/w:/usr/bin".
    if (!options.path_override.empty())
        env["PATH"] = options.path_override;
    if (!options.path_prefix.empty())
        env["PATH"] = options.path_prefix + ":" + env["PATH"];
    // Applied last, so a test can replace any variable set above, HOME and PATH included.
    for (const auto& [k, v] : options.env)
        env[k] = v;
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) {
        vars.push_back(k);
        vars.back().append("=").append(v);
    }

    std::vector<std::string> argv;
    // Zero and up counts as a uid, and the same number serves as the group. The folders are handed
    // over before the start because the server could not write to its home otherwise: mkdtemp
    // makes it with mode 0700.
    if (options.run_as_uid >= 0) {
        for (const auto& dir : {server->home, server->work_dir})
            if (::chown(dir.c_str(), options.run_as_uid, options.run_as_uid) != 0)
                throw std::runtime_error("chown failed for " + dir.string());
        std::string id = std::to_string(options.run_as_uid);
        // setpriv replaces itself with the program after "--", so the pid from spawn is still that
        // of the server and a signal reaches it directly.
        argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    std::string static_dir = options.static_dir;
    if (static_dir.empty())
        static_dir = std::string(TUNVERA_SOURCE_DIR) + "/static";
    // Another account may not read the checkout (a home of mode 0700): it gets a copy in its
    // own home.
    if (options.run_as_uid >= 0 && options.static_dir.empty()) {
        fs::copy(static_dir, server->home / "static", fs::copy_options::recursive);
        static_dir = (server->home / "static").string();
    }
    // Port 0 lets the kernel choose a free port, so servers running side by side do not collide;
    // the number comes back through standard output.
    argv.insert(argv.end(), {server_executable().string(), "--port", "0"});
    argv.emplace_back("--static");
    argv.push_back(static_dir);
    if (!options.recognition_url.empty()) {
        argv.emplace_back("--recognition-url");
        argv.push_back(options.recognition_url);
    }
    argv.emplace_back("--recognition-interval-ms");
    argv.push_back(std::to_string(options.recognition_interval_ms));
    argv.emplace_back("--recognition-backoff-ms");
    argv.push_back(std::to_string(options.recognition_backoff_ms));
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());

    server->pid = spawn(argv, vars, server->work_dir, server->stdout_file, server->stderr_file);
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string marker = "listening on 127.0.0.1:";
    while (std::chrono::steady_clock::now() < deadline) {
        std::string out = server->read_stdout();
        if (auto at = out.find(marker);
            at != std::string::npos && out.find('\n', at) != std::string::npos) {
            server->port = static_cast<unsigned>(std::stoul(out.substr(at + marker.size())));
            // Seven is the length of "#token=". With the mark at 30 and the line end at 41, four
            // characters from 37 on are taken. Without a line end the rest of the output is taken,
            // and without the mark page_token stays empty.
            if (auto token = out.find("#token="); token != std::string::npos)
                server->page_token = out.substr(token + 7, out.find('\n', token) - token - 7);
            return server;
        }
        int status = 0;
        // WNOHANG only asks whether the child has ended, so an early exit is reported at once with
        // its error output instead of after the full wait.
        if (waitpid(server->pid, &status, WNOHANG) == server->pid) {
            // waitpid has reaped the child, so its number may be given to another process; -1
            // keeps the destructor from killing that one.
            server->pid = -1;
            throw std::runtime_error("tunvera-server exited at start: " + server->read_stderr());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("tunvera-server did not start in time");
}

boost::json::value Reply::json() const {
    return boost::json::parse(body);
}

// A failed connect throws, while a failed write or read does not: without a complete response
// header the Reply comes back with status 0, and when the body breaks off it holds what had
// arrived.
Reply request(unsigned port, const std::string& method, const std::string& target,
              const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(120));
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(port)));
    // 11 is Beast's way of writing HTTP/1.1.
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!body.empty())
        req.set(http::field::content_type, "application/json");
    // set replaces a field of the same name, so these must follow the defaults above for a
    // caller's Host or Content-Type to win.
    for (const auto& [k, v] : headers)
        req.set(k, v);
    req.body() = body;
    // Works out Content-Length from the body, so the body has to be in place first.
    req.prepare_payload();
    beast::error_code ec;
    // The error is left unread and the next read overwrites it, so an early refusal can still be
    // received as a reply.
    http::write(stream, req, ec);  // the server may refuse before reading it all
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64 MiB; Beast's default limit for a response is 8 MiB, and a larger body would end in an
    // error.
    parser.body_limit(64u << 20);
    // The reply to HEAD may announce a Content-Length but carries no body; without this the parser
    // would wait for bytes that do not come.
    if (method == "HEAD")
        parser.skip(true);
    http::read(stream, buffer, parser, ec);
    Reply reply;
    if (ec && !parser.is_header_done())
        return reply;
    auto& res = parser.get();
    reply.status = res.result_int();
    reply.content_type = std::string(res[http::field::content_type]);
    reply.body = res.body();
    // Each field is added on its own, so a header sent twice appears twice, in the order received.
    for (const auto& field : res)
        reply.headers.emplace_back(field.name_string(), field.value());
    return reply;
}

RawExchange exchange_raw(unsigned port, const std::string& bytes, int wait_ms) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(port)));
    beast::error_code ec;
    // As in request, a write error is not final: the server may have answered before taking all
    // the bytes.
    asio::write(stream.socket(), asio::buffer(bytes), ec);
    RawExchange out;
    char chunk[8192];
    for (;;) {
        stream.expires_after(std::chrono::milliseconds(wait_ms));
        std::size_t n = stream.read_some(asio::buffer(chunk), ec);
        // Appended before the error is looked at; a failed read reports 0 bytes, so nothing is
        // added then.
        out.received.append(chunk, n);
        if (ec) {
            out.closed = ec != beast::error::timeout;
            return out;
        }
    }
}

// Tries the two things for real instead of checking for root: giving a folder away and back, then
// running a program under the other uid. The first step that fails becomes the reason, with the
// system's own message in the brackets.
std::optional<std::string> second_account_missing(unsigned uid) {
    const std::string id = std::to_string(uid);
    const std::string why =
        "needs a second account to act as (uid " + id + "), which this one may not (";
    const std::string how = "); it runs as root, as in CI";
    TempDir probe;
    if (::chown(probe.path.c_str(), uid, uid) != 0)
        return why + "chown: " + std::strerror(errno) + how;
    // Back to this account, so that the folder goes with the probe.
    if (::chown(probe.path.c_str(), ::geteuid(), ::getegid()) != 0)
        return why + "chown back: " + std::strerror(errno) + how;
    // /bin/true does nothing and succeeds, so a bad exit status means that the switch of account
    // failed or that a program could not be run.
    const int pid = spawn(
        {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/bin/true"},
        {"PATH=/usr/bin:/bin"}, "/", probe.path / "out", probe.path / "err");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string said = read_file(probe.path / "err");
        // The message ends in a line break, which would split the sentence it is put into. The
        // cast is needed because isspace is undefined for negative char values.
        while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back())))
            said.pop_back();
        return why + (said.empty() ? "setpriv failed" : said) + how;
    }
    return std::nullopt;
}

// The reply carries only status and body; content_type and headers stay empty.
Reply request_as(unsigned uid, unsigned port, const std::string& method, const std::string& target,
                 const std::string& body, const std::string& page_token) {
    TempDir scratch;
    const fs::path body_file = scratch.path / "body";
    const fs::path out = scratch.path / "out";
    const fs::path err = scratch.path / "err";
    // The temporary stream closes at the end of this statement, so the body is on disk before curl
    // is started.
    std::ofstream(body_file, std::ios::binary) << body;
    const std::string id = std::to_string(uid);
    // -q works only as curl's first option and keeps it from reading a configuration file. The -w
    // text puts a line break and the status code after the body, which is what the split below
    // relies on.
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid=" + id,
                                     "--regid=" + id,
                                     "--clear-groups",
                                     "--",
                                     "curl",
                                     "-q",
                                     "-s",
                                     "--max-time",
                                     "20",
                                     "-X",
                                     method,
                                     "-w",
                                     "\n%{http_code}"};
    // --data-binary sends the bytes unchanged, where plain -d would strip line breaks when reading
    // from a file or standard input.
    if (!body.empty())
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
    if (!page_token.empty())
        argv.insert(argv.end(), {"-H", "X-Tunvera-Token: " + page_token});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    // Only the files opened here, as the test's own user, are touched: curl reads its body
    // from standard input and writes the reply to standard output.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    int pid = spawn(argv, env, "/", out, err, body_file);
    int status = 0;
    waitpid(pid, &status, 0);
    Reply reply;
    std::string text = read_file(out);
    // The last line break is the one from -w, since the body may hold others. The output {"a":1},
    // a line break and 200 gives a cut at 7, the status 200 and the seven characters before it as
    // body. Without a reply curl writes 000, which becomes status 0.
    auto cut = text.rfind('\n');
    // No line break means that curl never got as far as its -w text, for instance because setpriv
    // failed. The body then explains it for the test's failure message.
    if (cut == std::string::npos) {
        reply.body = "exit status " + std::to_string(status) + ": " + read_file(err);
        return reply;
    }
    reply.status = static_cast<unsigned>(std::atoi(text.c_str() + cut + 1));
    reply.body = text.substr(0, cut);
    return reply;
}

Reply get(unsigned port, const std::string& target) {
    return request(port, "GET", target);
}

Reply post_json(unsigned port, const std::string& target, const boost::json::value& body) {
    return request(port, "POST", target, boost::json::serialize(body));
}

int connect_loopback(unsigned port) {
    // Close-on-exec, so a server or tool spawned later does not inherit the connection and hold it
    // open after the test has closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void make_mp3(const fs::path& path, double seconds, int frequency_hz, int kbps) {
    // to_string writes a double with six decimals, so 440 and 1.5 give
    // "sine=frequency=440:duration=1.500000".
    std::string source =
        "sine=frequency=" + std::to_string(frequency_hz) + ":duration=" + std::to_string(seconds);
    // -y overwrites an existing file without asking. The "file:" prefix keeps ffmpeg from taking a
    // colon in the path for the end of a protocol name.
    std::vector<std::string> argv = {"ffmpeg",
                                     "-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     source,
                                     "-c:a",
                                     "libmp3lame",
                                     "-b:a",
                                     std::to_string(kbps) + "k",
                                     "file:" + fs::absolute(path).string()};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // Unlike spawn, this searches PATH and passes on the test's own environment, so a PATH changed
    // by the test decides which ffmpeg runs.
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("ffmpeg could not be started");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ffmpeg failed to make " + path.string());
}

fs::path put_mp3(const fs::path& path, double seconds, int frequency_hz) {
    static std::mutex guard;
    static TempDir made;
    static std::map<std::pair<double, int>, fs::path> sources;
    fs::path source;
    {
        // Held while ffmpeg runs, so two threads that want the same tone do not both make it. The
        // copy below happens outside the lock.
        std::lock_guard lock(guard);
        auto& known = sources[{seconds, frequency_hz}];
        if (known.empty()) {
            // The lookup above has already inserted its entry, so size() counts it: the first file
            // is 1.mp3 and the next 2.mp3.
            known = made.path / (std::to_string(sources.size()) + ".mp3");
            make_mp3(known, seconds, frequency_hz);
        }
        source = known;
    }
    fs::create_directories(path.parent_path());
    fs::copy_file(source, path, fs::copy_options::overwrite_existing);
    return path;
}

PrivateMount::PrivateMount(fs::path at, std::size_t bytes) : where(std::move(at)) {
    fs::create_directories(where);
    // Once per process: a namespace of its own, whose mounts do not travel back out.
    static const int private_ns = [] {
        // The lambda's result is an errno value, 0 for success, and is kept: a later PrivateMount
        // neither unshares again nor retries after a failure.
        if (::unshare(CLONE_NEWNS) != 0)
            return errno;
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
    }();
    if (private_ns != 0) {
        reason = std::string("no mount namespace of our own: ") + std::strerror(private_ns);
        return;
    }
    const fs::path image = where.string() + ".img";
    const fs::path log = where.string() + ".log";
    // resize_file needs an existing file. It extends the empty one to `bytes`, and the added part
    // reads as zeros.
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, bytes);
    // Runs one tool to its end. The initial -1 does not count as a normal exit, so a failed
    // waitpid is a failure too. Each run empties the log, so `reason` quotes only the tool that
    // failed.
    auto run = [&](const std::vector<std::string>& argv) {
        int status = -1;
        waitpid(spawn(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "/", log, log), &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // -F makes mke2fs accept a regular file where it expects a block device.
    if (!run({"/usr/sbin/mke2fs", "-q", "-F", image.string()}))
        reason = "mke2fs failed: " + read_file(log);
    else if (!run({"/usr/bin/mount", "-o", "loop", image.string(), where.string()}))
        reason = "no loop mount: " + read_file(log);
}

PrivateMount::~PrivateMount() {
    // The loop device frees itself with the last unmount.
    if (reason.empty())
        ::umount2(where.c_str(), MNT_DETACH);
    // Runs whether or not the mount succeeded, so missing files are no error. The folder `where`
    // itself is left in place.
    std::error_code ec;
    fs::remove(where.string() + ".img", ec);
    fs::remove(where.string() + ".log", ec);
}

}  // namespace tunvera::testing
