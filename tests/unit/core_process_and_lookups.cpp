// Starting a child must not disturb a host-name lookup under way on the same loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>

#include "core/http_client.hpp"
#include "core/process.hpp"

namespace tunvera {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// GCC 12 reports a false mismatched-new-delete inside Asio's coroutine frame here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> answer_once(tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    char request[4096];
    co_await socket.async_read_some(asio::buffer(request), asio::use_awaitable);
    co_await asio::async_write(
        socket,
        asio::buffer(std::string_view(
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")),
        asio::use_awaitable);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(ProcessAndLookups, ALookupInFlightSurvivesAChildStart) {
    for (int round = 0; round < 5; ++round) {
        asio::io_context context;
        tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = acceptor.local_endpoint().port();
        asio::co_spawn(context, answer_once(acceptor), asio::detached);

        std::optional<Outcome<http_client::Response>> fetched;
        http_client::Options options;
        options.timeout = std::chrono::seconds(5);
        asio::co_spawn(
            context,
            http_client::fetch({"GET", "http://localhost:" + std::to_string(port) + "/", {}, {}},
                               options),
            // By value: with a reference here GCC 12 warns of a mismatched delete in the
            // coroutine frame above.
            // NOLINTNEXTLINE(performance-unnecessary-value-param)
            [&](std::exception_ptr, Outcome<http_client::Response> r) { fetched = std::move(r); });
        // Started right behind the lookup, so the fork lands while it is in progress.
        asio::co_spawn(context, process::run("true", {}), asio::detached);

        context.run_for(std::chrono::seconds(10));
        ASSERT_TRUE(fetched) << "the request never finished (round " << round << ")";
        ASSERT_TRUE(fetched->ok()) << fetched->error;
        EXPECT_EQ(fetched->value->body, "ok");
    }
}

}  // namespace
}  // namespace tunvera
