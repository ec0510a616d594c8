#include "core/http_client.hpp"

// Placeholder until the HTTP client lands.
namespace tunvera::http {

std::string Response::header(std::string_view) const { return {}; }

boost::asio::awaitable<Outcome<Response>> fetch(Request request, Options) {
    co_return Outcome<Response>::failure("Could not reach " + request.url + ": not implemented");
}

}  // namespace tunvera::http
