#pragma once
// The JSON routes: thin handlers that check their input and hand the work to its module.
#include <vector>

#include "app/http_service.hpp"
#include "work/one_file.hpp"

namespace tunvera::app {

// The library memory's routes come after the specified ones; identify and save also record
// their outcomes there. Tags are read and written on the context's worker (attach it to the
// service).
std::vector<Route> make_routes(const work::Context& context);

}  // namespace tunvera::app
