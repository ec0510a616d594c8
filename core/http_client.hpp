#pragma once
// HTTP(S) client on the service's loop (Boost.Beast + OpenSSL): GET and POST as awaitable
// operations with certificate and host-name checks, time-outs, bounded redirects and a
// response size limit. Every failure is an error text for the person at the window.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/outcome.hpp"

namespace tunvera::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;  // http:// or https://
    Headers headers;
    std::string body;
};

struct Options {
    std::chrono::milliseconds timeout{20000};  // for the whole exchange, redirects included
    int max_redirects = 5;
    std::size_t max_body_bytes = 20u << 20;
    std::string extra_ca_file;  // an additional trusted CA (tests); the system store always
};

struct Response {
    unsigned status = 0;
    Headers headers;
    std::string body;

    // The first header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
};

// Whether a Content-Type value names JSON: "application/json" in any case, with or without
// parameters ("; charset=utf-8") and blanks around it.
bool is_json_content_type(std::string_view value);

// Any status is a response; only failing to get one (network, TLS, time-out, too large,
// too many redirects, bad address) is an error.
boost::asio::awaitable<Outcome<Response>> fetch(Request request, Options options = {});

}  // namespace tunvera::http_client
