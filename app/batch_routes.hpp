#pragma once
// The batch routes: POST "/api/batches" starts one, GET "/api/batches" lists them, GET
// "/api/batches/ID" gives one's state, POST ".../pause", ".../resume" and ".../cancel" steer
// it and GET ".../events" streams its changes.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <vector>

#include "app/http_service.hpp"
#include "audio_utils/recognizer.hpp"
#include "core/worker.hpp"
#include "library/store.hpp"

namespace tunvera::app {

std::vector<Route> batch_routes(const std::shared_ptr<audio_utils::Recognizer>& recognizer,
                                const std::shared_ptr<library::Library>& memory,
                                const std::shared_ptr<Worker>& worker,
                                const boost::asio::any_io_executor& loop);

}  // namespace tunvera::app
