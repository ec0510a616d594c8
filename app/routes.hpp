#pragma once
// The JSON routes: thin handlers that check their input and hand the work to its module.
#include <memory>
#include <vector>

#include "app/http_service.hpp"
#include "audio_utils/recognizer.hpp"
#include "core/worker.hpp"
#include "library/store.hpp"

namespace tunvera::app {

// The library memory's routes come after the specified ones; identify and save also record
// their outcomes there. Tags are read and written on `worker` (attach it to the service).
std::vector<Route> make_routes(const std::shared_ptr<audio_utils::Recognizer>& recognizer,
                               const std::shared_ptr<library::Library>& memory,
                               const std::shared_ptr<Worker>& worker);

}  // namespace tunvera::app
