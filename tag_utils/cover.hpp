#pragma once
// The cover picture's download, through a new HTTP client for each request.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "core/outcome.hpp"

namespace tunvera::tag_utils {

// Larger cover answers are refused rather than held in memory.
inline constexpr std::size_t COVER_SIZE_LIMIT = 20u << 20;
// A large cover beyond this is not worth its place in every copy of the file; the standard
// one is taken instead.
inline constexpr std::size_t LARGE_COVER_SIZE_LIMIT = 2u << 20;

// The whole body of a 2xx answer to a GET of `url` as received (redirects followed, at
// most five; 20 s for the whole exchange; at most `max_bytes`).
boost::asio::awaitable<Outcome<std::string>> download_image(
    std::string url, std::size_t max_bytes = COVER_SIZE_LIMIT);

// The 1200 px form of a cover address of the recognition service's image host
// (".../400x400cc.jpg" → ".../1200x1200cc.jpg"), or "" for any other address.
std::string larger_cover_address(const std::string& url);

}  // namespace tunvera::tag_utils
