#pragma once
// The library memory's routes, and how the identify and save routes hand it their outcomes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/http_service.hpp"
#include "core/worker.hpp"
#include "library/store.hpp"

namespace tunvera::app {

// POST "/api/read-tags", POST "/api/library-records", POST "/api/library-edit",
// GET "/api/library-status", GET "/api/library-history", GET "/api/library-history-csv".
std::vector<Route> library_routes(const std::shared_ptr<library::Library>& library,
                                  const std::shared_ptr<Worker>& worker);

// Store an outcome once the loop is free again, so that the reply never waits for it.
void remember_identification(std::shared_ptr<library::Library> library,
                             const boost::asio::any_io_executor& loop, std::string file_path,
                             boost::json::object outcome);
void remember_save(std::shared_ptr<library::Library> library,
                   const boost::asio::any_io_executor& loop, library::SaveFacts facts);

}  // namespace tunvera::app
