#pragma once
// The start shared by `tunvera` and `tunvera-server`, in its one order.
#include <filesystem>
#include <memory>

#include "app/http_service.hpp"
#include "audio_utils/recognizer.hpp"
#include "core/outcome.hpp"

namespace tunvera::app {

// Finds the settings, removes the clips and copies a killed run left behind (before anything
// new is made), binds 127.0.0.1:`port`, then opens the library memory on the service's loop
// and adds the routes. The failure is the bind's (its code tells a port in use).
Outcome<std::shared_ptr<Service>> start_service(unsigned port,
                                                audio_utils::RecognizerSettings recognition,
                                                const std::filesystem::path& static_dir);

}  // namespace tunvera::app
