#pragma once
// Batches owned by the service: files identified, saved, identified then saved when the match
// is confident, or checked once more at another clip position. The module decides the order
// of work, when a file is asked again, pause, resume and cancel, and keeps what each file
// went through in the library memory as it goes, so that a batch interrupted by a crash or
// a closed window goes on after the next start.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio_utils/recognizer.hpp"
#include "core/outcome.hpp"
#include "core/results.hpp"
#include "core/worker.hpp"
#include "library/store.hpp"
#include "tag_utils/save.hpp"

namespace tunvera::batch {

// The single-file work a batch is made of, given by the routes that own it, so that a file
// in a batch is identified and saved exactly as on its own, and recorded the same way.
struct Work {
    // The identification of one clip, waiting as long as the service is paused; each request
    // sent is counted in `*sent`. Recorded in the memory when `record`.
    std::function<boost::asio::awaitable<Outcome<Match>>(std::string path, std::int64_t start_sec,
                                                         std::int64_t duration_sec,
                                                         std::int64_t* sent, bool record)>
        identify;
    // The save of one file, recorded; the save route's reply record, or the failure that
    // route answers with 500 (the preferences cannot be read).
    std::function<boost::asio::awaitable<Outcome<boost::json::object>>(tag_utils::SaveRequest)>
        save;
};

struct Batches;

// Loads the batches a former run left unfinished (paused, their files under way queued
// again). Runs on `loop`, the service's.
std::shared_ptr<Batches> make_batches(std::shared_ptr<audio_utils::Recognizer> recognizer,
                                      std::shared_ptr<library::Library> memory,
                                      std::shared_ptr<Worker> worker, Work work,
                                      const boost::asio::any_io_executor& loop);

// Starts a batch from the body of POST "/api/batches": its id, or why the body does not fit.
Outcome<std::string> start_batch(Batches& all, std::string_view body);

// {"batches": [{"id", "kind", "state", "total", "done", "created"}]}, unfinished ones first.
boost::json::object batch_list(Batches& all);

// {"id", "kind", "state", "requests", "waiting", "files": [{"path", "state", "outcome"}]};
// nothing for an unknown id.
std::optional<boost::json::object> batch_state(Batches& all, const std::string& id);

enum class Steer { pause, resume, cancel };
// The batch's own state after the step, {"id", "kind", "state", "requests", "waiting"}: the
// files' changes reach a page by its event stream, and listing 20,000 files with their
// outcomes for each click would cost tens of megabytes. Nothing for an unknown id.
std::optional<boost::json::object> steer_batch(Batches& all, const std::string& id, Steer step);

// Where an event stream stands: what it has been sent.
struct EventCursor {
    std::string id;
    bool started = false;
    std::uint64_t seen = 0;  // the last change sent
    std::string batch_seen;  // the batch's part as last sent
};
// The stream's pieces since `cursor` (text/event-stream): first "state" with the whole
// state, then "file" per changed file and "batch" when the batch's part changed. Empty when
// nothing changed; nothing for an unknown id.
std::optional<std::string> next_events(Batches& all, EventCursor& cursor);

// ---- The pure parts, for tests ----

// Where the second clip of a file not recognised at `first_start` is cut: from two thirds
// of the file, or from the start when a clip from there would run past the end. Nothing
// when that is the first clip again.
std::optional<std::int64_t> second_position(double duration_sec, std::int64_t clip_sec,
                                            std::int64_t first_start);

// A file's state that no step changes any more.
bool is_final(std::string_view file_state);

// The state a batch is shown in: "waiting" while it runs and waits for a paused service.
std::string shown_state(std::string_view state, bool asking, bool service_paused);

// Whether two matches name the same track: the same track key or the same ISRC.
bool same_track(std::string_view key_a, std::string_view isrc_a, std::string_view key_b,
                std::string_view isrc_b);

}  // namespace tunvera::batch
