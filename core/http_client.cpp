/*
 * Sends an HTTP or HTTPS request and reads the complete answer, following redirects along the way.
 * For each hop, fetch parses the current URL into a Target and runs a new Exchange on it; run
 * resolves the host, connects and, for https, completes the TLS handshake, then talk writes the
 * request and reads the response. One deadline, taken when fetch starts, bounds the hops together.
 * Errors of the network steps arrive as values and become the text of a failed Outcome.
 */
#include "core/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <memory>
#include <optional>

namespace tunvera::http_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes co_await hand back the error code next to the result instead of throwing, so that each
// step can put its failure in its own words.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Target {
    bool tls = false;
    std::string host;  // as resolved and checked in the certificate
    std::string port;
    std::string host_header;  // host[:port] as the URL spells it
    std::string path;         // path and query
};

// Needs a full address with its scheme; a relative reference fails in parse_uri. It runs again for
// each redirect, so a Location with another scheme is refused here too.
Outcome<Target> parse_target(const std::string& url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return Outcome<Target>::failure(FailureKind::network_error,
                                        "Not a valid web address: " + url);
    const boost::urls::url_view& u = *parsed;
    Target t;
    if (u.scheme_id() == boost::urls::scheme::https) {
        t.tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::http) {
        return Outcome<Target>::failure(FailureKind::network_error,
                                        "Not an http or https address: " + url);
    }
    // An IPv6 host loses its brackets for the resolver and the certificate check, while
    // host_header keeps them: for "[::1]:8080" host is "::1" and port "8080".
    t.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_address() : u.host();
    if (t.host.empty())
        return Outcome<Target>::failure(FailureKind::network_error,
                                        "The address has no host: " + url);
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    t.host_header = u.encoded_host_and_port();
    // Path and query only: a fragment never goes on the wire.
    t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    // A query without a path still gets the slash: "?q=1" right after the host is sent as "/?q=1".
    if (u.has_query())
        t.path += "?" + std::string(u.encoded_query());
    return Outcome<Target>::success(std::move(t));
}

// Whole seconds are shortened, anything else stays exact: 20000 gives "20 s", 1500 gives "1500
// ms".
std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0)
        return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Every failure to get a response is the network's.
Outcome<Response> failure(std::string text) {
    return Outcome<Response>::failure(FailureKind::network_error, std::move(text));
}

// One hop. It holds references only, so the target, request and options must outlive the awaited
// run; in fetch they are locals of the waiting coroutine.
struct Exchange {
    const Target& target;
    const Request& request;
    const Options& options;
    Clock::time_point deadline;

