// Turns on one loop: in order of arrival, one holder at a time, and a waiter that gives up
// neither keeps nor loses a turn.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "core/turns.hpp"

namespace asio = boost::asio;
namespace turns = tunvera::turns;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
}

struct Log {
    std::vector<std::string> events;
    int holders = 0;
    int most_holders = 0;
};

asio::awaitable<void> use(turns::Queue& queue, Log& log, std::string name,
                          std::chrono::milliseconds hold) {
    auto turn = co_await turns::take_turn(queue);
    log.most_holders = std::max(log.most_holders, ++log.holders);
    log.events.push_back(name);
    co_await pause(hold);
    --log.holders;
}

// Waits for a turn for at most `patience`, then gives up.
asio::awaitable<void> impatient(turns::Queue& queue, Log& log, std::chrono::milliseconds patience) {
    auto got = co_await (turns::take_turn(queue) || pause(patience));
    log.events.emplace_back(got.index() == 0 ? "impatient got a turn" : "impatient gave up");
}

TEST(Turns, ComeInOrderOfArrivalOneAtATime) {
    asio::io_context loop;
    turns::Queue queue;
    Log log;
    for (const char* name : {"a", "b", "c", "d"})
        asio::co_spawn(loop, use(queue, log, name, 20ms), asio::detached);
    loop.run();
    EXPECT_EQ(log.events, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(log.most_holders, 1);
    EXPECT_TRUE(queue.idle());
}

TEST(Turns, AWaiterThatGivesUpLeavesTheQueue) {
    asio::io_context loop;
    turns::Queue queue;
    Log log;
    asio::co_spawn(loop, use(queue, log, "holder", 100ms), asio::detached);
    asio::co_spawn(loop, impatient(queue, log, 20ms), asio::detached);
    asio::co_spawn(loop, use(queue, log, "next", 0ms), asio::detached);
    loop.run();
    EXPECT_EQ(log.events, (std::vector<std::string>{"holder", "impatient gave up", "next"}));
    EXPECT_TRUE(queue.idle());
}

TEST(Turns, ATurnGivenToAWaiterThatIsDestroyedPassesOn) {
    turns::Queue queue;
    Log log;
    {
        asio::io_context loop;
        asio::co_spawn(loop, use(queue, log, "holder", 10ms), asio::detached);
        asio::co_spawn(loop, use(queue, log, "never runs", 0ms), asio::detached);
        // Run until the holder has passed its turn on, but not the waiter's wake-up.
        loop.run_one_for(1s);
        while (queue.waiting.size() == 1)
            loop.run_one_for(1s);
        EXPECT_TRUE(queue.busy);
    }  // the loop goes, and the admitted waiter with it
    EXPECT_TRUE(queue.idle());
    EXPECT_EQ(log.events, (std::vector<std::string>{"holder"}));
}

}  // namespace
