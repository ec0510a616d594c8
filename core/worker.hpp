#pragma once
// One thread for work that holds its caller (reading and writing tags, whose time depends on
// what a file holds), so that the service's loop answers other requests meanwhile. Jobs run
// one at a time, in the order given.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tunvera {

class Worker {
  public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { stop(); }

    // Runs `work` on the worker's thread; the caller resumes on its own executor with the
    // result (or the exception `work` threw). Taken by reference: the caller keeps it, a
    // named object, until the result is back (GCC 12 destroys a temporary argument of a
    // co_await expression twice).
    template <class Work>
    auto run(Work& work) -> boost::asio::awaitable<decltype(work())> {
        using Result = decltype(work());
        const auto home = co_await boost::asio::this_coro::executor;
        // The coroutine itself moves over and back: no second frame holds the work.
        co_await boost::asio::post(boost::asio::bind_executor(*pool_, boost::asio::use_awaitable));
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                result = true;
            } else {
                result = work();
            }
        } catch (...) {
            error = std::current_exception();
        }
        co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<Result>)
            co_return std::move(*result);
    }

    // Lets the job under way finish, then destroys those still waiting (and with them the
    // callers waiting for them) and the thread. Called before the callers' loop goes: a job's
    // end is handed to that loop.
    void stop() {
        if (!pool_)
            return;
        pool_->stop();
        pool_->join();
        pool_.reset();
    }

  private:
    std::optional<boost::asio::thread_pool> pool_{std::in_place, 1};
};

}  // namespace tunvera
