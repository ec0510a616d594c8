/*
 * Connects the HTTP routes under /api/batches to the batch module and turns its answers into JSON
 * replies or an event stream. One set of batches is made per call of batch_routes and shared by
 * its handlers, so a batch started by one request can be listed, steered and followed by later
 * ones. Replies and events are built by the same record functions and so carry the same fields.
 * Following a batch is polling: a coroutine asks for changes, sends them and sleeps, until the
 * batch is not found or a send fails.
 */
#include "app/batch_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>

#include "app/replies.hpp"
#include "app/route_support.hpp"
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

// ---- The batch as replies and events give it ----

// A file's outcome by the batch's kind: the identification's or the save's record, both of
// them for an identify-and-save, or a check's record with whether it upgraded the match.
json::value outcome_record(batch::Kind kind, const library::FileOutcome& o) {
    // A refusal takes the place of the record whatever the kind, so it is looked at first.
    if (o.refused)
        return failure_record(*o.refused);
    switch (kind) {
        case batch::Kind::identify:
            return o.identification ? json::value(identification_record(*o.identification))
                                    : json::value(nullptr);
        case batch::Kind::save:
            return o.save ? json::value(save_record(*o.save)) : json::value(nullptr);
        case batch::Kind::identify_and_save:
            // A save without an identification gives null as a whole; an identification without a
            // save gives both keys, with "save" null.
            if (!o.identification)
                return nullptr;
            return json::object{
                {"identify", identification_record(*o.identification)},
                {"save", o.save ? json::value(save_record(*o.save)) : json::value(nullptr)}};
        case batch::Kind::check: {
            if (!o.identification)
                return nullptr;
            auto record = identification_record(*o.identification);
            // The key is added only when a value is set, so a missing "upgraded" differs from
            // false.
            if (o.upgraded)
                record["upgraded"] = *o.upgraded;
            return record;
        }
    }
    return nullptr;
}

json::object file_record(batch::Kind kind, const batch::File& f) {
    json::object o{{"path", f.path},
                   {"state", batch::name_of(f.state)},
                   {"outcome", outcome_record(kind, f.outcome)}};
    // Left out when empty: a reader must take a missing "skipped" as nothing skipped.
    if (!f.outcome.skipped.empty())
        o["skipped"] = f.outcome.skipped;
    return o;
}

json::object part_record(const batch::Part& part) {
    // The key stays in the record as null when nothing is waited for, so a later event can show
    // that a wait is over.
    json::value waiting = nullptr;
    if (part.waiting)
        waiting = json::object{{"reason", part.waiting->reason},
                               {"retry_in_ms", part.waiting->retry_in_ms},
                               {"message", part.waiting->message}};
    return json::object{{"state", part.state},
                        {"requests", part.requests},
                        {"waiting", std::move(waiting)},
                        {"total", part.total},
                        {"done", part.done}};
}

// {"id", "kind", "state", "requests", "waiting", "total", "done"}, and with `files` every
// file's {"path", "state", "outcome"}.
json::object batch_record(const batch::View& view, bool files) {
    json::object o{{"id", view.id}, {"kind", batch::name_of(view.kind)}};
    // The part's fields are laid flat beside "id" and "kind", while a "batch" event carries them
    // alone.
    for (auto& [key, value] : part_record(view.part))
        o[key] = value;
    if (files) {
        json::array list;
        list.reserve(view.files.size());
        for (const auto& f : view.files)
            list.push_back(file_record(view.kind, f));
        o["files"] = std::move(list);
    }
    return o;
}

json::object list_record(const std::vector<batch::Summary>& list) {
    json::array out;
    for (const auto& s : list)
        out.push_back(json::object{{"id", s.id},
                                   {"kind", s.kind},
                                   {"state", s.state},
                                   {"total", s.total},
                                   {"done", s.done},
                                   {"created", library::utc_text(s.created_ms)}});
    return json::object{{"batches", std::move(out)}};
}

