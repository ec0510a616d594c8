#pragma once
// Batches owned by the service: files identified, saved, identified then saved when the match
// is confident, or checked once more at another clip position. The module decides the order
// of work, pause, resume and cancel, and keeps what each file went through in the library
// memory as it goes, so that a batch interrupted by a crash or a closed window goes on after
// the next start. Each file's work is work/'s; the replies are app/'s.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/batches.hpp"
#include "work/one_file.hpp"

namespace tunvera::batch {

enum class Kind { identify, save, identify_and_save, check };
// A file's state; every one but queued and working is final.
enum class FileState {
    queued,
    working,
    identified,
    saved,
    not_recognised,
    failed,
    skipped,
    cancelled
};
// A batch's state as kept; "waiting" is only shown (shown_state). A batch kept by an earlier
// run whose rows could not be read is failed.
enum class State { running, paused, done, cancelled, failed };

// Each state's one spelling, in replies, events and the library memory alike.
std::string_view name_of(Kind kind);
std::string_view name_of(FileState state);
std::string_view name_of(State state);
std::optional<Kind> kind_named(std::string_view name);

bool is_final(FileState state);
bool is_finished(State state);

// The state a batch is shown in: "waiting" while it runs and waits for a paused service.
std::string shown_state(State state, bool asking, bool service_paused);

// What POST "/api/batches" asks for, read by the route.
struct Entry {
    std::string path;
    library::EntryValues values;  // the entry's own save values
};
struct Request {
    Kind kind = Kind::identify;
    library::BatchOptions options;
    std::vector<Entry> files;
};

struct File {
    std::string path;
    library::EntryValues values;
    FileState state = FileState::queued;
    library::FileOutcome outcome;
    std::uint64_t changed = 0;  // the change that last touched it
};

// While the batch waits for a paused service: why, and for how long.
struct Waiting {
    std::string reason;
    std::int64_t retry_in_ms = 0;
    std::string message;
};

// The batch's own part of its state, as shown: "waiting" while it runs and waits for a
// paused service; how many files it has and how many of them are final.
struct Part {
    std::string state;
    std::int64_t requests = 0;
    std::optional<Waiting> waiting;
    std::int64_t total = 0;
    std::int64_t done = 0;
};

// A batch as a reply shows it; `files` stays valid until the service's loop runs on.
struct View {
    std::string id;
    Kind kind = Kind::identify;
    Part part;
    std::span<const File> files;
};

struct Summary {
    std::string id;
    std::string kind;
    std::string state;
    std::int64_t total = 0;
    std::int64_t done = 0;
    std::int64_t created_ms = 0;
};

struct Batches;

// Loads the batches a former run left unfinished (paused, their files under way queued
// again). Runs on `loop`, the service's.
std::shared_ptr<Batches> make_batches(work::Context context,
                                      const boost::asio::any_io_executor& loop);

// Starts a batch: its id.
std::string start_batch(Batches& all, Request request);

// The unfinished batches first, then the newest finished ones.
std::vector<Summary> batch_list(Batches& all);

// The batch whole; nothing for an unknown id.
std::optional<View> batch_state(Batches& all, const std::string& id);

enum class Steer { pause, resume, cancel };
// The batch's own state after the step, without its files: those reach a page by its event
// stream, and listing 20,000 files for each click would cost tens of megabytes. Nothing for
// an unknown id.
std::optional<View> steer_batch(Batches& all, const std::string& id, Steer step);

// Where an event stream stands: what it has been sent.
struct EventCursor {
    std::string id;
    bool started = false;
    std::uint64_t seen = 0;  // the last change sent
    std::string part_seen;   // the batch's part as last sent
};
// What changed since `cursor`: at first the whole batch (`whole`), then the files changed
// since and, when it changed, the batch's part. Nothing for an unknown id.
struct Changes {
    View view;  // files: all of them
    bool whole = false;
    std::vector<std::size_t> files;  // indexes of the changed files
    bool part_changed = false;
};
std::optional<Changes> next_changes(Batches& all, EventCursor& cursor);

}  // namespace tunvera::batch
