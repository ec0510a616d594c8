/*
 * Fetches an image body over HTTP in a coroutine and, separately, rewrites a cover address to ask
 * for a larger size. The rewriting is pure string work: it sends no request, so whether the larger
 * image exists shows only when it is downloaded.
 */
#include "tag_utils/cover.hpp"

#include <string>
#include <string_view>

#include "core/http_client.hpp"

namespace tunvera::tag_utils {

boost::asio::awaitable<Outcome<std::string>> download_image(std::string url,
                                                            std::size_t max_bytes) {
    http_client::Request request;
    request.url = std::move(url);
    // The client's limits: a time-out for the whole exchange, a few redirects, and a cap on
    // the body so that a wrong address cannot fill the memory.
    http_client::Options options;
    options.timeout = std::chrono::seconds(20);
    options.max_redirects = 5;
    options.max_body_bytes = max_bytes;
    auto response = co_await http_client::fetch(std::move(request), options);
    // A failed exchange is passed on as it is; an exchange that completed with a status outside
    // 200 to 299 becomes a network error here, so an error page is not taken for a picture.
    if (!response.ok())
        co_return Outcome<std::string>::failure_of(response);
    if (response.value->status < 200 || response.value->status > 299) {
        co_return Outcome<std::string>::failure(
            FailureKind::network_error,
            "the server answered with status " + std::to_string(response.value->status));
    }
    co_return Outcome<std::string>::success(std::move(response.value->body));
}

namespace {

// Empty text must fail, or a name such as "x400.jpg" would pass as having a width.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string larger_cover_address(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.rfind(scheme, 0) != 0)
        return "";
    const std::size_t host_end = url.find('/', scheme.size());
    const std::size_t last_slash = url.rfind('/');
    // An image directly under the host, with no folder before it, is refused too.
    if (host_end == std::string::npos || last_slash == host_end)
        return "";
    const std::string_view host(url.data() + scheme.size(), host_end - scheme.size());
    // The leading dot keeps out hosts that merely end in the same letters.
    if (host != "mzstatic.com" && !host.ends_with(".mzstatic.com"))
        return "";
    // The last segment: <width>x<height><letters>.<extension>, e.g. 400x400cc.jpg.
    const std::string_view name(url.data() + last_slash + 1, url.size() - last_slash - 1);
    const std::size_t x = name.find('x');
    if (x == std::string_view::npos || !all_digits(name.substr(0, x)))
        return "";
    const std::size_t height_end = name.find_first_not_of("0123456789", x + 1);
    if (height_end == std::string_view::npos || height_end == x + 1 ||
        name.find('.', height_end) == std::string_view::npos)
        return "";
    // For "400x400cc.jpg", `x` is 3 and `height_end` is 7, so "cc.jpg" is kept after the new size.
    return url.substr(0, last_slash + 1) + "1200x1200" + std::string(name.substr(height_end));
}

}  // namespace tunvera::tag_utils
