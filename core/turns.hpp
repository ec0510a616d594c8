#pragma once
// First come, first served turns among coroutines on one loop: one holder at a time, the
// others waiting on the loop without blocking it. Used only on the loop's thread, so plain
// members need no lock.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <utility>

namespace tunvera::turns {

struct Waiter;

struct Queue {
    bool busy = false;
    std::deque<std::shared_ptr<Waiter>> waiting;

    bool idle() const { return !busy && waiting.empty(); }
};

// A turn while it is held; released (passed to the next waiter) at the latest when destroyed.
class Turn {
  public:
    Turn() = default;  // holds no turn
    explicit Turn(Queue& queue) : queue_(&queue) {}
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // Only a timer's cancel could throw, and only on a broken reactor: ending the process
    // then is better than a queue that never moves again.
    ~Turn() { release(); }  // NOLINT(bugprone-exception-escape)

    void release();

  private:
    Queue* queue_ = nullptr;
};

// Waits until every earlier holder and waiter of `queue` has had its turn. A waiter whose
// coroutine is destroyed while it waits leaves the queue, or passes the turn on when it had
// just been given it, so no turn is ever kept or lost.
boost::asio::awaitable<Turn> take_turn(Queue& queue);

}  // namespace tunvera::turns
