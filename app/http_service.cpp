#include "app/http_service.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/core/demangle.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <typeinfo>

#include "app/peer_owner.hpp"
#include "core/http_client.hpp"
#include "core/in_flight.hpp"
#include "core/process.hpp"

namespace tunvera::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The loop, with the step of its destructor that destroys the handlers still pending (and
// with them the sessions) callable on its own.
struct Loop : asio::io_context {
    using asio::execution_context::shutdown;
};

struct Place;

struct Service {
    Loop ioc;
    tcp::acceptor acceptor{ioc};
    std::vector<Route> routes;
    std::filesystem::path static_dir;  // canonical
    ServiceLimits limits;
    unsigned port = 0;
    std::size_t open_connections = 0;
    // Connections waiting for a request (idle keep-alive ones and fresh ones), by when they
    // began to wait: the longest-waiting is closed first when the cap is reached.
    std::map<std::uint64_t, Place*> waiting;
    // Connections reading a body, by when they began: the slowest is closed when one more
    // would exceed their bound, or when the cap is reached and none waits.
    std::map<std::uint64_t, Place*> reading;
    std::uint64_t places_taken = 0;
    std::size_t closing = 0;  // closed to make room, their sessions not ended yet
    // Carried by the window's page; asked for where the connecting account is not known.
    std::string page_token;
    bool token_always = false;
    bool told_token_fallback = false;
    std::shared_ptr<Worker> worker;

    Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    // Sessions still pending when the service goes (at SIGTERM, say) leave the list of
    // waiting connections as they are destroyed, so they go first, before any member; the
    // worker, whose results are handed to the loop, before them. The routes' own timers go
    // with the routes, while the loop's services are still there.
    ~Service() {
        if (worker)
            worker->stop();
        ioc.shutdown();
    }
};

// A session's place in one of the lists of connections that may be closed to make room
// (`Service::waiting` or `Service::reading`). Keys follow the order places are taken, so a
// list's first entry has been in it longest.
struct Place {
    Service& service;
    beast::tcp_stream& stream;
    std::map<std::uint64_t, Place*>& list;
    std::uint64_t key = 0;
    bool listed = false;
    bool evicted = false;
    std::chrono::steady_clock::time_point since = {};
    std::size_t received = 0;  // body bytes since then, for a reader's pace
    void begin() {
        key = ++service.places_taken;
        list.emplace(key, this);
        listed = true;
        since = std::chrono::steady_clock::now();
        received = 0;
    }
    void end() {
        if (listed)
            list.erase(key);
        listed = false;
    }
    // Closes the connection to make room; its session ends at its next read.
    void evict() {
        end();
        evicted = true;
        ++service.closing;
        beast::error_code ignored;
        stream.socket().close(ignored);
    }
    ~Place() {
        end();
        if (evicted)
            --service.closing;
    }
};

Reply json_reply(unsigned status, const std::string& serialized_json) {
    return Reply{status, "application/json", serialized_json};
}

Reply refusal(unsigned status, std::string_view message) {
    boost::json::object body{{"detail", message}};
    return json_reply(status, boost::json::serialize(body));
}

Reply server_error(std::string_view what) {
    std::string body = "Internal Server Error: ";
    body += what;
    return Reply{500, "text/plain; charset=utf-8", std::move(body)};
}

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string_view content_type_for(const std::filesystem::path& file) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    };
    std::string ext = file.extension().string();
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto [e, type] : types)
        if (e == ext)
            return type;
    return "application/octet-stream";
}

