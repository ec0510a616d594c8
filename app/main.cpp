// tunvera: the application. The service runs on a daemon thread; the window on this one.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "app/http_service.hpp"
#include "app/instance.hpp"
#include "app/resources.hpp"
#include "app/startup.hpp"
#include "app/window.hpp"
#include "tunvera_version.hpp"

int main(int argc, char** argv) {
    using namespace tunvera;
    constexpr unsigned kPort = 8123;

    // Only these two are ours; the window toolkit reads the rest of the command line.
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::cout << "usage: tunvera [--help | --version]\n\n"
                     "Opens the Tunvera window, which names and tags MP3 files. Its service\n"
                     "listens on http://127.0.0.1:8123/ only.\n";
        return 0;
    }
    if (argc == 2 && !std::strcmp(argv[1], "--version")) {
        std::cout << "tunvera " << kVersion << "\n";
        return 0;
    }

    // Before the service makes the library and the journal: a start that cannot show its
    // window leaves nothing behind.
    if (auto missing = app::no_desktop_session()) {
        std::cerr << "tunvera: " << *missing << std::endl;
        return 1;
    }

    // Bind before the window exists: if the port is taken, the window must never load
    // whatever else answers there.
    auto bound = app::start_service(kPort, {}, app::find_static_dir());
    if (!bound.ok()) {
        if (bound.code != std::errc::address_in_use) {
            std::cerr << "tunvera: " << bound.error << std::endl;
            app::show_error_dialog("Tunvera cannot start: " + bound.error, argc, argv);
            return 1;
        }
        // Started again by a user who lost the window: the running one comes forward.
        const app::PortHolder holder = app::ask_port_holder(kPort);
        if (holder == app::PortHolder::window_presented) {
            std::cerr << "tunvera: already running; its window was brought forward" << std::endl;
            return 0;
        }
        const std::string message = app::port_taken_message(holder, kPort, bound.error);
        std::cerr << "tunvera: " << message << std::endl;
        app::show_error_dialog(message, argc, argv);
        return 1;
    }
    std::shared_ptr<app::Service> service = *bound.value;
    app::add_routes(*service, app::instance_routes(app::present_window));
    std::thread([service] { app::run_server(*service); }).detach();

    app::WindowOptions window;
    window.url = app::page_address(*service);
    app::run_window(window, argc, argv);

    // Closing the window ends the program at once: children are killed and temporary files
    // removed on the loop if it gets to it quickly; requests under way are not awaited.
    app::shutdown_service(*service, std::chrono::milliseconds(1500));
    std::cout.flush();
    std::_Exit(0);
}