// The blank line ends the event. Serialized JSON escapes line breaks within strings, so the data
// fits on one "data:" line.
std::string event(std::string_view name, const json::value& data) {
    return "event: " + std::string(name) + "\ndata: " + json::serialize(data) + "\n\n";
}

// The stream's pieces for `changes` (text/event-stream): first "state" with the whole
// state, then "file" per changed file and "batch" when the batch's part changed.
std::string events_text(const batch::Changes& changes) {
    // The whole state already holds the part and the files, so separate events for them would only
    // repeat it.
    if (changes.whole)
        return event("state", batch_record(changes.view, true));
    std::string out;
    // The index is the file's position in the view's list. With files {4} and a changed part, the
    // text is one "file" event with index 4, then one "batch" event.
    for (auto i : changes.files) {
        json::object data{{"index", i}};
        for (auto& [key, value] : file_record(changes.view.kind, changes.view.files[i]))
            data[key] = value;
        out += event("file", data);
    }
    if (changes.part_changed)
        out += event("batch", part_record(changes.view.part));
    return out;
}

// The shared pointer and the id are taken by value and so live in the coroutine's frame across its
// waits; `out` is a reference and must outlive the stream. A finished batch does not end the loop
// by itself.
awaitable<void> stream_events(std::shared_ptr<batch::Batches> batches, std::string id,
                              EventStream& out) {
    batch::EventCursor cursor;
    cursor.id = std::move(id);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last_sent = std::chrono::steady_clock::now();
    for (;;) {
        auto changes = batch::next_changes(*batches, cursor);
        // The 200 header has gone out before this runs, so an unknown id can no longer be a 404
        // and is told as an event.
        if (!changes) {
            co_await out.send("event: error\ndata: {\"detail\": \"No such batch\"}\n\n");
            co_return;
        }
        auto text = events_text(*changes);
        const auto now = std::chrono::steady_clock::now();
        // A line beginning with a colon is a comment in text/event-stream: it breaks the silence
        // without raising an event in the page.
        if (text.empty() && now - last_sent >= KEEP_ALIVE)
            text = ": keep-alive\n\n";
        if (!text.empty()) {
            // A failed send is how the loop learns that the client has gone, so on a quiet batch
            // that is noticed at a keep-alive at the earliest.
            if (!co_await out.send(std::move(text)))
                co_return;
            last_sent = now;
        }
        timer.expires_after(POLL);
        // The wait hands the loop back to other connections; as_tuple returns an error as a value
        // instead of throwing it.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

std::vector<Route> batch_routes(const work::Context& context, const asio::any_io_executor& loop) {
    auto batches = batch::make_batches(context, loop);

    // A lambda coroutine reads its captures from the lambda object, not from its own frame, so the
    // handler must outlive its running calls.
    auto start = [batches](batch::Request r) -> awaitable<Reply> {
        co_return ok(json::object{{"id", batch::start_batch(*batches, std::move(r))}});
    };
    auto list = [batches](std::string) -> awaitable<Reply> {
        co_return ok(list_record(batch::batch_list(*batches)));
    };
    auto state = [batches](std::string id, std::string) -> awaitable<Reply> {
        auto found = batch::batch_state(*batches, id);
        co_return found ? ok(batch_record(*found, true)) : not_found();
    };
    // Makes one handler per step. Its reply leaves out the files, which for a whole library would
    // be long.
    auto steer = [batches](batch::Steer step) {
        return [batches, step](std::string id, std::string) -> awaitable<Reply> {
            auto found = batch::steer_batch(*batches, id, step);
            co_return found ? ok(batch_record(*found, false)) : not_found();
        };
    };
    auto events = [batches](std::string id, EventStream& out) {
        return stream_events(batches, std::move(id), out);
    };
    // The first matching route answers, so "/events" must stand before the plain GET below the
    // same path: otherwise /api/batches/7/events would be read as the state of batch "7/events".
    return {
        {.method = "POST",
         .path = "/api/batches",
         .handler = with_record(read_batch_request, start),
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