// Decodes %XX escapes; refuses malformed escapes and NUL, which no file name can hold.
std::optional<std::string> percent_decode(std::string_view in) {
    auto encoded = boost::urls::make_pct_string_view(in);
    if (!encoded)
        return std::nullopt;
    std::string out = encoded->decode();
    if (out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

bool is_inside(const std::filesystem::path& base, const std::filesystem::path& p) {
    auto b = base.begin();
    auto e = base.end();
    auto it = p.begin();
    for (; b != e; ++b, ++it)
        if (it == p.end() || *it != *b)
            return false;
    return true;
}

}  // namespace

// The file under the front-end folder that a request path names, after decoding and
// resolving links; nothing outside the folder is ever served.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& static_dir,
                                                         std::string_view target) {
    auto decoded = percent_decode(target.substr(0, target.find_first_of("?#")));
    if (!decoded || decoded->empty() || decoded->front() != '/')
        return std::nullopt;
    std::filesystem::path candidate = static_dir / std::filesystem::path(*decoded).relative_path();
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec))
        candidate /= "index.html";
    auto resolved = std::filesystem::weakly_canonical(candidate, ec);
    if (ec || !is_inside(static_dir, resolved))
        return std::nullopt;
    if (!std::filesystem::is_regular_file(resolved, ec))
        return std::nullopt;
    return resolved;
}

namespace {

Response make_response(const Request& req, Reply reply) {
    Response res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.content_type);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(reply.body);
    res.prepare_payload();
    return res;
}

Response serve_static(const Service& service, const Request& req) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        Response res = make_response(req, refusal(405, "Method Not Allowed"));
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    auto file = resolve_static_path(service.static_dir, req.target());
    std::string content;
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        if (in.bad())
            file.reset();
        content = std::move(data).str();
    }
    if (!file)
        return make_response(req, refusal(404, "Not Found"));

    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, content_type_for(*file));
    res.set(http::field::cache_control, "no-cache");
    if (req.method() == http::verb::head) {
        res.content_length(content.size());
    } else {
        res.body() = std::move(content);
        res.prepare_payload();
    }
    return res;
}

bool is_our_authority(const Service& service, std::string_view authority) {
    std::string port = std::to_string(service.port);
    return authority == "127.0.0.1:" + port || authority == "localhost:" + port;
}

// An absolute-form target ("http://127.0.0.1:PORT/x") in origin form ("/x") when its
// authority is ours; nothing when it names another. Other targets are kept as they are.
std::optional<std::string> origin_form(const Service& service, std::string_view target) {
    if (target.starts_with('/'))
        return std::string(target);
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url)
        return std::string(target);
    if (url->scheme_id() != boost::urls::scheme::http ||
        !is_our_authority(service, url->encoded_authority()))
        return std::nullopt;
    std::string path = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    if (url->has_query())
        path += "?" + std::string(url->encoded_query());
    return path;
}

// Only our own page may drive the service: other web pages on this machine can reach
// 127.0.0.1 too (directly, or through a rebound DNS name). An absolute-form target that
// passes is put in origin form.
std::optional<std::string> guard_failure(const Service& service, Request& req) {
    std::string port = std::to_string(service.port);
    auto target = origin_form(service, req.target());
    if (!is_our_authority(service, req[http::field::host]) || !target)
        return "Requests must be addressed to 127.0.0.1:" + port;
    req.target(*target);
    std::string_view origin = req[http::field::origin];
    if (!origin.empty() && origin != "http://127.0.0.1:" + port &&
        origin != "http://localhost:" + port)
        return std::string("Cross-origin requests are not accepted");
    std::string_view site = req["Sec-Fetch-Site"];
    if (!site.empty() && site != "same-origin" && site != "none")
        return std::string("Cross-site requests are not accepted");
    return std::nullopt;
}

// What RFC 9112 requires to be refused with 400: a Host or Origin given twice (which one
// counts is unclear), an HTTP/1.1 request without Host, and a Transfer-Encoding other than exactly
// "chunked" (where the body ends is unclear, so what follows must never be read as another
// request).
std::optional<std::string> framing_fault(const Request& req) {
    if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1)
        return std::string("Host and Origin may be given once only");
    if (req.version() >= 11 && req.count(http::field::host) == 0)
        return std::string("A Host header is required");
    if (req.count(http::field::transfer_encoding) > 1 ||
        (req.count(http::field::transfer_encoding) == 1 &&
         !beast::iequals(req[http::field::transfer_encoding], "chunked")))
        return std::string("Transfer-Encoding other than chunked is not accepted");
    return std::nullopt;
}