    std::string unreachable(const boost::system::error_code& ec) const {
        // Both codes mean that the deadline passed: the stream's own expiry gives timeout, and a
        // resolver cancelled by the watchdog gives operation_aborted.
        if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
            return timed_out();
        }
        return "Could not reach " + target.host + ": " + ec.message();
    }
    std::string timed_out() const {
        return target.host + " did not answer within " + seconds_text(options.timeout);
    }

    // Works on a plain or a TLS stream that is already connected. It sets no time limit itself:
    // the expiry that run put on the TCP layer covers this write and read too.
    template <class Stream>
    asio::awaitable<Outcome<Response>> talk(Stream& stream) const {
        http::request<http::string_body> req;
        req.method(http::string_to_verb(request.method));
        // The match is case-sensitive, so "get" is refused before anything is written.
        if (req.method() == http::verb::unknown) {
            co_return failure("Unknown HTTP method " + request.method);
        }
        req.target(target.path);
        req.version(11);
        req.set(http::field::host, target.host_header);
        // set replaces a field of the same name: a caller's Host wins over the one above, and of
        // two equal names the last is sent.
        for (const auto& [name, value] : request.headers)
            req.set(name, value);
        req.body() = request.body;
        // Adds the Content-Length. A POST without a body needs it too, as 0; a GET without one
        // goes out with no length.
        if (!request.body.empty() || req.method() == http::verb::post)
            req.prepare_payload();

        auto [write_ec, written] = co_await http::async_write(stream, req, use_tuple);
        if (write_ec)
            co_return failure(unreachable(write_ec));

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(options.max_body_bytes);
        auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
        // The particular errors come before the general one below, which would report them as an
        // unreachable host.
        if (read_ec == http::error::body_limit) {
            co_return failure("The answer from " + target.host + " is larger than " +
                              std::to_string(options.max_body_bytes) + " bytes");
        }
        if (read_ec == http::error::end_of_stream || read_ec == http::error::partial_message) {
            co_return failure(target.host + " closed the connection without a complete answer");
        }
        if (read_ec)
            co_return failure(unreachable(read_ec));

        auto message = parser.release();
        Response response;
        response.status = message.result_int();
        for (const auto& field : message) {
            response.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        response.body = std::move(message.body());
        co_return Outcome<Response>::success(std::move(response));
    }

    asio::awaitable<Outcome<Response>> run() const {
        auto executor = co_await asio::this_coro::executor;

        // The resolver has no time-out of its own; a timer cancels it. Both are shared with
        // the timer's handler, which may run after this frame is gone.
        auto resolver = std::make_shared<tcp::resolver>(executor);
        // Given the absolute deadline, so a later hop has only what is left: after 15 s of a 20 s
        // limit, 5 s remain.
        auto watchdog = std::make_shared<asio::steady_timer>(executor, deadline);
        // Cancelling the timer also runs this handler, but with an error set; only a real expiry
        // cancels the resolver.
        watchdog->async_wait([resolver, watchdog](boost::system::error_code ec) {
            if (!ec)
                resolver->cancel();
        });
        auto [resolve_ec, endpoints] =
            co_await resolver->async_resolve(target.host, target.port, use_tuple);
        watchdog->cancel();
        if (resolve_ec)
            co_return failure(unreachable(resolve_ec));

        if (!target.tls) {
            beast::tcp_stream stream(executor);
            stream.expires_at(deadline);
            auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
            if (connect_ec)
                co_return failure(unreachable(connect_ec));
            co_return co_await talk(stream);
        }

        ssl::context context(ssl::context::tls_client);
        boost::system::error_code ca_ec;
        context.set_default_verify_paths(ca_ec);
        // Adds to the system's authorities instead of replacing them. A file that cannot be loaded
        // ends the request before connecting.
        if (!options.extra_ca_file.empty()) {
            context.load_verify_file(options.extra_ca_file, ca_ec);
            if (ca_ec) {
                co_return failure("Could not load the certificate authority file " +
                                  options.extra_ca_file + ": " + ca_ec.message());
            }
        }
        context.set_verify_mode(ssl::verify_peer);

        beast::ssl_stream<beast::tcp_stream> stream(executor, context);
        // Set before the handshake, since SNI travels in the client's first message and the
        // certificate is checked while the handshake runs.
        SSL* native = stream.native_handle();
        // Names go in SNI and are matched against the certificate's DNS names; an address
        // literal is matched against its IP entries and is never sent as SNI.
        if (is_ip_literal(target.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
        } else {
            SSL_set_tlsext_host_name(native, target.host.c_str());
            SSL_set1_host(native, target.host.c_str());
        }
        // The timer belongs to the TCP stream under the TLS layer; its expiry ends the connect,
        // the handshake and the exchange in talk.
        beast::get_lowest_layer(stream).expires_at(deadline);
        auto [connect_ec, endpoint] =
            co_await beast::get_lowest_layer(stream).async_connect(endpoints, use_tuple);
        if (connect_ec)
            co_return failure(unreachable(connect_ec));

        auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
        if (handshake_ec) {
            // Asked first because it gives the precise reason, such as an expired certificate,
            // where the handshake error is only general.
            const long verify = SSL_get_verify_result(native);
            if (verify != X509_V_OK) {
                co_return failure("TLS certificate check failed for " + target.host + ": " +
                                  X509_verify_cert_error_string(verify));
            }
            if (handshake_ec == beast::error::timeout)
                co_return failure(timed_out());
            co_return failure("TLS handshake with " + target.host +
                              " failed: " + handshake_ec.message());
        }
        co_return co_await talk(stream);
    }
};

// Other 3xx codes, such as 304, go back to the caller as ordinary responses.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Cuts at the first ";" and then trims, so " Application/JSON ; charset=utf-8" matches, while
// "application/problem+json" and an empty value do not.
bool is_json_content_type(std::string_view value) {
    std::string_view media = value.substr(0, value.find(';'));
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!media.empty() && blank(media.front()))
        media.remove_prefix(1);
    while (!media.empty() && blank(media.back()))
        media.remove_suffix(1);
    return beast::iequals(media, "application/json");
}

std::string Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name))
            return value;
    }
    return {};
}

// Takes its arguments by value: the coroutine's frame keeps them across suspensions, and the
// request is rewritten for each hop.
boost::asio::awaitable<Outcome<Response>> fetch(Request request, Options options) {
    const auto deadline = Clock::now() + options.timeout;
    for (int redirects = 0;; ++redirects) {
        auto target = parse_target(request.url);
        if (!target.ok())
            co_return failure(target.error);
        auto response = co_await Exchange{*target.value, request, options, deadline}.run();
        if (!response.ok() || !is_redirect(response.value->status))
            co_return response;

        const std::string location = response.value->header("Location");
        // Without a Location there is nowhere to go, so the redirect itself is the answer.
        if (location.empty())
            co_return response;
        // With a limit of 5, up to six requests are sent, and a redirect in answer to the sixth
        // fails; with 0 the first one does.
        if (redirects >= options.max_redirects) {
            co_return failure("Too many redirects from " + target.value->host);
        }
        // Location may be relative: "c" received for the path "/a/b" leads to "/a/c".
        const auto base = boost::urls::parse_uri(request.url);
        const auto reference = boost::urls::parse_uri_reference(location);
        boost::urls::url next;
        if (!base || !reference || !boost::urls::resolve(*base, *reference, next)) {
            co_return failure(target.value->host + " redirected to an invalid address");
        }
        // Only now may the URL change: base is a view into the old string, while next owns its
        // text.
        request.url = std::string(next.buffer());
        // As browsers do: 303, and 301/302 after a POST, continue as a GET without the body.
        const unsigned status = response.value->status;
        // Other combinations repeat the method and body unchanged: 307 and 308 for any method, 301
        // and 302 for anything but POST.
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
            // The type described the body that was just dropped.
            std::erase_if(request.headers,
                          [](const auto& h) { return beast::iequals(h.first, "Content-Type"); });
        }
    }
}

}  // namespace tunvera::http_client
