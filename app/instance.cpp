/*
 * Holds both ends of a short conversation over HTTP on 127.0.0.1. The running side answers through
 * two route handlers. The starting side runs a coroutine on its own private loop, which connects,
 * reads the identity reply, checks its text and then the socket's owner, and sends the request to
 * present the window last, so no stranger receives it. Each way this can end maps to a PortHolder,
 * which then selects the text shown to the user.
 */
#include "app/instance.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "app/peer_owner.hpp"
#include "app/route_support.hpp"

namespace tunvera::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

std::vector<Route> instance_routes(std::function<void()> present) {
    // Must be read before `present` is moved into the second handler below, since a moved-from
    // std::function may be empty.
    const bool window = static_cast<bool>(present);
    auto identify = [window](std::string) -> asio::awaitable<Reply> {
        co_return ok(json::object{
            {"app", "Tunvera"}, {"uid", ::geteuid()}, {"pid", ::getpid()}, {"window", window}});
    };
    auto present_route = [present = std::move(present)](std::string) -> asio::awaitable<Reply> {
        // The coroutine reads `present` from the closure, so the stored route has to outlive the
        // call. With no callback the reply is still a success with "presented": false, which the
        // asking side turns into `windowless`.
        if (present)
            present();
        co_return ok(json::object{{"presented", static_cast<bool>(present)}});
    };
    return {
        {"GET", "/api/instance", identify},
        {"POST", "/api/present-window", present_route},
    };
}

namespace {

// Errors arrive as the first element of the result instead of being thrown, so each step can map
// its own failure to an answer.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What an exchange gave: nothing readable, something that is not our reply, or a reply.
struct Answer {
    bool answered = false;
    std::optional<http::response<http::string_body>> reply;
};

// `buffer` belongs to the caller because a read may take in bytes past the end of one reply; the
// next exchange on the connection must start with them.
asio::awaitable<Answer> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 unsigned port, http::verb verb, const char* target) {
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::user_agent, "tunvera");
    if (verb == http::verb::post) {
        request.set(http::field::content_type, "application/json");
        request.body() = "{}";
    }
    request.prepare_payload();
    auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
    if (write_ec)
        co_return Answer{};
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{64} * 1024);
    // A close before any reply byte (end_of_stream) or a timeout, whose error has another
    // category, leaves `answered` false. A malformed, cut-off or over 64 KiB reply fails with an
    // HTTP parser error, so `answered` is true with no reply, and the caller reports
    // `other_program`.
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    // Bytes that are not HTTP are an answer all the same, from some other program.
    if (read_ec)
        co_return Answer{.answered = read_ec != http::error::end_of_stream &&
                                     read_ec.category() ==
                                         http::make_error_code(http::error::bad_version).category(),
                         .reply = std::nullopt};
    co_return Answer{.answered = true, .reply = parser.release()};
}

std::optional<json::object> json_body(const Answer& answer) {
    if (!answer.reply || answer.reply->result() != http::status::ok)
        return std::nullopt;
    boost::system::error_code ec;
    json::value parsed = json::parse(answer.reply->body(), ec);
    if (ec || !parsed.is_object())
        return std::nullopt;
    return parsed.as_object();
}

asio::awaitable<PortHolder> ask(unsigned port, std::chrono::milliseconds wait) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Set once, so this one deadline covers the connect and both exchanges together: with 3000 ms,
    // a connect and first reply taking 2000 leave 1000 for the second.
    stream.expires_after(wait);
    const tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"),
                                static_cast<unsigned short>(port));
    auto [connect_ec] = co_await stream.async_connect(address, use_tuple);
    if (connect_ec)
        co_return PortHolder::silent;
    beast::flat_buffer buffer;
    Answer who = co_await exchange(stream, buffer, port, http::verb::get, "/api/instance");
    if (!who.answered)
        co_return PortHolder::silent;
    auto facts = json_body(who);
    const auto* app = facts ? facts->if_contains("app") : nullptr;
    const auto* uid = facts ? facts->if_contains("uid") : nullptr;
    if (!app || *app != "Tunvera" || !uid || !uid->is_number() ||
        uid->to_number<std::int64_t>() != static_cast<std::int64_t>(::geteuid()))
        co_return PortHolder::other_program;
    // Asked while the connection is open and answered, so the other end is an accepted
    // socket with its owner: any program can send the same text.
    auto own = peer_is_own_user(stream.socket().native_handle());
    // A failed owner lookup counts the same as a foreign owner.
    if (!own.ok() || !*own.value)
        co_return PortHolder::other_program;

    Answer presented =
        co_await exchange(stream, buffer, port, http::verb::post, "/api/present-window");
    auto outcome = json_body(presented);
    const auto* done = outcome ? outcome->if_contains("presented") : nullptr;
    if (done && *done == true)
        co_return PortHolder::window_presented;
    // A reply of {"presented": false} gives `windowless`; a missing field, a status other than 200
    // or a timeout here gives `silent`, although the first exchange succeeded.
    co_return done ? PortHolder::windowless : PortHolder::silent;
}

}  // namespace

PortHolder ask_port_holder(unsigned port, std::chrono::milliseconds wait) {
    asio::io_context loop;
    PortHolder holder = PortHolder::silent;
    // The handler runs inside run() below, so the reference to the local stays valid. An exception
    // from the coroutine leaves `holder` at `silent`.
    asio::co_spawn(loop, ask(port, wait), [&holder](const std::exception_ptr& error, PortHolder h) {
        if (!error)
            holder = h;
    });
    loop.run();
    return holder;
}

std::string port_taken_message(PortHolder holder, unsigned port, const std::string& bind_error) {
    const std::string number = std::to_string(port);
    const std::string find =
        "To see which program holds it, run\n    ss -ltnp 'sport = :" + number +
        "'\n(with sudo when it belongs to another account).";
    switch (holder) {
        case PortHolder::window_presented:
            return {};
        case PortHolder::windowless:
            return "Tunvera cannot start: Tunvera's service already runs on 127.0.0.1 port " +
                   number +
                   " without a window (tunvera-server). Stop it, then start Tunvera again.";
        case PortHolder::other_program:
            return "Tunvera cannot start: port " + number +
                   " on 127.0.0.1, where its service listens, is taken by another program.\n\n" +
                   find + "\nQuit that program, then start Tunvera again.";
        // Leaves the switch for the text below, the one case that includes `bind_error`.
        case PortHolder::silent:
            break;
    }
    return "Tunvera cannot start: " + bind_error +
           "\n\nIs Tunvera already running? The program on the port does not answer.\n" + find;
}

}  // namespace tunvera::app
