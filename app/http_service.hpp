#pragma once
// The local HTTP service: a listener on 127.0.0.1, the guards that keep other processes'
// web pages out, the route table and the front-end's static files.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"
#include "core/worker.hpp"

namespace tunvera::app {

struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// A route handler gets the raw body (already checked to be JSON for POST) and gives the
// reply. An exception escaping it becomes a 500 with the error written to standard error.
using Handler = std::function<boost::asio::awaitable<Reply>(std::string body)>;

// A route under a path gets the part of the request's path after it (a batch's id, say).
using PathHandler =
    std::function<boost::asio::awaitable<Reply>(std::string rest, std::string body)>;

// A reply that stays open and is written a piece at a time (server-sent events). `send`
// writes one piece and gives false once the client has gone.
struct EventStream {
    std::function<boost::asio::awaitable<bool>(std::string piece)> send;
};
using StreamHandler = std::function<boost::asio::awaitable<void>(std::string rest, EventStream&)>;

struct Route {
    std::string method;  // "GET" or "POST"
    std::string path;    // exact path, without query; for `below` and `stream`, the part before
    Handler handler;
    // Set: the route answers the paths that start with `path` (and end with `ending`), the
    // part between given to it, instead of `handler`.
    PathHandler below = nullptr;
    StreamHandler stream = nullptr;  // set: as `below`, answered with an event stream
    std::string ending = {};
    // Set: this route's bodies may be this large instead of the service's limit.
    std::size_t max_body_bytes = 0;
};

struct ServiceLimits {
    std::size_t max_body_bytes = 1u << 20;
    // Room for 500 idle keep-alive connections plus 50 slow ones and fresh requests, and
    // still well under the usual 1024 descriptors with the children's pipes. When it is
    // reached, the connection that has waited longest for a request is closed, or when none
    // waits, the slowest of those reading a body.
    std::size_t max_connections = 768;
    // Connections that may be reading a body at once: many times what the page sends
    // together, and few enough that a crowd trickling large bodies leaves room for the page.
    // When one more begins, the slowest of them (fewest bytes a second) is closed.
    std::size_t max_body_readers = 32;
    std::chrono::seconds read_timeout{10};  // for a whole request once it has started
    std::chrono::seconds idle_timeout{60};  // between keep-alive requests
    // Between keep-alive requests while over three quarters of the connections are open.
    std::chrono::seconds crowded_idle_timeout{5};
};

struct Service;  // the io_context, the bound acceptor and the routes

// Binds 127.0.0.1:port (0 = any free port) before anything else runs, so a taken port is
// known before the window opens. Fails with a text naming the port and, for a socket error,
// its errno in `code` (std::errc::address_in_use when the port is taken).
Outcome<std::shared_ptr<Service>> bind_service(unsigned port, std::vector<Route> routes,
                                               const std::filesystem::path& static_dir,
                                               ServiceLimits limits = {});

// Routes added after the bind, for those whose state needs the service's loop (the library
// memory); before run_server only.
void add_routes(Service& service, std::vector<Route> routes);

unsigned bound_port(const Service& service);

// The address the window loads: the front-end with the token, made at bind, that API
// requests carry in "X-Tunvera-Token". It is asked for where the account at the other end
// of a connection cannot be learned (other platforms), and always after require_page_token.
std::string page_address(const Service& service);
void require_page_token(Service& service);
// The routes' worker: stopped and joined when the service goes, before its loop.
void attach_worker(Service& service, std::shared_ptr<Worker> worker);
boost::asio::io_context& service_context(Service& service);

// Serves until the service is stopped.
void run_server(Service& service);

// Kills children and removes temporary files in flight on the service's loop, then stops
// it; waits at most `wait` for the loop to get to it (it may be held by a dialog or copy).
void shutdown_service(Service& service, std::chrono::milliseconds wait);

// The file under the front-end folder (canonical) that a request target names, after
// decoding and resolving links; nothing outside the folder, never a listing.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& static_dir,
                                                         std::string_view target);

// Replies shared by the routes.
Reply json_reply(unsigned status, const std::string& serialized_json);
Reply refusal(unsigned status, std::string_view message);
// The 500 reply: a short plain text naming the failure.
Reply server_error(std::string_view what);

}  // namespace tunvera::app
