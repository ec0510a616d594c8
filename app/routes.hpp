#pragma once
// The JSON routes: thin handlers that check their input and hand the work to its module.
#include <memory>
#include <vector>

#include "app/http_service.hpp"
#include "audio_utils/recognizer.hpp"

namespace tunvera::app {

std::vector<Route> make_routes(std::shared_ptr<audio::Recognizer> recognizer);

}  // namespace tunvera::app
