/*
 * Hands a turn from one coroutine to the next in order of arrival. A caller that finds the queue
 * free takes it at once; otherwise it queues a Waiter and sleeps on its timer until pass_on, run
 * by the holder's release, marks it admitted. `busy` stays true across that handover, so a
 * newcomer cannot slip in between.
 */
#include "core/turns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tunvera::turns {

namespace asio = boost::asio;

struct Waiter {
    // The timer never expires by itself, so it serves as a signal that cancel() sends.
    explicit Waiter(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool admitted = false;
};

namespace {

void pass_on(Queue& queue) {
    if (queue.waiting.empty()) {
        queue.busy = false;
        return;
    }
    auto next = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    next->admitted = true;  // busy stays set: the turn goes straight to the next one
    next->wake.cancel();
}

}  // namespace

void Turn::release() {
    // Clearing queue_ first makes a second release, or the destructor after one, do nothing.
    if (queue_)
        pass_on(*std::exchange(queue_, nullptr));
}

asio::awaitable<Turn> take_turn(Queue& queue) {
    if (!queue.busy) {
        queue.busy = true;
        co_return Turn(queue);
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    queue.waiting.push_back(waiter);
    struct Abandon {
        Queue& queue;
        const std::shared_ptr<Waiter>& waiter;
        bool entered = false;
        ~Abandon() {  // NOLINT(bugprone-exception-escape): as ~Turn
            if (entered)
                return;
            if (waiter->admitted)
                pass_on(queue);
            else
                std::erase(queue.waiting, waiter);
        }
    } abandon{queue, waiter};
    // Only the holder's pass_on ends the wait; any other wake-up waits on.
    while (!waiter->admitted)
        co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // From here the returned Turn gives the turn back, so Abandon must not.
    abandon.entered = true;
    co_return Turn(queue);
}

}  // namespace tunvera::turns
