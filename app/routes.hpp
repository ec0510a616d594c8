#pragma once
// The JSON routes: thin handlers that check their input and hand the work to its module.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/http_service.hpp"
#include "audio_utils/recognizer.hpp"
#include "core/worker.hpp"
#include "library/store.hpp"
#include "tag_utils/save.hpp"

namespace tunvera::app {

// The library memory's routes come after the specified ones; identify and save also record
// their outcomes there. Tags are read and written on `worker` (attach it to the service).
// The work of the identify and save routes for one file, which batches are made of too.
// The identification judges the match against the file's own tag and, when `record`,
// records it; the save records itself and gives its reply record (a missing file's failure
// included), or the failure its route answers with 500.
boost::asio::awaitable<Outcome<Match>> identify_file(
    std::shared_ptr<audio_utils::Recognizer> recognizer, std::shared_ptr<library::Library> memory,
    std::shared_ptr<Worker> worker, std::string path, std::int64_t start_sec,
    std::int64_t duration_sec, audio_utils::Patience patience, std::int64_t* sent, bool record);
boost::asio::awaitable<Outcome<boost::json::object>> save_file(
    std::shared_ptr<library::Library> memory, std::shared_ptr<Worker> worker,
    tag_utils::SaveRequest request);

std::vector<Route> make_routes(const std::shared_ptr<audio_utils::Recognizer>& recognizer,
                               const std::shared_ptr<library::Library>& memory,
                               const std::shared_ptr<Worker>& worker);

}  // namespace tunvera::app
