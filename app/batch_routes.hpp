#pragma once
// The batch routes: POST "/api/batches" starts one, GET "/api/batches" lists them, GET
// "/api/batches/ID" gives one's state, POST ".../pause", ".../resume" and ".../cancel" steer
// it and GET ".../events" streams its changes.
#include <boost/asio/any_io_executor.hpp>
#include <vector>

#include "app/http_service.hpp"
#include "work/one_file.hpp"

namespace tunvera::app {

std::vector<Route> batch_routes(const work::Context& context,
                                const boost::asio::any_io_executor& loop);

}  // namespace tunvera::app
