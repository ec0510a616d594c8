#include "core/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/default_launcher.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <system_error>

namespace tunvera::process {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Children started and not yet reaped. Touched only on the loop thread, so a pid here
// always names one of our own children (no reuse by another process is possible).
std::set<pid_t>& running_children() {
    static std::set<pid_t> pids;
    return pids;
}

struct Registered {
    pid_t pid;
    explicit Registered(pid_t p) : pid(p) { running_children().insert(pid); }
    ~Registered() { running_children().erase(pid); }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
};

// Launcher hooks: the child dies with the thread that started it (Linux) and runs at a lower
// CPU priority, and a child whose exec failed is reaped instead of being left as a zombie.
struct ChildHooks {
    pid_t parent = ::getpid();
    int pass_fd = -1;

    bp::error_code on_setup(bp::posix::default_launcher& launcher, const bp::filesystem::path&,
                            const char* const*) const {
        if (pass_fd >= 0)
            launcher.fd_whitelist.push_back(PASSED_FD);
        return {};
    }

    bp::error_code on_exec_setup(bp::posix::default_launcher&, const bp::filesystem::path&,
                                 const char* const*) const {
        // dup2 leaves the copy open across exec; a descriptor already in place is opened up.
        if (pass_fd >= 0 && (pass_fd == PASSED_FD ? ::fcntl(PASSED_FD, F_SETFD, 0)
                                                  : ::dup2(pass_fd, PASSED_FD)) == -1) {
            return bp::error_code(errno, bp::system_category());
        }
#ifdef __linux__
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == -1) {
            return bp::error_code(errno, bp::system_category());
        }
        // The parent may have gone between fork and prctl; then nobody would signal us.
        if (::getppid() != parent) {
            ::_exit(127);
        }
#endif
        return {};
    }

    // Background work: the window's requests come first when the CPU is short. Lowered from
    // here, once the child has run exec: the launcher holds the loop until then, and a child
    // that lowered itself before exec could queue behind every other background job meanwhile.
    void on_success(bp::posix::default_launcher& launcher, const bp::filesystem::path&,
                    const char* const*) {
        // Below the service's own priority, also when the service was started niced.
        const int below = std::min(::getpriority(PRIO_PROCESS, 0) + 10, 19);
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(launcher.pid), below);
    }

    // Variadic because the launcher detects this hook with one argument list and calls it
    // with another.
    template <class... Ignored>
    void on_error(bp::posix::default_launcher& launcher, Ignored&&...) {
        if (launcher.pid > 0) {
            ::waitpid(launcher.pid, nullptr, 0);
        }
    }
};

// The launcher tells the context it is given about each fork, and Asio's resolver answers
// that by stopping its lookup thread, leaving a lookup in progress queued for good (the
// recognition request then hangs). So children are launched on a context of their own that
// is never run; their outputs and their end are still awaited on the service's loop.
asio::io_context& launch_context() {
    static asio::io_context context;
    return context;
}

template <int Target>
using Binding = bp::detail::process_io_binding<Target>;

// Built in place (no copies: a binding owns the child's end of its pipe).
template <int Target>
Binding<Target> binding_for(Output mode, asio::readable_pipe& pipe) {
    switch (mode) {
        case Output::capture:
            return Binding<Target>(pipe);
        case Output::discard:
            return Binding<Target>(bp::filesystem::path("/dev/null"));
        case Output::inherit:
            break;
    }
    return Binding<Target>();
}

asio::awaitable<void> read_all(asio::readable_pipe& pipe, std::string& into) {
    if (!pipe.is_open()) {
        co_return;
    }
    char buffer[16384];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
        into.append(buffer, n);
        if (ec) {
            co_return;  // end of output (or a broken pipe, which ends it as well)
        }
    }
}

