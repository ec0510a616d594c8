/*
 * Assembles a service that is ready to run: paths and journal first, then the recogniser, the
 * bound port, the worker, the library and finally the routes. Both route sets share one context,
 * so they use the same recogniser, library and worker.
 */
#include "app/startup.hpp"

#include <memory>
#include <utility>

#include "app/batch_routes.hpp"
#include "app/routes.hpp"
#include "config_store/config_store.hpp"
#include "core/in_flight.hpp"
#include "core/places.hpp"
#include "library/store.hpp"
#include "library/undo.hpp"

namespace tunvera::app {

Outcome<std::shared_ptr<Service>> start_service(unsigned port,
                                                audio_utils::RecognizerSettings recognition,
                                                const std::filesystem::path& static_dir) {
    config_store::init_paths();
    in_flight::open_journal(places::state_dir());
    auto recognizer = audio_utils::make_recognizer(std::move(recognition));
    auto bound = bind_service(port, {}, static_dir);
    // A port that cannot be bound ends the start here, before the library is opened or any undo is
    // resumed.
    if (!bound.ok())
        return bound;
    auto worker = std::make_shared<Worker>();
    attach_worker(**bound.value, worker);
    // The library arranges its own checkpoints on the service's loop: opened once it is bound.
    Service& service = **bound.value;
    auto memory = library::open_library(places::data_dir() / "library.sqlite3",
                                        service_context(service).get_executor());
    // Runs before the routes are added, so no request handler can reach the library ahead of it.
    library::finish_undos(*memory);
    const work::Context context{recognizer, memory, worker};
    add_routes(service, make_routes(context));
    add_routes(service, batch_routes(context, service_context(service).get_executor()));
    return bound;
}

}  // namespace tunvera::app
