#include "core/process.hpp"

// Placeholder until the child-process module lands.
namespace tunvera::process {

boost::asio::awaitable<Outcome<Finished>> run(const std::string& program,
                                              const std::vector<std::string>&, Options) {
    co_return Outcome<Finished>::failure(program + " could not be started: not implemented");
}

Outcome<Finished> run_blocking(const std::string& program, const std::vector<std::string>&,
                               Options) {
    return Outcome<Finished>::failure(program + " could not be started: not implemented");
}

void kill_all_children() {}

}  // namespace tunvera::process
