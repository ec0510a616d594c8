#pragma once
// The library memory's routes.
#include <memory>
#include <vector>

#include "app/http_service.hpp"
#include "app/listed_files.hpp"
#include "core/worker.hpp"
#include "library/store.hpp"

namespace tunvera::app {

// POST "/api/read-tags", POST "/api/library-records", POST "/api/library-edit",
// GET "/api/library-status", GET and POST "/api/library-history" (a page of saves),
// GET "/api/library-history-csv", POST "/api/file-picture" (a thumbnail of the picture a file
// of `listed` carries).
std::vector<Route> library_routes(const std::shared_ptr<library::Library>& library,
                                  const std::shared_ptr<Worker>& worker,
                                  const std::shared_ptr<const ListedFiles>& listed);

}  // namespace tunvera::app