// Polls for the child's end instead of waiting on its pidfd: with several children ending
// at once, Boost.Process 1.81's edge-triggered wait was seen to miss the wake-up and hang
// the identification for good. The poll starts fast and settles at a few milliseconds.
// A child past its time limit is killed here and still reaped.
asio::awaitable<void> wait_for(pid_t pid, std::chrono::milliseconds limit, Finished& finished) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto delay = std::chrono::microseconds(250);
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            co_return;
        }
        if (reaped < 0 && errno != EINTR) {
            finished.exit_code = -1;
            co_return;
        }
        if (limit.count() > 0 && !finished.timed_out &&
            std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            finished.timed_out = true;
        }
        timer.expires_after(delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        delay = std::min<std::chrono::microseconds>(delay * 2, std::chrono::milliseconds(5));
    }
}

// A program that cannot be started is the tool's failure, whatever refused it.
Outcome<bp::process> start_failure(const std::string& program, std::error_code code) {
    return Outcome<bp::process>::failure(
        FailureKind::tool_error, program + " could not be started: " + code.message(), code);
}

}  // namespace

namespace {

// GCC 12 reports false array-bounds/overflow warnings inside the launcher's own
// file-descriptor list handling when it is inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

// Starts the child with its outputs bound as asked; a tool_error when it cannot.
[[gnu::noinline]] Outcome<bp::process> launch(const std::string& program,
                                              const std::vector<std::string>& args, Options options,
                                              asio::readable_pipe& out_pipe,
                                              asio::readable_pipe& err_pipe) {
    // A name with a separator is taken as it stands; a bare name is looked up on PATH.
    bp::filesystem::path executable = program;
    if (program.find('/') == std::string::npos) {
        executable = bp::environment::find_executable(program);
#ifdef __APPLE__
        // An app started from the Finder gets a minimal PATH without Homebrew's folders.
        for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
            const bp::filesystem::path candidate = bp::filesystem::path(dir) / program;
            if (executable.empty() && ::access(candidate.c_str(), X_OK) == 0)
                executable = candidate;
        }
#endif
    }
    if (executable.empty())
        return start_failure(program, std::make_error_code(std::errc::no_such_file_or_directory));
    // The bindings hold the child's pipe ends; returning closes them here, so the reads
    // see the end of output when the child exits.
    bp::process_stdio stdio{{},
                            binding_for<STDOUT_FILENO>(options.stdout_mode, out_pipe),
                            binding_for<STDERR_FILENO>(options.stderr_mode, err_pipe)};
    for (const auto* binding_error : {&stdio.out.ec, &stdio.err.ec}) {
        if (*binding_error)
            return start_failure(program, *binding_error);
    }
    bp::error_code ec;
    bp::default_process_launcher launcher;
    auto child = launcher(launch_context().get_executor(), ec, executable, args, stdio,
                          ChildHooks{.pass_fd = options.pass_fd});
    if (ec)
        return start_failure(program, ec);
    return Outcome<bp::process>::success(std::move(child));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

asio::awaitable<Outcome<Finished>> run(std::string program, std::vector<std::string> args,
                                       Options options) {
    auto executor = co_await asio::this_coro::executor;
    asio::readable_pipe out_pipe(executor);
    asio::readable_pipe err_pipe(executor);
    auto child = launch(program, args, options, out_pipe, err_pipe);
    if (!child.ok())
        co_return Outcome<Finished>::failure_of(child);
    const pid_t pid = child.value->id();
    Registered registered(pid);
    Finished finished;
    co_await (read_all(out_pipe, finished.out) && read_all(err_pipe, finished.err) &&
              wait_for(pid, options.time_limit, finished));
    co_return Outcome<Finished>::success(std::move(finished));
}

Outcome<Finished> run_blocking(const std::string& program, const std::vector<std::string>& args,
                               Options options) {
    asio::io_context context;
    std::optional<Outcome<Finished>> result;
    std::exception_ptr failure;
    asio::co_spawn(context, run(program, args, options),
                   [&](std::exception_ptr error, Outcome<Finished> outcome) {
                       failure = std::move(error);
                       result = std::move(outcome);
                   });
    context.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

void kill_all_children() {
    for (pid_t pid : running_children()) {
        ::kill(pid, SIGKILL);
    }
}

}  // namespace tunvera::process
