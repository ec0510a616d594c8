#pragma once
// Child processes: a program found on the search path, started with an argument list
// (never through a shell), awaited on the service's loop without blocking it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "core/outcome.hpp"

namespace tunvera::process {

enum class Output { capture, discard, inherit };

// The descriptor a child gets as `pass_fd` (its "/dev/fd/3").
inline constexpr int PASSED_FD = 3;

struct Options {
    Output stdout_mode = Output::capture;
    Output stderr_mode = Output::capture;
    int pass_fd = -1;  // an open file of ours the child gets as PASSED_FD
    // Killed once it has run this long (0: no limit).
    std::chrono::milliseconds time_limit{0};
};

struct Finished {
    int exit_code = -1;      // the exit status, or -1 when killed by a signal
    bool timed_out = false;  // killed at its time limit
    std::string out;         // captured standard output (empty unless captured)
    std::string err;         // captured standard error (empty unless captured)
};

// Starts `program` with `args` and awaits its end; both are taken by value, so the operation
// may outlive the caller's copies. Fails only when the program cannot be started, with a
// text like "ffmpeg could not be started: No such file or directory".
// Standard input is shared with the service.
boost::asio::awaitable<Outcome<Finished>> run(std::string program, std::vector<std::string> args,
                                              Options options = {});

// The same, holding the calling thread until the child ends (the folder dialog does this
// on purpose: nothing else is served while it is open).
Outcome<Finished> run_blocking(const std::string& program, const std::vector<std::string>& args,
                               Options options = {});

// Kills every child still running. Called on the service's loop when the window closes.
void kill_all_children();

}  // namespace tunvera::process
