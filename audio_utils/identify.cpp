#include "audio_utils/identify.hpp"

// Placeholder until identification lands.
namespace tunvera::audio {

boost::asio::awaitable<double> get_audio_duration_async(std::string) { co_return 0.0; }

boost::asio::awaitable<boost::json::object> identify_audio(Recognizer&, std::string,
                                                           std::int64_t, std::int64_t) {
    co_return boost::json::object{{"success", false}, {"message", "Not implemented"}};
}

boost::json::value extract_album(const boost::json::object&) { return ""; }

}  // namespace tunvera::audio
