#pragma once
// The cover picture's download, through a new HTTP client for each request.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "core/outcome.hpp"

namespace tunvera::tags {

// Larger cover answers are refused rather than held in memory.
inline constexpr std::size_t COVER_SIZE_LIMIT = 20u << 20;

// The whole body of a 2xx answer to a GET of `url` as received (redirects followed, at
// most five; 20 s for the whole exchange; at most COVER_SIZE_LIMIT bytes).
boost::asio::awaitable<Outcome<std::string>> download_image(std::string url);

}  // namespace tunvera::tags
