#include "tag_utils/save.hpp"

// Placeholder until saving lands.
namespace tunvera::tags {

boost::asio::awaitable<boost::json::object> save_tags_and_rename(std::string, std::string,
                                                                 std::string, std::string,
                                                                 std::string, std::string,
                                                                 std::optional<std::string>, bool) {
    co_return boost::json::object{{"success", false}, {"message", "Not implemented"}};
}

boost::asio::awaitable<Outcome<std::string>> download_image(std::string) {
    co_return Outcome<std::string>::failure("Not implemented");
}

}  // namespace tunvera::tags