// POST bodies only as JSON: a web page cannot send that content type to another origin
// without a preflight, which the service never answers.
std::optional<Reply> body_type_refusal(const Request& req) {
    if (req.method() != http::verb::post ||
        http_client::is_json_content_type(req[http::field::content_type]))
        return std::nullopt;
    boost::json::array faults{
        boost::json::object{{"loc", boost::json::array{"header", "content-type"}},
                            {"msg", "Request body must be sent as application/json"},
                            {"type", "content_type"}}};
    return json_reply(422,
                      boost::json::serialize(boost::json::object{{"detail", std::move(faults)}}));
}

std::string_view request_path(const Request& req) {
    std::string_view target = req.target();
    return target.substr(0, target.find_first_of("?#"));
}

bool is_below(const Route& route) {
    return route.below || route.stream;
}

// The part of `path` between a route's `path` and its `ending`: what a route under a path
// is given. Nothing when the route does not answer `path`.
std::optional<std::string> rest_of(const Route& route, std::string_view path) {
    if (!is_below(route))
        return route.path == path ? std::optional<std::string>("") : std::nullopt;
    if (path.size() <= route.path.size() + route.ending.size() || !path.starts_with(route.path) ||
        !path.ends_with(route.ending))
        return std::nullopt;
    path.remove_prefix(route.path.size());
    path.remove_suffix(route.ending.size());
    return std::string(path);
}

const Route* find_route(const Service& service, const Request& req) {
    const std::string_view path = request_path(req);
    for (const Route& route : service.routes)
        if (route.method == req.method_string() && rest_of(route, path))
            return &route;
    return nullptr;
}

asio::awaitable<Reply> call_handler(const Route& route, std::string rest, std::string body) {
    std::string what = "unknown error";
    try {
        if (route.below)
            co_return co_await route.below(std::move(rest), std::move(body));
        co_return co_await route.handler(std::move(body));
    } catch (const std::exception& e) {
        what = e.what();
        std::cerr << "ERROR: unhandled error in " << route.method << " " << route.path << "\n"
                  << "Traceback: " << boost::core::demangle(typeid(e).name()) << ": " << what
                  << std::endl;
    } catch (...) {
        std::cerr << "ERROR: unhandled non-standard exception in " << route.method << " "
                  << route.path << std::endl;
    }
    co_return server_error(what);
}

Reply read_refusal(const beast::error_code& ec) {
    if (ec == http::error::body_limit)
        return refusal(413, "Request body too large");
    if (ec == http::error::header_limit)
        return refusal(431, "Request header too large");
    return refusal(400, "Bad Request");
}

std::size_t body_limit_of(const Service& service, const Route& route) {
    return route.max_body_bytes > 0 ? route.max_body_bytes : service.limits.max_body_bytes;
}

// Bodies are limited before the route is known by the largest any route takes.
std::size_t largest_body_limit(const Service& service) {
    std::size_t largest = service.limits.max_body_bytes;
    for (const Route& route : service.routes)
        largest = std::max(largest, body_limit_of(service, route));
    return largest;
}

// Answers 403 without reading a request, then lets the client's bytes drain for a moment so
// that closing does not reset the connection before the client has read the answer.
asio::awaitable<void> refuse_unread(beast::tcp_stream& stream, std::string why) {
    Request none;
    none.version(11);
    Response res = make_response(none, refusal(403, why));
    res.keep_alive(false);
    stream.expires_after(std::chrono::seconds(2));
    auto [write_ec, written] = co_await http::async_write(stream, res, use_tuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    char sink[4096];
    while (!write_ec) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec)
            break;
    }
}

// The peer has gone, or stayed silent past its time: the connection ends without a reply.
bool connection_over(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout ||
           ec == asio::error::connection_reset || ec == asio::error::eof;
}

Response closing(Response res) {
    res.keep_alive(false);
    return res;
}

using Parser = http::request_parser<http::string_body>;

bool carries_page_token(const Service& service, const Request& req) {
    std::string_view given = req["X-Tunvera-Token"];
    return given.size() == service.page_token.size() &&
           CRYPTO_memcmp(given.data(), service.page_token.data(), given.size()) == 0;
}

// What reading one request gave: the end of the connection, a reply due at once (a refusal),
// or a request whose whole body has been read for `route` (null: the front-end files).
struct Incoming {
    bool ended = false;
    std::optional<Response> refused = std::nullopt;
    const Route* route = nullptr;
};

