#include "audio_utils/recognizer.hpp"

// Placeholder until the recognition client lands.
namespace tunvera::audio {

struct Recognizer {
    RecognizerSettings settings;
};

std::shared_ptr<Recognizer> make_recognizer(RecognizerSettings settings) {
    return std::make_shared<Recognizer>(Recognizer{std::move(settings)});
}

boost::asio::awaitable<Outcome<boost::json::object>> recognize_clip(Recognizer&, std::string) {
    co_return Outcome<boost::json::object>::failure("Recognition is not implemented");
}

}  // namespace tunvera::audio
