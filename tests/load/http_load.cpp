// A bounded load test against a real tunvera-server: 500 idle keep-alive connections, 50
// connections that send their headers a byte at a time, and a flood of malformed requests,
// all at once. Meanwhile GET /api/config must keep answering promptly and the server's memory
// must stay bounded; afterwards every kind of request answers normally.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int KEEP_ALIVE_CONNECTIONS = 500;
constexpr int SLOW_CONNECTIONS = 50;
constexpr int FLOOD_THREADS = 4;
constexpr int FLOOD_REQUESTS_PER_THREAD = 750;
constexpr auto SLOW_PHASE = 13s;     // longer than the server's 10 s read limit
constexpr auto PROBE_LIMIT = 100ms;  // a normal request during the load
constexpr std::size_t MEMORY_LIMIT_KB = std::size_t{64} * 1024;  // peak resident size of the server

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

Fd connect_to(unsigned port) {
    Fd s(connect_loopback(port));
    if (s.fd < 0)
        return s;
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits for input until `deadline`; false on time-out.
bool wait_readable(int fd, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

struct Answer {
    unsigned status = 0;  // 0: the connection closed without a reply
    std::string body;
    bool closed = false;  // the server closed the connection after (or instead of) a reply
};

// Reads one reply (headers and a Content-Length body); nothing on time-out.
std::optional<Answer> read_answer(int fd, Clock::time_point deadline) {
    std::string data;
    char chunk[8192];
    Answer a;
    std::size_t need = std::string::npos;
    for (;;) {
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
            a.status = static_cast<unsigned>(std::atoi(data.c_str() + data.find(' ') + 1));
            std::string headers = data.substr(0, end);
            std::transform(headers.begin(), headers.end(), headers.begin(), ::tolower);
            auto at = headers.find("content-length:");
            need = end + 4 + (at == std::string::npos ? 0 : std::stoul(headers.substr(at + 15)));
            a.closed = headers.find("connection: close") != std::string::npos;
        }
        if (need != std::string::npos && data.size() >= need) {
            a.body = data.substr(data.find("\r\n\r\n") + 4);
            return a;
        }
        if (!wait_readable(fd, deadline))
            return std::nullopt;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            a.closed = true;
            return a;  // status stays 0 unless headers arrived
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string get_request(unsigned port, const std::string& target, bool keep_alive = true) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           (keep_alive ? "\r\n" : "\r\nConnection: close\r\n") + "\r\n";
}

// Resident and peak resident size of a process, in kB.
std::pair<std::size_t, std::size_t> memory_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::size_t rss = 0;
    std::size_t hwm = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::stoul(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0)
            hwm = std::stoul(line.substr(6));
    }
    return {rss, hwm};
}

std::vector<std::string> malformed_requests(unsigned port) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    return {
        "GARBAGE\r\n\r\n",
        std::string("\0\0\0\0\r\n\r\n", 8),
        "GET / HTTP/9.9\r\n\r\n",
        "GET /\r\n\r\n",
        "GET / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n",
        "GET / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "POST /api/scan HTTP/1.1\r\n" + host +
            "Content-Type: application/json\r\nContent-Length: 999999999\r\n\r\n{",
        "POST /api/scan HTTP/1.1\r\n" + host +
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
        "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n",
        "GET /%zz HTTP/1.1\r\n" + host + "\r\n",
        "POST /api/identify HTTP/1.1\r\n" + host +
            "Content-Type: application/json\r\nContent-Length: 5\r\n\r\n{\"a\":",
        "GET / HTTP/1.1\r\n" + host + "Bad Header Line\r\n\r\n",
    };
}