// A reader's pace is taken over at least this long, so that the first bytes of a body do not
// count for more than a second's worth.
constexpr auto PACE_SHOWN = std::chrono::seconds(1);

// The reader to close for room: the fewest body bytes a second, the longest-reading among
// equals; nothing when no connection is reading a body. One that has just begun and had
// nothing yet is left alone while there are others: its first bytes may be on their way.
Place* slowest_reader(const Service& service) {
    const auto now = std::chrono::steady_clock::now();
    Place* slowest = nullptr;
    double lowest = 0;
    for (const auto& [key, place] : service.reading) {
        const auto reading_for = now - place->since;
        beast::error_code ec;
        const std::size_t sent = place->received + place->stream.socket().available(ec);
        if (sent == 0 && reading_for < PACE_SHOWN)
            continue;
        const double seconds =
            std::chrono::duration<double>(
                std::max<std::chrono::steady_clock::duration>(reading_for, PACE_SHOWN))
                .count();
        const double pace = static_cast<double>(sent) / seconds;
        if (slowest == nullptr || pace < lowest) {
            slowest = place;
            lowest = pace;
        }
    }
    if (slowest == nullptr && !service.reading.empty())
        slowest = service.reading.begin()->second;
    return slowest;
}

// Reads the rest of a body, listed among the readers while it waits on the client; one
// already in the buffer waits on nobody. A reader over the bound makes room first, so
// connections that trickle bodies cannot hold every connection the service allows.
asio::awaitable<beast::error_code> read_body(Service& service, beast::tcp_stream& stream,
                                             Place& reading, beast::flat_buffer& buffer,
                                             Parser& parser) {
    const bool in_hand = parser.content_length() && buffer.size() >= *parser.content_length();
    if (!in_hand) {
        if (service.reading.size() >= service.limits.max_body_readers)
            if (Place* slowest = slowest_reader(service))
                slowest->evict();
        reading.begin();
        reading.received = buffer.size();  // came with the header
    }
    beast::error_code ec;
    for (std::size_t parsed = 0; !ec && !parser.is_done();) {
        auto [read_ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
        ec = read_ec;
        parsed += n;
        reading.received = std::max(reading.received, parsed);
    }
    reading.end();
    co_return ec;
}

// Reads the header (listed among the waiting connections meanwhile), refuses what is framed
// unclearly, applies the guards, the page's token where `needs_token` and the body check,
// then reads the body of an API request (listed among the readers meanwhile). Bodies of
// other requests are never read.
asio::awaitable<Incoming> read_request(Service& service, beast::tcp_stream& stream, Place& waiting,
                                       Place& reading, beast::flat_buffer& buffer, Parser& parser,
                                       bool needs_token) {
    waiting.begin();
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    waiting.end();
    if (connection_over(ec) || waiting.evicted)
        co_return Incoming{.ended = true};
    if (ec)
        co_return Incoming{.refused = closing(make_response(Request{}, read_refusal(ec)))};
    Request& req = parser.get();
    if (auto fault = framing_fault(req))
        co_return Incoming{.refused = closing(make_response(req, refusal(400, *fault)))};
    if (auto why = guard_failure(service, req))
        co_return Incoming{.refused = closing(make_response(req, refusal(403, *why)))};
    const Route* route = find_route(service, req);
    if (!route)
        co_return Incoming{};
    if (needs_token && !carries_page_token(service, req))
        co_return Incoming{.refused = closing(make_response(
                               req, refusal(403, "Only Tunvera's own window may use it")))};
    if (auto refused = body_type_refusal(req))
        co_return Incoming{.refused = closing(make_response(req, std::move(*refused)))};
    const std::size_t body_limit = body_limit_of(service, *route);
    if (parser.content_length().value_or(0) > body_limit)
        co_return Incoming{.refused = closing(make_response(
                               req, read_refusal(make_error_code(http::error::body_limit))))};
    parser.body_limit(body_limit);  // for a chunked body, counted as it comes
    if (parser.content_length().value_or(0) > 0 || parser.chunked()) {
        stream.expires_after(service.limits.read_timeout);
        const beast::error_code body_ec =
            co_await read_body(service, stream, reading, buffer, parser);
        if (body_ec == beast::error::timeout || reading.evicted)
            co_return Incoming{.ended = true};
        if (body_ec)
            co_return Incoming{.refused = closing(make_response(req, read_refusal(body_ec)))};
    }
    co_return Incoming{.route = route};
}

asio::awaitable<Response> handle(const Service& service, const Route* route, Parser& parser) {
    const Request& req = parser.get();
    if (!route) {
        // An unread body would be taken for the next request: this connection ends here.
        const bool has_body = parser.content_length().value_or(0) > 0 || parser.chunked();
        Response res = serve_static(service, req);
        res.keep_alive(req.keep_alive() && !has_body);
        co_return res;
    }
    std::string rest = rest_of(*route, request_path(req)).value_or("");
    Response res = make_response(
        req, co_await call_handler(*route, std::move(rest), std::move(parser.get().body())));
    res.keep_alive(req.keep_alive());
    co_return res;
}

// An event stream: the header, then whatever the route sends, until the route ends or the
// client goes. No length is given: the reply ends when the connection closes.
asio::awaitable<void> serve_stream(const Service& service, beast::tcp_stream& stream,
                                   const Route& route, const Request& req) {
    http::response<http::empty_body> head{http::status::ok, req.version()};
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-store");
    head.keep_alive(false);
    http::response_serializer<http::empty_body> serializer{head};
    stream.expires_after(service.limits.read_timeout);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
    if (ec)
        co_return;
    const auto timeout = service.limits.read_timeout;
    EventStream events{[&stream, timeout](std::string piece) -> asio::awaitable<bool> {
        stream.expires_after(timeout);
        auto [write_ec, written] =
            co_await asio::async_write(stream, asio::buffer(piece), use_tuple);
        co_return !write_ec;
    }};
    try {
        co_await route.stream(rest_of(route, request_path(req)).value_or(""), events);
    } catch (const std::exception& e) {
        std::cerr << "ERROR: unhandled error in the event stream " << route.path << ": " << e.what()
                  << std::endl;
    }
}

// Whether the connection may be served, and whether its API requests must carry the page's
// token: the account at the other end is checked where it can be learned; where it cannot,
// only the window's page, which carries the token, is answered.
struct Admission {
    bool refused = false;
    bool needs_token = false;
    std::string why = {};
};

Admission admit(Service& service, int fd) {
    auto own = peer_is_own_user(fd);
    if (own.ok())
        return *own.value ? Admission{.needs_token = service.token_always}
                          : Admission{.refused = true,
                                      .why = "Only the account running Tunvera may use it"};
    if (!service.told_token_fallback)
        std::cerr << "NOTE: " << own.error
                  << "; only requests carrying the window's token are answered" << std::endl;
    service.told_token_fallback = true;
    return Admission{.needs_token = true};
}

asio::awaitable<void> session(Service& service, tcp::socket socket) {
    Admission admission = admit(service, socket.native_handle());
    beast::tcp_stream stream(std::move(socket));
    Place waiting{service, stream, service.waiting};
    Place reading{service, stream, service.reading};
    if (admission.refused) {
        waiting.begin();  // may make room for others while it drains
        co_await refuse_unread(stream, std::move(admission.why));
        co_return;
    }
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        Parser parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(largest_body_limit(service));
        // While crowded, an idle keep-alive connection is kept for a short while only.
        const bool crowded = service.open_connections > service.limits.max_connections * 3 / 4;
        stream.expires_after(first     ? service.limits.read_timeout
                             : crowded ? service.limits.crowded_idle_timeout
                                       : service.limits.idle_timeout);

        Incoming incoming = co_await read_request(service, stream, waiting, reading, buffer, parser,
                                                  admission.needs_token);
        if (incoming.ended)
            break;
        // A handler may wait for minutes on recognition: no time limit then.
        stream.expires_never();
        if (!incoming.refused && incoming.route && incoming.route->stream) {
            co_await serve_stream(service, stream, *incoming.route, parser.get());
            break;
        }
        // Not a conditional expression: GCC 12 mishandles co_await inside one.
        Response res;
        if (incoming.refused)
            res = std::move(*incoming.refused);
        else
            res = co_await handle(service, incoming.route, parser);

        stream.expires_after(service.limits.read_timeout);
        auto [write_ec, written] = co_await http::async_write(stream, res, use_tuple);
        if (write_ec || !res.keep_alive())
            break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A session that ends by an exception (out of memory, say) is written to the error log.
void log_session_end(const std::exception_ptr& error) {
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::cerr << "ERROR: a connection ended by an unexpected error: "
                  << boost::core::demangle(typeid(e).name()) << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "ERROR: a connection ended by an unexpected non-standard exception"
                  << std::endl;
    }
}

asio::awaitable<void> accept_loop(Service& service) {
    for (;;) {
        auto [ec, socket] = co_await service.acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors, say: wait a little rather than spin.
            asio::steady_timer pause(service.ioc, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (service.open_connections - service.closing >= service.limits.max_connections) {
            // Full: the connection that has waited longest for a request makes room, or the
            // slowest reading a body, so a crowd of idle or trickling connections cannot keep
            // the window's page out.
            Place* room =
                service.waiting.empty() ? slowest_reader(service) : service.waiting.begin()->second;
            if (room == nullptr) {
                beast::error_code ignored;
                socket.close(ignored);  // every connection is busy with a request
                continue;
            }
            room->evict();
        }
        ++service.open_connections;
        asio::co_spawn(service.ioc, session(service, std::move(socket)),
                       [&service](const std::exception_ptr& error) {
                           --service.open_connections;
                           log_session_end(error);
                       });
    }
}

}  // namespace

Outcome<std::shared_ptr<Service>> bind_service(unsigned port, std::vector<Route> routes,
                                               const std::filesystem::path& static_dir,
                                               ServiceLimits limits) {
    using Result = Outcome<std::shared_ptr<Service>>;
    std::error_code fs_ec;
    auto canonical = std::filesystem::canonical(static_dir, fs_ec);
    if (fs_ec || !std::filesystem::is_directory(canonical))
        return Result::failure(FailureKind::file_error,
                               "Front-end folder not found: " + static_dir.string());

    auto service = std::make_shared<Service>();
    service->routes = std::move(routes);
    service->static_dir = canonical;
    service->limits = limits;
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1)
        return Result::failure(FailureKind::file_error,
                               "Cannot make the page's token: no random bytes");
    static const char hex[] = "0123456789abcdef";
    for (unsigned char byte : random) {
        service->page_token += hex[byte >> 4];
        service->page_token += hex[byte & 15];
    }
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                           static_cast<unsigned short>(port));
    service->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        service->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        service->acceptor.bind(endpoint, ec);
    if (!ec)
        service->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // The errno travels with the text, so a taken port is told apart by its number.
    if (ec)
        return Result::failure(
            FailureKind::network_error,
            "Cannot listen on 127.0.0.1 port " + std::to_string(port) + ": " + ec.message(),
            std::error_code(ec.value(), std::generic_category()));
    service->port = service->acceptor.local_endpoint().port();
    return Result::success(std::move(service));
}

void add_routes(Service& service, std::vector<Route> routes) {
    for (auto& route : routes)
        service.routes.push_back(std::move(route));
}

unsigned bound_port(const Service& service) {
    return service.port;
}

std::string page_address(const Service& service) {
    return "http://127.0.0.1:" + std::to_string(service.port) + "/#token=" + service.page_token;
}

void attach_worker(Service& service, std::shared_ptr<Worker> worker) {
    service.worker = std::move(worker);
}

void require_page_token(Service& service) {
    service.token_always = true;
}

asio::io_context& service_context(Service& service) {
    return service.ioc;
}

void run_server(Service& service) {
    asio::co_spawn(service.ioc, accept_loop(service), asio::detached);
    service.ioc.run();
}

void shutdown_service(Service& service, std::chrono::milliseconds wait) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(service.ioc, [&service, done] {
        process::kill_all_children();
        in_flight::remove_all();
        service.ioc.stop();
        done->set_value();
    });
    finished.wait_for(wait);
}

}  // namespace tunvera::app
