/*
 * Runs real child processes, mostly small shell scripts, and checks what comes back: exit code,
 * captured output, start failures, time limits and passed descriptors. Most tests go through a
 * helper that drives the awaitable call on a private event loop until it ends, and several repeat
 * the case with the blocking call, which must give the same result. Other tests set up their own
 * loop or fork, to check that children overlap, run at lower priority and end on request or along
 * with their parent.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/process.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/server_harness.hpp"

namespace asio = boost::asio;
namespace process = tunvera::process;
using process::Finished;
using process::Options;
using process::Output;
using tunvera::Outcome;
using tunvera::testing::case_name;

namespace {

// Turns the awaitable call into a plain one: the coroutine stores its outcome in a local, and
// loop.run() returns once no work is left. The references it captures stay valid because the loop
// finishes before this function returns.
Outcome<Finished> run_on_loop(const std::string& program, const std::vector<std::string>& args,
                              Options options = {}) {
    asio::io_context loop;
    std::optional<Outcome<Finished>> result;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> { result = co_await process::run(program, args, options); },
        asio::detached);
    loop.run();
    return std::move(*result);
}

struct OutputCase {
    const char* name;
    std::string script;
    Options options;
    // -1 stands for a child ended by a signal, which has no exit status of its own.
    int exit_code;
    std::string out;
    std::string err;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ProcessOutput, ReportsExitStatusAndOutputsAsAsked) {
    const auto& c = GetParam();
    // Both ways of running a child must give the same result for each case.
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "run_blocking" : "run");
        auto result = blocking ? process::run_blocking("sh", {"-c", c.script}, c.options)
                               : run_on_loop("sh", {"-c", c.script}, c.options);
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.value->exit_code, c.exit_code);
        EXPECT_EQ(result.value->out, c.out);
        EXPECT_EQ(result.value->err, c.err);
    }
}

// Exits with 3 to show that a non-zero status is still a successful run: ok() holds and the status
// is found in the value.
const std::string both_streams = "printf 'to out'; printf 'to err' >&2; exit 3";

// Empty options capture both streams. In the signal case the "x" printed before the kill must
// still arrive. Test names may hold only letters, digits and underscores, so a name with spaces
// goes through case_name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessOutput,
    ::testing::Values(
        OutputCase{"captured", both_streams, {}, 3, "to out", "to err"},
        OutputCase{"discarded", both_streams, {Output::discard, Output::discard}, 3, "", ""},
        OutputCase{"mixed", both_streams, {Output::discard, Output::capture}, 3, "", "to err"},
        OutputCase{"success", "printf 'a\\nb\\n'", {}, 0, "a\nb\n", ""},
        OutputCase{"killed by a signal", "printf x; kill -9 $$", {}, -1, "x", ""}),
    [](const auto& info) { return case_name(info.param.name); });

TEST(Process, ArgumentsReachTheProgramUnchanged) {
    // No shell in between: spaces, quotes, globs and option-like texts arrive as given.
    std::vector<std::string> args = {
        "-c", "for a; do printf '<%s>' \"$a\"; done", "sh", "two words", "*", "$HOME", "-i", "'q'",
        ""};
    auto result = run_on_loop("sh", args);
    ASSERT_TRUE(result.ok()) << result.error;
    // The shell takes the "sh" after the script as $0, so "$@" starts at "two words". The empty
    // last argument must arrive too, as <>.
    EXPECT_EQ(result.value->out, "<two words><*><$HOME><-i><'q'><>");
}

TEST(Process, FullPipesOnBothStreamsDoNotStall) {
    // More than a pipe buffer on each stream, the second written only after the first:
    // the outputs must be read while the child runs.
    auto result = run_on_loop(
        "sh", {"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo done >&2"});
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value->exit_code, 0);
    EXPECT_EQ(result.value->out.size(), 3000000u);
    // 2000000 zero bytes plus the five of "done" and its newline.
    EXPECT_EQ(result.value->err.size(), 2000005u);
}

TEST(Process, ProgramsThatCannotStartGiveTheReason) {
    tunvera::testing::TempDir dir;
    auto not_executable = dir.path / "not-executable";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    // The file exists but has no execute bit, so the start fails with a different error than for a
    // missing file.
    std::filesystem::permissions(
        not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::string program;
        std::string message;
        std::errc code;
    };
    for (const auto& c : std::vector<Case>{
             {"tunvera-no-such-tool",
              "tunvera-no-such-tool could not be started: No such file or "
              "directory",
              std::errc::no_such_file_or_directory},
             {(dir.path / "missing").string(),
              (dir.path / "missing").string() + " could not be started: No such file or directory",
              std::errc::no_such_file_or_directory},
             {not_executable.string(),
              not_executable.string() + " could not be started: Permission denied",
              std::errc::permission_denied},
         }) {
        SCOPED_TRACE(c.program);
        // Both ways of running must report the failure alike: a message naming the program as it
        // was given, the tool_error kind and the system's error code.
        for (const auto& failed :
             {run_on_loop(c.program, {}), process::run_blocking(c.program, {})}) {
            ASSERT_FALSE(failed.ok());
            EXPECT_EQ(failed.error, c.message);
            EXPECT_EQ(failed.kind, tunvera::FailureKind::tool_error);
            EXPECT_TRUE(failed.code == c.code) << failed.code.message();
        }
    }
    // A failed exec leaves no zombie behind.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, ProgramsAreLookedUpOnThePath) {
    tunvera::testing::TempDir dir;
    auto tool = dir.path / "tunvera-test-tool";
    std::ofstream(tool) << "#!/bin/sh\nprintf found\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
    // PATH is put back right after this call and before the first ASSERT, which leaves the test
    // when it fails and would otherwise leave the changed PATH to later tests.
    auto result = run_on_loop("tunvera-test-tool", {});
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value->out, "found");
}

TEST(Process, TheLoopServesOthersWhileAChildRuns) {
    // The first child blocks until the second one writes to the fifo; the second can only
    // start if the loop is free while the first is awaited.
    tunvera::testing::TempDir dir;
    auto fifo = (dir.path / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    asio::io_context loop;
    std::optional<Outcome<Finished>> reader;
    std::optional<Outcome<Finished>> writer;
    // Named vectors declared outside the coroutines, so the arguments live until the loop has
    // finished.
    const std::vector<std::string> reader_args = {fifo};
    // The argument after the script becomes $0, so the fifo's path needs no quoting inside the
    // script text.
    const std::vector<std::string> writer_args = {"-c", "printf hello > \"$0\"", fifo};
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> { reader = co_await process::run("cat", reader_args); },
        asio::detached);
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { writer = co_await process::run("sh", writer_args); },
        asio::detached);
    loop.run();
    ASSERT_TRUE(reader && reader->ok() && writer && writer->ok());
    EXPECT_EQ(reader->value->out, "hello");
}

TEST(Process, ChildrenRunBelowTheServicePriority) {
    // Read once the child has long passed exec: the priority is lowered from outside.
    errno = 0;
    // -1 is a valid priority as well as the error value, so only errno, cleared just before, tells
    // them apart.
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "run_blocking" : "run");
        // The sleep leaves time for the priority to be lowered; nice without arguments then prints
        // the value it runs at.
        const std::vector<std::string> args = {"-c", "sleep 0.2; exec nice"};
        auto result = blocking ? process::run_blocking("sh", args) : run_on_loop("sh", args);
        ASSERT_TRUE(result.ok()) << result.error;
        // Ten steps above the test's own value, capped at 19, the lowest priority: 0 gives 10, and
        // 15 gives 19.
        EXPECT_EQ(std::stoi(result.value->out), std::min(own + 10, 19));
    }
}

TEST(Process, KillAllChildrenEndsThoseStillRunning) {
    asio::io_context loop;
    std::vector<Outcome<Finished>> results;
    const std::vector<std::string> args = {"1000"};
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                results.push_back(co_await process::run("sleep", args));
            },
            asio::detached);
    }
    // Runs after both children have started and are being awaited.
    asio::post(loop, [] { process::kill_all_children(); });
    // Returns early only because the kill ends both children, which would otherwise sleep for 1000
    // seconds.
    loop.run();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.value->exit_code, -1);
    }
    // Nothing left to kill: a second call is harmless.
    process::kill_all_children();
}

TEST(Process, ChildrenDieWithTheService) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The fork gives a process that can be killed in place of the test itself. SIGKILL cannot be
    // caught, so no clean-up code of that process gets to end its child.
    pid_t service = ::fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
        // The stand-in service: its child prints its pid into the pipe and sleeps.
        ::dup2(report[1], STDOUT_FILENO);
        ::close(report[0]);
        ::close(report[1]);
        (void)run_on_loop("sh", {"-c", "echo $$; exec sleep 1000"},
                          {Output::inherit, Output::inherit});
        ::_exit(0);
    }
    ::close(report[1]);
    std::string line;
    char ch;
    // Reads up to the newline, not to the end of the pipe, because the sleeping child keeps its
    // write end open. The exec in the script keeps the printed pid valid for the sleep.
    while (::read(report[0], &ch, 1) == 1 && ch != '\n')
        line += ch;
    ::close(report[0]);
    ASSERT_FALSE(line.empty());
    const pid_t grandchild = std::stoi(line);
    // Opened before the kill, so it keeps referring to this very process even if its pid is used
    // again. Where the call is not supported it gives -1 and the wait below is skipped.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));

    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    if (pidfd >= 0) {
        // Readable once the process has ended; the limit only keeps a broken build from
        // hanging the suite.
        pollfd ready{pidfd, POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 60000), 1) << "the child outlived the service";
        ::close(pidfd);
    }
}

}  // namespace

TEST(Process, AChildPastItsTimeLimitIsKilledAndReaped) {
    struct Case {
        const char* name;
        std::string script;
        bool timed_out;
        int exit_code;
    } cases[] = {
        {"never ends", "exec sleep 60", true, -1},
        {"ends in time", "exit 3", false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        // Far below the 60 seconds of the first script, and ample for the second, which exits at
        // once.
        options.time_limit = std::chrono::milliseconds(300);
        const auto began = std::chrono::steady_clock::now();
        auto result = run_on_loop("/bin/sh", {"-c", c.script}, options);
        ASSERT_TRUE(result.ok()) << result.error;
        // Running out of time is not a failed outcome: ok() still holds, and timed_out marks the
        // case beside the exit code of -1.
        EXPECT_EQ(result.value->timed_out, c.timed_out);
        EXPECT_EQ(result.value->exit_code, c.exit_code);
        // Well under the script's 60 seconds, so passing shows the child was ended early, yet wide
        // enough for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    }
}

TEST(Process, APassedFileIsTheChildsDescriptorThree) {
    tunvera::testing::TempDir dir;
    const auto path = dir.path / "given";
    // O_CLOEXEC closes this descriptor at exec, so the child can only have the file if it is
    // handed over on purpose. The test still owns fd and closes it after the run.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Options options;
    options.pass_fd = fd;
    auto result = run_on_loop("/bin/sh", {"-c", "printf written >&3"}, options);
    ::close(fd);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value->exit_code, 0);
    // Opened anew by path, so reading starts at the beginning and not at the offset the child's
    // write left behind.
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "written");
}
