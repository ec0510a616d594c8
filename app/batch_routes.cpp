#include "app/batch_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>

#include "app/route_support.hpp"
#include "app/routes.hpp"
#include "batch/batches.hpp"

namespace tunvera::app {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;

namespace {

// How often an open stream looks for changes, and how long it may stay silent: a proxy or
// the page's reconnect logic takes a longer silence for a lost connection.
constexpr auto POLL = std::chrono::milliseconds(100);
constexpr auto KEEP_ALIVE = std::chrono::seconds(15);
// A batch lists a whole library: 20,000 files to save with long paths and 3 KB of lyrics
// each come to about 75 MB; this leaves room for three times as many.
constexpr std::size_t BATCH_BODY_BYTES = std::size_t{256} << 20;

Reply not_found() {
    return refusal(404, "No such batch");
}

awaitable<void> stream_events(std::shared_ptr<batch::Batches> batches, std::string id,
                              EventStream& out) {
    batch::EventCursor cursor;
    cursor.id = std::move(id);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last_sent = std::chrono::steady_clock::now();
    for (;;) {
        auto events = batch::next_events(*batches, cursor);
        if (!events) {
            co_await out.send("event: error\ndata: {\"detail\": \"No such batch\"}\n\n");
            co_return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (events->empty() && now - last_sent >= KEEP_ALIVE)
            *events = ": keep-alive\n\n";
        if (!events->empty()) {
            if (!co_await out.send(std::move(*events)))
                co_return;
            last_sent = now;
        }
        timer.expires_after(POLL);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

std::vector<Route> batch_routes(const std::shared_ptr<audio_utils::Recognizer>& recognizer,
                                const std::shared_ptr<library::Library>& memory,
                                const std::shared_ptr<Worker>& worker,
                                const asio::any_io_executor& loop) {
    batch::Work work;
    work.identify = [recognizer, memory, worker](std::string path, std::int64_t start,
                                                 std::int64_t duration, std::int64_t* sent,
                                                 bool record) {
        return identify_file(recognizer, memory, worker, std::move(path), start, duration,
                             audio_utils::Patience::until_answered, sent, record);
    };
    work.save = [memory, worker](tag_utils::SaveRequest request) {
        return save_file(memory, worker, std::move(request));
    };
    auto batches = batch::make_batches(recognizer, memory, worker, std::move(work), loop);

    auto start = [batches](std::string body) -> awaitable<Reply> {
        auto started = batch::start_batch(*batches, body);
        if (!started.ok())
            co_return refusal(400, started.error);
        co_return ok(json::object{{"id", *started.value}});
    };
    auto list = [batches](std::string) -> awaitable<Reply> {
        co_return ok(batch::batch_list(*batches));
    };
    auto state = [batches](std::string id, std::string) -> awaitable<Reply> {
        auto found = batch::batch_state(*batches, id);
        co_return found ? ok(*found) : not_found();
    };
    auto steer = [batches](batch::Steer step) {
        return [batches, step](std::string id, std::string) -> awaitable<Reply> {
            auto found = batch::steer_batch(*batches, id, step);
            co_return found ? ok(*found) : not_found();
        };
    };
    auto events = [batches](std::string id, EventStream& out) {
        return stream_events(batches, std::move(id), out);
    };
    return {
        {.method = "POST",
         .path = "/api/batches",
         .handler = start,
         .max_body_bytes = BATCH_BODY_BYTES},
        {"GET", "/api/batches", list},
        {"GET", "/api/batches/", nullptr, nullptr, events, "/events"},
        {"POST", "/api/batches/", nullptr, steer(batch::Steer::pause), nullptr, "/pause"},
        {"POST", "/api/batches/", nullptr, steer(batch::Steer::resume), nullptr, "/resume"},
        {"POST", "/api/batches/", nullptr, steer(batch::Steer::cancel), nullptr, "/cancel"},
        {"GET", "/api/batches/", nullptr, state},
    };
}

}  // namespace tunvera::app
