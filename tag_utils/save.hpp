#pragma once
// Saving: a tagged copy under the new name (or the source tagged in place), the cover
// downloaded and embedded, the source deleted after a move when asked.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "core/outcome.hpp"

namespace tunvera::tags {

// {"success": true, "new_path"} or {"success": false, "message"}; never throws for
// ordinary failures.
boost::asio::awaitable<boost::json::object> save_tags_and_rename(
    std::string file_path, std::string title, std::string artist, std::string album,
    std::string coverart_url, std::string format_str, std::optional<std::string> output_dir,
    bool delete_original);

// The whole body of a 2xx answer to a GET of `url` as received.
boost::asio::awaitable<Outcome<std::string>> download_image(std::string url);

}  // namespace tunvera::tags
