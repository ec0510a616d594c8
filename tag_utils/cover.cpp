#include "tag_utils/cover.hpp"

#include <string>

#include "core/http_client.hpp"

namespace tunvera::tags {

boost::asio::awaitable<Outcome<std::string>> download_image(std::string url) {
    http_client::Request request;
    request.url = std::move(url);
    // The client's limits: a time-out for the whole exchange, a few redirects, and a cap on
    // the body so that a wrong address cannot fill the memory.
    http_client::Options options;
    options.timeout = std::chrono::seconds(20);
    options.max_redirects = 5;
    options.max_body_bytes = COVER_SIZE_LIMIT;
    auto response = co_await http_client::fetch(std::move(request), options);
    if (!response.ok())
        co_return Outcome<std::string>::failure(response.error);
    if (response.value->status < 200 || response.value->status > 299) {
        co_return Outcome<std::string>::failure("the server answered with status " +
                                                std::to_string(response.value->status));
    }
    co_return Outcome<std::string>::success(std::move(response.value->body));
}

}  // namespace tunvera::tags
