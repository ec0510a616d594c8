#pragma once
// A second start of `tunvera` while its port is taken: the routes by which a running
// Tunvera is recognised and asked to show its window, and the second start's side of that
// exchange, which tells another Tunvera of this user from another program on the port.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/http_service.hpp"

namespace tunvera::app {

// GET "/api/instance": {"app": "Tunvera", "uid": N, "pid": N, "window": bool}.
// POST "/api/present-window": {"presented": bool}. `present` (empty where there is no
// window) is called on the service's loop and must only hand the work to the window's thread.
std::vector<Route> instance_routes(std::function<void()> present);

enum class PortHolder {
    window_presented,  // another Tunvera of this user, which brings its window forward
    windowless,        // this user's Tunvera service without a window (tunvera-server)
    other_program,     // something else answers there (another account's Tunvera too)
    silent,            // it answers nothing that can be read within the wait
};

// Asks whoever holds 127.0.0.1:`port` what it is. Only an answer as Tunvera from a socket
// of this account counts as ours (the text alone does not); that one is then asked to
// present its window on the same connection.
PortHolder ask_port_holder(unsigned port,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

// The message for a start that found the port taken (empty for window_presented).
std::string port_taken_message(PortHolder holder, unsigned port, const std::string& bind_error);

}  // namespace tunvera::app
