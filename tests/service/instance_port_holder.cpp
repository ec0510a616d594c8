// A second start of the application asks whoever holds its port what it is: a real
// tunvera-server of this account or another, programs that only claim to be Tunvera, a
// plain web server, a listener that says nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/instance.hpp"
#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace json = boost::json;
using app::PortHolder;
using namespace std::chrono_literals;
// Serves as both the user id and the group id of the second account.
constexpr unsigned NOBODY = 65534;

// Comparing these words instead of the enum values makes a failed check print something readable.
// "?" is left for a value outside the four.
const char* name(PortHolder holder) {
    switch (holder) {
        case PortHolder::window_presented:
            return "window_presented";
        case PortHolder::windowless:
            return "windowless";
        case PortHolder::other_program:
            return "other_program";
        case PortHolder::silent:
            return "silent";
    }
    return "?";
}

// A Python program on a free loopback port (it prints the port), as the test's account or
// as `uid`; killed with the object.
struct Listener {
    // Stays at or below zero when there is no child. The destructor tests for that, since kill(-1)
    // would signal every process the account may reach.
    pid_t pid = -1;
    // 0 when the script printed no number; the test checks for this before it uses the port.
    unsigned port = 0;
    // Blocks until the script prints its port. The scripts print only after listen(), so a
    // connection can be made as soon as the constructor returns.
    Listener(const std::string& script, int uid = -1) {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid = ::fork();
        // The child leaves this branch only through execv or _exit, so it never goes on running
        // the tests as a second copy. _exit also skips flushing the output buffers inherited from
        // the parent.
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<std::string> args;
            if (uid >= 0) {
                const std::string id = std::to_string(uid);
                // setpriv changes the ids, drops the supplementary groups and then executes the
                // rest in the same process, so `pid` is Python's own and the kill reaches it.
                args = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                        "--"};
            }
            args.insert(args.end(), {"/usr/bin/python3", "-c", script});
            // execv wants a null-terminated array of mutable pointers. They point into the strings
            // of `args`, which must not change from here on.
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its write end, so a child that dies without printing gives end of
        // file and port 0 instead of a wait without end. fclose also closes the descriptor
        // underneath.
        FILE* from = ::fdopen(out[0], "r");
        if (!from || std::fscanf(from, "%u", &port) != 1)
            port = 0;
        if (from)
            std::fclose(from);
    }
    // The wait after the kill reaps the child, which would otherwise stay a zombie until the test
    // program ends.
    ~Listener() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // A copy would kill and wait for the same pid a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

// Answers every request with `reply` (HTTP) or, for a raw one, writes it and closes.
std::string python_server(const std::string& reply, bool raw = false) {
    // The reply goes into the script as a JSON string, whose quotes and escapes Python reads the
    // same way for the replies used here. Port 0 lets the system choose a free one. The flush is
    // needed because Python buffers output to a pipe, and the Listener would wait for the number
    // forever.
    const std::string head = R"(import socket, sys, threading
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
reply = )" + json::serialize(json::value(reply)) +
                             "\n";
    // The raw form writes without reading a request. The HTTP form below cuts its input at the
    // blank line and skips Content-Length bytes, so the body of a POST is not taken for the start
    // of the next request.
    if (raw)
        return head + R"(while True:
    c, _ = s.accept(); c.sendall(reply.encode()); c.close()
)";
    // Keep-alive, one reply per request head, like a web server would.
    return head + R"(def serve(c):
    data = b""
    while True:
        chunk = c.recv(4096)
        if not chunk: return
        data += chunk
        while b"\r\n\r\n" in data:
            head, _, data = data.partition(b"\r\n\r\n")
            n = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"): n = int(line.split(b":")[1])
            data = data[n:]
            body = reply.encode()
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
)";
}

