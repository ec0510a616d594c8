// The temporary-file journal: the next start removes what a dead run had in flight and
// nothing else, whatever the journal went through before the death (removal records only,
// a truncation once it emptied after growing long, a rewrite while a file stayed in flight).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/in_flight.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
namespace in_flight = tunvera::in_flight;
using tunvera::testing::TempDir;

namespace {

struct JournalCase {
    const char* name;
    int placed;         // files made, then become the user's (untracked, still there)
    bool held = false;  // one more file in flight all along: the journal never empties
};

void PrintTo(const JournalCase& c, std::ostream* os) {
    *os << c.name;
}

// Long names, so that a few hundred records pass the length at which the journal restarts.
fs::path placed_file(const fs::path& dir, int i) {
    return dir / (std::string(200, 'p') + std::to_string(i) + ".mp3");
}

void make_file(const fs::path& path) {
    std::ofstream(path) << "bytes";
}

// Runs `body` in a child process that ends without any clean-up, as a killed run does.
void in_a_run_that_dies(const std::function<void()>& body) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::vector<fs::path> journals_in(const fs::path& state) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(state))
        if (entry.path().extension() == ".journal")
            found.push_back(entry.path());
    return found;
}

class Journal : public ::testing::TestWithParam<JournalCase> {};

TEST_P(Journal, TheNextStartRemovesWhatWasInFlightAndNothingElse) {
    const auto& c = GetParam();
    TempDir state;
    TempDir files;
    const fs::path held = files.path / ".held";
    const fs::path dying = files.path / ".dying";
    in_a_run_that_dies([&] {
        in_flight::open_journal(state.path);
        if (c.held) {
            in_flight::track(held.string());
            make_file(held);
        }
        for (int i = 0; i < c.placed; ++i) {
            in_flight::track(placed_file(files.path, i).string());
            make_file(placed_file(files.path, i));
            in_flight::untrack(placed_file(files.path, i).string());
        }
        in_flight::track(dying.string());
        make_file(dying);
    });
    ASSERT_TRUE(fs::exists(dying));

    in_a_run_that_dies([&] { in_flight::open_journal(state.path); });

    EXPECT_FALSE(fs::exists(dying));
    EXPECT_FALSE(fs::exists(held));
    for (int i = 0; i < c.placed; ++i)
        EXPECT_TRUE(fs::exists(placed_file(files.path, i))) << "placed file " << i;
    // The dead run's journal is gone; the second run's own (empty) one is left.
    EXPECT_EQ(journals_in(state.path).size(), 1u);
}

const JournalCase journal_cases[] = {
    {"nothing_placed", 0},
    {"a_few_placed", 3},
    {"many_placed", 300},
    {"many_placed_one_held", 300, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Journal, ::testing::ValuesIn(journal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Clips are cut and copies made on other threads than the loop's: records made at the same
// time from several threads must all be kept, and each in-flight file removed by the next start.
TEST(JournalThreads, RecordsFromManyThreadsAtOnceAreAllKept) {
    TempDir state;
    TempDir files;
    constexpr int threads = 8;
    constexpr int per_thread = 400;
    auto file = [&](int t, int i) {
        return files.path / (std::to_string(t) + "-" + std::to_string(i) + ".part");
    };
    in_a_run_that_dies([&] {
        in_flight::open_journal(state.path);
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    in_flight::track(file(t, i).string());
                    make_file(file(t, i));
                    if (i % 2 == 0)  // the even ones become the user's
                        in_flight::untrack(file(t, i).string());
                    in_flight::random_letters(10);
                }
            });
        for (auto& r : running)
            r.join();
    });

    in_a_run_that_dies([&] { in_flight::open_journal(state.path); });

    int wrong = 0;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < per_thread; ++i)
            wrong += fs::exists(file(t, i)) != (i % 2 == 0);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
