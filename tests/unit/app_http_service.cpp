// Binding the service: a taken port is told by its errno, not by the wording of a text. Room
// for the page: which connection a crowded service closes, with small limits.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "app/http_service.hpp"
#include "server_harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BindService, ATakenPortFailsWithAddressInUse) {
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
    const unsigned taken = holder.local_endpoint().port();

    auto bound = tunvera::app::bind_service(taken, {}, TUNVERA_SOURCE_DIR "/static");
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.code, std::errc::address_in_use) << bound.code.message();
    EXPECT_NE(bound.error.find(std::to_string(taken)), std::string::npos) << bound.error;

    // A failure that is not the socket's carries no errno to mistake for one.
    auto no_folder = tunvera::app::bind_service(0, {}, TUNVERA_SOURCE_DIR "/no-such-folder");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_FALSE(no_folder.code);

    auto free_port = tunvera::app::bind_service(0, {}, TUNVERA_SOURCE_DIR "/static");
    ASSERT_TRUE(free_port.ok()) << free_port.error;
    EXPECT_NE(tunvera::app::bound_port(**free_port.value), 0u);
}

// A service with the given limits on its own thread, answering POST "/api/size" with the
// length of the body and holding POST "/api/hold" in its handler until the service stops.
struct RunningService {
    std::atomic<int> holding{0};
    std::shared_ptr<tunvera::app::Service> service;
    std::thread loop;
    unsigned port = 0;

    explicit RunningService(tunvera::app::ServiceLimits limits) {
        using tunvera::app::Reply;
        auto size = [](std::string body) -> asio::awaitable<Reply> {
            co_return tunvera::app::json_reply(200, std::to_string(body.size()));
        };
        auto hold = [this](std::string) -> asio::awaitable<Reply> {
            ++holding;
            asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
            co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return tunvera::app::json_reply(200, "0");
        };
        auto bound = tunvera::app::bind_service(
            0, {{"POST", "/api/size", size}, {"POST", "/api/hold", hold}},
            TUNVERA_SOURCE_DIR "/static", limits);
        if (!bound.ok())
            throw std::runtime_error(bound.error);
        service = *bound.value;
        port = tunvera::app::bound_port(*service);
        loop = std::thread([this] { tunvera::app::run_server(*service); });
    }
    ~RunningService() {
        tunvera::app::shutdown_service(*service, 5s);
        loop.join();
    }
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    // A connection that has sent `sent` of `sent + rest` body bytes and waits to send the rest.
    int post(const std::string& target, std::size_t sent, std::size_t rest = 0) const {
        const int fd = tunvera::testing::connect_loopback(port);
        const std::string head =
            "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(sent + rest) + "\r\n\r\n";
        send_all(fd, head + std::string(sent, ' '));
        return fd;
    }
    int get() const {
        const int fd = tunvera::testing::connect_loopback(port);
        send_all(fd, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nConnection: close\r\n\r\n");
        return fd;
    }
    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

// What came back on a connection until the server closed it (or 10 s of silence): the
// status of the reply, 0 for none.
unsigned status_of(int fd) {
    std::string data;
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data.starts_with("HTTP/1.1 ") ? std::stoul(data.substr(9, 3)) : 0;
}

// Whether the server has closed the connection (without reading what is still to come).
bool closed_by_server(int fd) {
    return tunvera::testing::eventually(
        [fd] {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            return ::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
        },
        10s);
}

// One more body than the bound: the reader that has sent the least for its time is closed,
// and the others are read to their end.
TEST(ServiceRoom, OneBodyOverTheBoundClosesTheSlowestReader) {
    RunningService running({.max_body_readers = 2});
    const int fast = running.post("/api/size", 20000, 10);
    const int slow = running.post("/api/size", 10, 20000);
    EXPECT_EQ(status_of(running.get()), 200u);  // both are reading by now
    const int third = running.post("/api/size", 20000, 10);

    EXPECT_TRUE(closed_by_server(slow));
    ::close(slow);
    ASSERT_TRUE(RunningService::send_all(fast, std::string(10, ' ')));
    ASSERT_TRUE(RunningService::send_all(third, std::string(10, ' ')));
    EXPECT_EQ(status_of(fast), 200u);
    EXPECT_EQ(status_of(third), 200u);
}

// A full service with no connection waiting for a request closes one reading a body for the
// page's request, not the page's connection; the handlers under way go on.
TEST(ServiceRoom, AFullServiceClosesAReaderForThePage) {
    RunningService running({.max_connections = 3});
    const int held_a = running.post("/api/hold", 2);
    const int held_b = running.post("/api/hold", 2);
    ASSERT_TRUE(tunvera::testing::eventually([&] { return running.holding == 2; }, 10s));
    const int reader = running.post("/api/size", 10, 20000);

    EXPECT_EQ(status_of(running.get()), 200u);
    EXPECT_TRUE(closed_by_server(reader));
    ::close(reader);
    for (int held : {held_a, held_b}) {
        pollfd p{held, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "a handler's connection was closed";
        ::close(held);
    }
}

}  // namespace