TEST(InstanceRoutes, TellWhatHoldsThePortAndThatNoWindowIsThere) {
    auto server = start_server();
    Reply who = get(server->port, "/api/instance");
    ASSERT_EQ(who.status, 200u) << who.body;
    const json::object facts = who.json().as_object();
    EXPECT_EQ(facts.at("app"), "Tunvera");
    EXPECT_EQ(facts.at("uid").to_number<std::int64_t>(), ::geteuid());
    // Holds only if the process that answers is the very one the harness started.
    EXPECT_EQ(facts.at("pid").to_number<std::int64_t>(), server->pid);
    EXPECT_EQ(facts.at("window"), false);

    Reply presented = post_json(server->port, "/api/present-window", json::object{});
    // Having no window to show is an ordinary answer, not an error, so the status stays 200 and
    // the body tells the outcome.
    ASSERT_EQ(presented.status, 200u) << presented.body;
    EXPECT_EQ(presented.json(), (json::object{{"presented", false}}));
    // Like every POST route, only with a JSON body.
    Reply plain = request(server->port, "POST", "/api/present-window", "{}",
                          {{"Content-Type", "text/plain"}});
    // The body is valid JSON, so the content type alone must cause the refusal.
    EXPECT_EQ(plain.status, 422u) << plain.body;
}

// Only an answer as Tunvera from a socket of this account is taken for another start of
// the application; the same words from another account's program are not.
TEST(PortHolder, IsTunveraOnlyWhenItAnswersAsTunveraFromThisAccount) {
    // Running programs under a second account is not possible everywhere; where it is not, the
    // test is skipped with the reason.
    if (auto missing = second_account_missing(NOBODY))
        GTEST_SKIP() << *missing;
    const std::string me = std::to_string(::geteuid());
    // python_server gives one reply to every request, so this object carries the members of both
    // routes: those of /api/instance and the "presented" of /api/present-window.
    const std::string claim =
        R"({"app": "Tunvera", "uid": )" + me + R"(, "pid": 1, "window": true, "presented": true})";
    auto own_server = start_server();
    ServerOptions as_nobody;
    as_nobody.run_as_uid = static_cast<int>(NOBODY);
    auto other_server = start_server(as_nobody);
    // The two impostors send the same bytes, with the uid of the test's account in both. They
    // differ only in who owns the socket, so a different result can come from nothing else.
    Listener impostor(python_server(claim), static_cast<int>(NOBODY));
    Listener own_impostor(python_server(claim));
    Listener web(python_server(R"({"detail": "Not Found"})"));
    Listener not_http(python_server("SSH-2.0-OpenSSH_9.2\r\n", true));
    // Listens but never accepts. The kernel still completes the connection from the backlog, so
    // connecting succeeds and only the wait for an answer can run out.
    Listener silent(R"(import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True); time.sleep(600))");
    // Accepts and closes without a byte, which must count as silent, just like no answer at all.
    Listener closes(R"(import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
while True: s.accept()[0].close())");
    // To get a port where nothing listens, a socket is bound to port 0, the number the system
    // chose is read back, and the socket is closed without ever listening.
    unsigned free_port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
        // The address holds the port in network byte order.
        free_port = ntohs(address.sin_port);
        ::close(fd);
    }

    struct Case {
        const char* name;
        unsigned port;
        PortHolder expected;
    } cases[] = {
        {"this account's tunvera-server", own_server->port, PortHolder::windowless},
        {"another account's tunvera-server", other_server->port, PortHolder::other_program},
        {"another account's program claiming to be Tunvera", impostor.port,
         PortHolder::other_program},
        {"this account's program claiming to be Tunvera", own_impostor.port,
         PortHolder::window_presented},
        {"a web server", web.port, PortHolder::other_program},
        {"a program that does not speak HTTP", not_http.port, PortHolder::other_program},
        {"a listener that never answers", silent.port, PortHolder::silent},
        {"a listener that closes at once", closes.port, PortHolder::silent},
        {"nothing", free_port, PortHolder::silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A Listener whose script did not start has port 0. Without this check such a case could
        // pass as silent for the wrong reason.
        ASSERT_NE(c.port, 0u);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_STREQ(name(app::ask_port_holder(c.port, 500ms)), name(c.expected));
        // The call is given 500 ms; the limit of 2 s leaves room for a slow machine but still
        // catches a wait that does not end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the wait is bounded";
    }
    // The refused one was never asked to show a window.
    EXPECT_EQ(other_server->read_stderr().find("present"), std::string::npos);
}

}  // namespace
}  // namespace tunvera::testing
