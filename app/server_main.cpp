// tunvera-server: the service without a window, for tests, benchmarks and headless use.
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>

#include "app/http_service.hpp"
#include "app/instance.hpp"
#include "app/resources.hpp"
#include "app/startup.hpp"
#include "tunvera_version.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tunvera-server [--port N] [--static DIR] [--recognition-url URL]"
    " [--recognition-interval-ms N]\n"
    "                      [--recognition-backoff-ms N] [--require-token]\n"
    "       tunvera-server --help | --version\n";

constexpr const char* kHelp =
    "Runs the Tunvera service without a window, on 127.0.0.1 only.\n"
    "\n"
    "  --port N                     port to listen on (default 8123; 0 picks a free one)\n"
    "  --static DIR                 the front-end folder (default: the installed one)\n"
    "  --recognition-url URL        another recognition service, for tests\n"
    "  --recognition-interval-ms N  least gap between two recognition requests\n"
    "  --recognition-backoff-ms N   first pause after a refused or unanswered request\n"
    "                               (default 10000; it doubles up to 5 minutes)\n"
    "  --require-token              answer API requests only when they carry the page's\n"
    "                               token, also where the connecting account is known\n"
    "  -h, --help                   print this text and exit\n"
    "  --version                    print the version and exit\n"
    "\n"
    "Prints \"listening on 127.0.0.1:PORT\" once it accepts connections, after\n"
    "\"page: ADDRESS\" (the front-end with its token) when requests need the token.\n";

// Exit status 2 means a wrong command line; a service that fails to start or throws gives 1.
int usage(const char* why) {
    std::cerr << "tunvera-server: " << why << "\n" << kUsage;
    return 2;
}

// The whole text must be a number: "80x" stops before the end, an empty text has no digits, and a
// value too large for long long sets the error code. "-1" does parse and is rejected by the last
// test, after out was already overwritten, so callers must not go on with out when this returns
// false.
bool parse_number(std::string_view text, long long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

namespace {

// Reads the options, binds the service, adds the last routes and the signal handling, announces
// the address, then runs until the service is shut down. Nothing is bound while options are still
// being read, so a wrong option has no side effects on the port.
int serve(int argc, char** argv) {
    using namespace tunvera;
    long long port = 8123;
    std::filesystem::path static_dir = app::find_static_dir();
    audio_utils::RecognizerSettings recognition;
#ifdef __linux__
    bool require_token = false;
#else
    bool require_token = true;  // no way to learn the connecting account here
#endif
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage << "\n" << kHelp;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "tunvera-server " << kVersion << "\n";
            return 0;
        }
        if (arg == "--require-token") {
            require_token = true;
            continue;
        }
        // The options above stand alone; from here on each needs a value. An unknown option is
        // therefore reported as a missing value when it comes last, and as unknown when something
        // follows it.
        if (i + 1 >= argc)
            return usage("missing value after an option");
        // Takes the next argument whatever it looks like, so "--port --help" ends as a bad port
        // and does not print the help.
        std::string_view value = argv[++i];
        long long number = 0;
        if (arg == "--port") {
            // The upper bound also keeps the later cast to unsigned exact: 65535 passes and 65536
            // is refused.
            if (!parse_number(value, port) || port > 65535)
                return usage("bad --port");
        } else if (arg == "--static") {
            static_dir = std::string(value);
        } else if (arg == "--recognition-url") {
            recognition.base_url = std::string(value);
        } else if (arg == "--recognition-interval-ms") {
            if (!parse_number(value, number))
                return usage("bad --recognition-interval-ms");
            recognition.min_interval = std::chrono::milliseconds(number);
        } else if (arg == "--recognition-backoff-ms") {
            if (!parse_number(value, number))
                return usage("bad --recognition-backoff-ms");
            recognition.backoff = std::chrono::milliseconds(number);
        } else {
            return usage("unknown option");
        }
    }

    auto bound = app::start_service(static_cast<unsigned>(port), recognition, static_dir);
    if (!bound.ok()) {
        std::cerr << "tunvera-server: " << bound.error << std::endl;
        return 1;
    }
    // The service belongs to bound, which has to stay in scope until run_server returns.
    auto& service = **bound.value;
    app::add_routes(service, app::instance_routes({}));  // no window to present

    // A stopped server leaves no child process or half-written file behind.
    boost::asio::signal_set signals(app::service_context(service), SIGINT, SIGTERM);
    // One wait handles one signal. The error code is set when the wait is cancelled, for example
    // as the set is destroyed, and the service must not be touched then.
    signals.async_wait([&service](const boost::system::error_code& ec, int) {
        if (!ec)
            app::shutdown_service(service, std::chrono::milliseconds(0));
    });

    // The token is required, and the page line written, before the listening line, so whoever
    // waits for that line already has the address.
    if (require_token) {
        app::require_page_token(service);
        std::cout << "page: " << app::page_address(service) << "\n";
    }
    // The port is asked of the service because option 0 leaves the choice to the system. The flush
    // matters when the output is a pipe, since the next call blocks.
    std::cout << "listening on 127.0.0.1:" << app::bound_port(service) << std::endl;
    app::run_server(service);
    return 0;
}

}  // namespace

// Whatever escapes the service is said once, in its own words, instead of an abort.
int main(int argc, char** argv) {
    try {
        return serve(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tunvera-server: " << e.what() << std::endl;
        return 1;
    }
}