TEST(Load, ServiceStaysResponsiveAndBoundedUnderManyConnections) {
    auto server = start_server();
    const unsigned port = server->port;
    TempDir music;
    make_mp3(music.path / "a.mp3", 1);
    auto idle_memory = memory_kb(server->pid);

    // 500 keep-alive connections, each answered once and then left open.
    std::vector<Fd> keep_alive;
    for (int i = 0; i < KEEP_ALIVE_CONNECTIONS; ++i) {
        Fd c = connect_to(port);
        ASSERT_GE(c.fd, 0) << "connection " << i;
        ASSERT_TRUE(send_all(c.fd, get_request(port, "/api/config")));
        auto a = read_answer(c.fd, Clock::now() + 5s);
        ASSERT_TRUE(a && a->status == 200) << "keep-alive connection " << i;
        keep_alive.push_back(std::move(c));
    }

    // 50 connections that drip header bytes and never finish their request.
    std::atomic<bool> stop{false};
    std::vector<Clock::duration> slow_closed_after(SLOW_CONNECTIONS, Clock::duration::max());
    std::thread slow([&] {
        std::vector<Fd> conns;
        for (int i = 0; i < SLOW_CONNECTIONS; ++i)
            conns.push_back(connect_to(port));
        const std::string header =
            "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nX-Slow: " + std::string(1000, 'x');
        auto start = Clock::now();
        for (std::size_t at = 0; Clock::now() - start < SLOW_PHASE && at < header.size(); ++at) {
            for (int i = 0; i < SLOW_CONNECTIONS; ++i) {
                if (slow_closed_after[i] != Clock::duration::max())
                    continue;
                pollfd p{conns[i].fd, POLLIN, 0};
                bool hung_up = ::poll(&p, 1, 0) > 0;  // a reply or a close: either ends it
                if (hung_up || !send_all(conns[i].fd, std::string_view(&header[at], 1)))
                    slow_closed_after[i] = Clock::now() - start;
            }
            std::this_thread::sleep_for(200ms);
        }
    });

    // The flood: malformed requests on fresh connections, from a few threads at once.
    std::atomic<int> flood_sent{0};
    std::atomic<int> flood_server_errors{0};
    std::atomic<int> flood_hangs{0};
    std::vector<std::thread> flood;
    const auto bad = malformed_requests(port);
    for (int t = 0; t < FLOOD_THREADS; ++t) {
        flood.emplace_back([&, t] {
            for (int i = 0; i < FLOOD_REQUESTS_PER_THREAD && !stop; ++i) {
                Fd c = connect_to(port);
                if (c.fd < 0)
                    continue;
                send_all(c.fd, bad[(i + t) % bad.size()]);
                auto a = read_answer(c.fd, Clock::now() + 5s);
                ++flood_sent;
                if (!a)
                    ++flood_hangs;
                else if (a->status >= 500)
                    ++flood_server_errors;
            }
        });
    }

    // Meanwhile, a normal request every 20 ms must answer within the limit.
    Clock::duration worst{0};
    int probes = 0;
    int late = 0;
    int failed = 0;
    std::size_t peak_rss = 0;
    auto load_start = Clock::now();
    while (Clock::now() - load_start < SLOW_PHASE + 1s) {
        auto t0 = Clock::now();
        Fd c = connect_to(port);
        bool ok = c.fd >= 0 && send_all(c.fd, get_request(port, "/api/config", false));
        auto a = ok ? read_answer(c.fd, t0 + 5s) : std::nullopt;
        auto took = Clock::now() - t0;
        ++probes;
        if (!a || a->status != 200)
            ++failed;
        else if (took > PROBE_LIMIT)
            ++late;
        worst = std::max(worst, took);
        peak_rss = std::max(peak_rss, memory_kb(server->pid).first);
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    for (auto& f : flood)
        f.join();
    slow.join();

    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    auto [rss, hwm] = memory_kb(server->pid);
    std::cout << "probes " << probes << ", worst " << ms(worst) << " ms; flood " << flood_sent
              << " requests; server RSS idle " << idle_memory.first << " kB, peak " << hwm
              << " kB, now " << rss << " kB" << std::endl;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(late, 0) << "worst probe took " << ms(worst) << " ms";
    EXPECT_EQ(flood_server_errors, 0);
    EXPECT_EQ(flood_hangs, 0);
    EXPECT_GT(flood_sent, FLOOD_THREADS * 100);
    EXPECT_LT(hwm, MEMORY_LIMIT_KB);
    EXPECT_LT(peak_rss, MEMORY_LIMIT_KB);

    // The slow connections were cut off by the server's read time limit, not left open.
    for (int i = 0; i < SLOW_CONNECTIONS; ++i)
        EXPECT_LT(slow_closed_after[i], SLOW_PHASE) << "slow connection " << i << " still open";

    // The idle keep-alive connections are still served.
    for (int i = 0; i < KEEP_ALIVE_CONNECTIONS; ++i) {
        ASSERT_TRUE(send_all(keep_alive[i].fd, get_request(port, "/api/config")));
        auto a = read_answer(keep_alive[i].fd, Clock::now() + 5s);
        ASSERT_TRUE(a && a->status == 200) << "keep-alive connection " << i << " after the load";
    }
    keep_alive.clear();

    // Afterwards everything answers normally.
    EXPECT_EQ(get(port, "/").status, 200u);
    EXPECT_EQ(get(port, "/api/config").status, 200u);
    Reply scanned =
        post_json(port, "/api/scan", boost::json::object{{"folder_path", music.path.string()}});
    ASSERT_EQ(scanned.status, 200u);
    EXPECT_EQ(scanned.json().at("files").as_array().size(), 1u);
    EXPECT_EQ(
        post_json(port, "/api/identify", boost::json::object{{"file_path", "/no/such.mp3"}}).status,
        400u);
}

// A local process holds 1,000 idle connections and opens a new one whenever the server
// closes one: half never send anything, half made one request and then keep the connection.
// The window's page must still get its settings within a second, all along.
TEST(Load, SettingsAnswerWithinASecondThroughAThousandIdleConnections) {
    constexpr int IDLE_CONNECTIONS = 1000;
    constexpr auto FLOOD_PHASE = 14s;  // longer than the server's 10 s read limit
    constexpr auto ANSWER_LIMIT = 1s;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, rlim_t(IDLE_CONNECTIONS + 100));

    auto server = start_server();
    const unsigned port = server->port;
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::thread flood([&] {
        std::vector<Fd> conns(IDLE_CONNECTIONS);
        auto open = [&](int i) {
            conns[i] = connect_to(port);
            if (i % 2 == 1 && conns[i].fd >= 0) {
                send_all(conns[i].fd, get_request(port, "/api/config"));
                read_answer(conns[i].fd, Clock::now() + 2s);
            }
        };
        for (int i = 0; i < IDLE_CONNECTIONS && !stop; ++i)
            open(i);
        while (!stop) {
            std::vector<pollfd> polls;
            for (auto& c : conns)
                polls.push_back(pollfd{c.fd, POLLIN, 0});
            ::poll(polls.data(), polls.size(), 50);
            for (int i = 0; i < IDLE_CONNECTIONS && !stop; ++i) {
                if (conns[i].fd >= 0 && !(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char sink[256];
                if (conns[i].fd >= 0 && ::recv(conns[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0)
                    continue;  // an answer, not a close
                open(i);       // closed by the server: renewed at no cost
                ++reopened;
            }
        }
    });

    std::this_thread::sleep_for(1s);  // the flood is in place
    Clock::duration worst{0};
    int probes = 0;
    int unanswered = 0;
    int late = 0;
    for (auto start = Clock::now(); Clock::now() - start < FLOOD_PHASE;) {
        auto t0 = Clock::now();
        Fd c = connect_to(port);
        bool sent = c.fd >= 0 && send_all(c.fd, get_request(port, "/api/config", false));
        auto a = sent ? read_answer(c.fd, t0 + 5s) : std::nullopt;
        auto took = Clock::now() - t0;
        ++probes;
        if (!a || a->status != 200)
            ++unanswered;
        else if (took > ANSWER_LIMIT)
            ++late;
        worst = std::max(worst, took);
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    flood.join();

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
    std::cout << "probes " << probes << ", worst " << ms << " ms; flood connections renewed "
              << reopened << " times" << std::endl;
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(late, 0) << "worst probe took " << ms << " ms";
    EXPECT_EQ(get(port, "/api/config").status, 200u);
}

// A local process keeps 800 connections trickling 200 MB bodies to the batch route, opening
// a new one whenever the server closes one. Meanwhile the page's requests, with and without
// a body, must all be answered, and a body the page sends at a steady pace over seconds
// must get through: the connections closed to make room are the trickling ones.
TEST(Load, PageAnsweredThroughConnectionsTricklingLargeBodies) {
    constexpr int TRICKLING_CONNECTIONS = 800;
    constexpr auto TRICKLE_PHASE = 14s;  // longer than the server's 10 s read limit
    constexpr std::size_t TRICKLED_BODY_BYTES = std::size_t{200} << 20;
    constexpr auto ANSWER_WAIT = 10s;  // generous: the machine is busy with the crowd
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, rlim_t(TRICKLING_CONNECTIONS + 100));

    auto server = start_server();
    const unsigned port = server->port;
    TempDir music;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    auto post_head = [&](const std::string& target, std::size_t length) {
        return "POST " + target + " HTTP/1.1\r\n" + host +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };

    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread trickle([&] {
        std::vector<Fd> conns(TRICKLING_CONNECTIONS);
        const std::string head = post_head("/api/batches", TRICKLED_BODY_BYTES);
        const std::string piece(64, ' ');
        auto open = [&](int i) {
            conns[i] = connect_to(port);
            if (conns[i].fd >= 0 && send_all(conns[i].fd, head + R"({"kind": "identify",)"))
                ++opened;
        };
        for (int i = 0; i < TRICKLING_CONNECTIONS && !stop; ++i)
            open(i);
        while (!stop) {
            for (int i = 0; i < TRICKLING_CONNECTIONS && !stop; ++i) {
                pollfd p{conns[i].fd, POLLIN, 0};
                const bool closed = conns[i].fd < 0 || ::poll(&p, 1, 0) > 0;
                if (closed || !send_all(conns[i].fd, piece))
                    open(i);
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    // The page's large body, sent at a steady 1.3 MB/s, far faster than the trickle.
    std::optional<Answer> paced_answer;
    std::thread paced([&] {
        constexpr std::size_t PIECE = std::size_t{64} << 10;
        std::this_thread::sleep_for(2s);  // the trickle is in place
        const std::string body =
            R"({"kind": "none", "files": [], "pad": ")" + std::string(2u << 20, 'p') + R"("})";
        Fd c = connect_to(port);
        bool sent = c.fd >= 0 && send_all(c.fd, post_head("/api/batches", body.size()));
        for (std::size_t at = 0; sent && at < body.size(); at += PIECE) {
            sent = send_all(c.fd, std::string_view(body).substr(at, PIECE));
            std::this_thread::sleep_for(50ms);
        }
        if (sent)
            paced_answer = read_answer(c.fd, Clock::now() + ANSWER_WAIT);
    });

    // The page's requests: its settings, and a scan whose body follows its header.
    std::this_thread::sleep_for(1s);
    int probes = 0;
    int unanswered = 0;
    Clock::duration worst{0};
    const std::string scan_body =
        boost::json::serialize(boost::json::object{{"folder_path", music.path.string()}});
    for (auto start = Clock::now(); Clock::now() - start < TRICKLE_PHASE;) {
        const bool scan = probes % 2 == 1;
        auto t0 = Clock::now();
        Fd c = connect_to(port);
        bool sent = c.fd >= 0 && (scan ? send_all(c.fd, post_head("/api/scan", scan_body.size())) &&
                                             send_all(c.fd, scan_body)
                                       : send_all(c.fd, get_request(port, "/api/config", false)));
        auto a = sent ? read_answer(c.fd, t0 + ANSWER_WAIT) : std::nullopt;
        worst = std::max(worst, Clock::now() - t0);
        ++probes;
        if (!a || a->status != 200)
            ++unanswered;
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    trickle.join();
    paced.join();

    std::cout << "probes " << probes << ", unanswered " << unanswered << ", slowest answer "
              << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()
              << " ms; trickling connections opened " << opened << " times" << std::endl;
    EXPECT_EQ(unanswered, 0) << "of " << probes << " probes";
    EXPECT_GT(opened, TRICKLING_CONNECTIONS);  // the crowd was there, and renewed itself
    ASSERT_TRUE(paced_answer) << "the paced body got no answer";
    EXPECT_EQ(paced_answer->status, 422u) << paced_answer->body;  // read to its end
    EXPECT_NE(paced_answer->body.find("kind"), std::string::npos) << paced_answer->body;
    EXPECT_EQ(get(port, "/api/config").status, 200u);
}

}  // namespace
}  // namespace tunvera::testing
