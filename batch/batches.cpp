/*
 * Runs batches of files as coroutines on one executor and keeps their progress in the library
 * memory. Starting or resuming a batch fills its lanes; each lane takes the next queued file,
 * works on it, then records the result through set_file, which updates the counts, the change
 * number and the stored rows together. Pausing and cancelling only change states, which a lane
 * looks at between two files. Event cursors compare their last change number with each file's to
 * find what to send. The shared state has no lock, so the lanes and the calls from outside must
 * not run at the same time.
 */
#include "batch/batches.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <utility>

#include "core/in_flight.hpp"
#include "tag_utils/tag_reader.hpp"

namespace tunvera::batch {

namespace asio = boost::asio;
using asio::awaitable;

// ---- Names ----

std::string_view name_of(Kind kind) {
    switch (kind) {
        case Kind::identify:
            return "identify";
        case Kind::save:
            return "save";
        case Kind::identify_and_save:
            return "identify_and_save";
        case Kind::check:
            return "check";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so the compiler
    // can warn when a new kind has no name.
    return "identify";
}

// These spellings are stored and read back by file_state_named. "queued" and "working" also stand
// as literals in make_batches and start_batch, so a renamed state must change there too.
std::string_view name_of(FileState state) {
    switch (state) {
        case FileState::queued:
            return "queued";
        case FileState::working:
            return "working";
        case FileState::identified:
            return "identified";
        case FileState::saved:
            return "saved";
        case FileState::not_recognised:
            return "not_recognised";
        case FileState::failed:
            return "failed";
        case FileState::skipped:
            return "skipped";
        case FileState::cancelled:
            return "cancelled";
    }
    return "failed";
}

std::string_view name_of(State state) {
    switch (state) {
        case State::running:
            return "running";
        case State::paused:
            return "paused";
        case State::done:
            return "done";
        case State::cancelled:
            return "cancelled";
        case State::failed:
            return "failed";
    }
    return "failed";
}

// Exact, case-sensitive match. A new kind must join this list as well as name_of, or its stored
// batches come back as unreadable.
std::optional<Kind> kind_named(std::string_view name) {
    for (auto kind : {Kind::identify, Kind::save, Kind::identify_and_save, Kind::check})
        if (name_of(kind) == name)
            return kind;
    return std::nullopt;
}

namespace {

std::optional<FileState> file_state_named(std::string_view name) {
    for (auto s :
         {FileState::queued, FileState::working, FileState::identified, FileState::saved,
          FileState::not_recognised, FileState::failed, FileState::skipped, FileState::cancelled})
        if (name_of(s) == name)
            return s;
    return std::nullopt;
}

// "waiting" gives nothing here, as it is no State; batch_list relies on that to count such a batch
// as unfinished.
std::optional<State> state_named(std::string_view name) {
    for (auto s : {State::running, State::paused, State::done, State::cancelled, State::failed})
        if (name_of(s) == name)
            return s;
    return std::nullopt;
}

}  // namespace

// Written as an exclusion, so a newly added state counts as final unless it is named here; the
// done count follows from this.
bool is_final(FileState state) {
    return state != FileState::queued && state != FileState::working;
}

bool is_finished(State state) {
    return state == State::done || state == State::cancelled || state == State::failed;
}

// All three conditions are needed: a paused batch whose last request still waits is shown as
// paused, not waiting.
std::string shown_state(State state, bool asking, bool service_paused) {
    if (state == State::running && asking && service_paused)
        return "waiting";
    return std::string(name_of(state));
}

namespace {

// Files being cut and signed beside the one waiting for its request: the next request
// leaves as soon as the gap ends. The recognizer itself sends one request at a time.
// batch_bench, T 100 ms < gap 200 ms: wall 1.003 x requests x max(T, gap) with two lanes.
constexpr int LANES = 2;
// Finished batches listed beside the unfinished ones.
constexpr std::size_t LISTED = 50;

// Wall-clock time, because creation times are stored and compared across runs.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Shared between the map in Batches and the lanes working on it. The files vector must keep its
// size once lanes run: they hold indexes and references into it across suspensions.
struct Batch {
    std::string id;
    Kind kind = Kind::identify;
    State state = State::running;
    std::int64_t created_ms = 0;
    // Raised through the pointer that identify_ask gives out, so it can grow without any change
    // number being taken.
    std::int64_t requests = 0;
    library::BatchOptions options;
    std::vector<File> files;
    std::int64_t done = 0;  // files in a final state
    std::size_t next = 0;   // no queued file before this one
    // Can be above zero in a paused or cancelled batch, while lanes finish the file they hold.
    int lanes = 0;          // runners under way
    int asking = 0;         // identifications under way
};

}  // namespace

struct Batches {
    work::Context context;
    asio::any_io_executor loop;
    std::map<std::string, std::shared_ptr<Batch>> batches;
    // One counter for all batches. A file whose `changed` is 0 has not been touched since it was
    // created or loaded.
    std::uint64_t changes = 0;
    // Weak, because an owning pointer to itself would keep the object alive for good. run_lanes
    // turns it into the owning pointer that lanes need.
    std::weak_ptr<Batches> self;
};

namespace {

// ---- The state as replies and events give it ----

std::string shown_state(const Batch& b, const audio_utils::PauseState& pause) {
    return batch::shown_state(b.state, b.asking > 0, pause.paused);
}

Part batch_part(const Batches& all, const Batch& b) {
    // Read once, so the shown state and the reason beside it come from the same moment.
    const auto pause = audio_utils::pause_state(*all.context.recognizer);
    Part part{shown_state(b, pause), b.requests, std::nullopt,
              static_cast<std::int64_t>(b.files.size()), b.done};
    if (part.state == "waiting")
        part.waiting = Waiting{pause.reason, audio_utils::pause_left_ms(pause),
                               audio_utils::pause_message(pause)};
    return part;
}

// The span points into the batch's own files and copies nothing, which is why a view must be used
// before the loop runs on.
View view_of(const Batches& all, const Batch& b, bool with_files) {
    return View{b.id, b.kind, batch_part(all, b),
                with_files ? std::span<const File>(b.files) : std::span<const File>()};
}

// What the batch's part of the stream is compared by: not the seconds left of a pause.
std::string part_key(const Batches& all, const Batch& b) {
    const auto part = batch_part(all, b);
    std::string key =
        part.state + "/" + std::to_string(part.requests) + "/" + std::to_string(part.done);
    // A running batch with 12 requests and 5 final files gives "running/12/5". A waiting one adds
    // the reason and the end of the pause in whole seconds: the end stays put while the time left
    // shrinks, so a new event goes out when the pause is moved, not at each poll.
    if (part.waiting)
        key += "/" + part.waiting->reason + "/" +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(
                       audio_utils::pause_state(*all.context.recognizer).until.time_since_epoch())
                       .count());
    return key;
}

// ---- Keeping the state ----

void keep_batch(Batches& all, const Batch& b) {
    // Stores the kept state, so "waiting" does not reach the row. The request count is written
    // along with it, so requests sent since the last call are stored at the next one.
    library::store_batch_state(*all.context.memory, b.id, std::string(name_of(b.state)),
                               b.requests);
}

void set_file(Batches& all, Batch& b, std::size_t i, FileState state,
              library::FileOutcome outcome = {}) {
    File& f = b.files[i];
    // Must come before f.state is overwritten, as it counts the difference: working to saved adds
    // 1 - 0 = 1, one final state to another adds 1 - 1 = 0, and queued to working adds nothing.
    b.done += (is_final(state) ? 1 : 0) - (is_final(f.state) ? 1 : 0);
    f.state = state;
    // Replaces the whole outcome: a call without one clears what the file had before.
    f.outcome = std::move(outcome);
    // Raised first, then assigned, so the number is above any cursor taken earlier: with the
    // counter at 41, a cursor has seen 41 and the file gets 42.
    f.changed = ++all.changes;
    library::store_batch_file(*all.context.memory, b.id, i, std::string(name_of(f.state)),
                              f.outcome);
    keep_batch(all, b);
}

// No file receives this change number; event streams notice a batch's new state through part_key
// instead.
void set_batch(Batches& all, Batch& b, State state) {
    b.state = state;
    ++all.changes;
    keep_batch(all, b);
}

// ---- The work of one file ----

library::FileOutcome refused(FailureKind kind, std::string message) {
    library::FileOutcome o;
    o.refused = Outcome<void>::failure(kind, std::move(message));
    return o;
}

// A service that answers without a match gives not_recognised; any other failure gives failed.
FileState identified_state(const Outcome<Match>& result) {
    if (result.ok())
        return FileState::identified;
    return result.kind == FailureKind::not_recognized ? FileState::not_recognised
                                                      : FileState::failed;
}

FileState saved_state(const work::SaveResult& result) {
    return result.saved.ok() ? FileState::saved : FileState::failed;
}

// Carries over the batch's save options only. Title, artist and the other values are filled in
// afterwards by work::with_values.
tag_utils::SaveRequest batch_save(const Batch& b, const std::string& path) {
    tag_utils::SaveRequest r;
    const auto& s = b.options.save;
    r.file_path = path;
    r.format_str = s.format_str;
    r.output_dir = s.output_dir;
    r.delete_original = s.delete_original;
    r.replace_original = s.replace_original;
    r.layout = s.layout;
    r.report_cover = s.report_cover;
    r.remove_empty_folders_below = s.remove_empty_folders_below;
    r.batch = b.id;
    return r;
}

work::IdentifyAsk identify_ask(Batch& b, work::Clips clips) {
    work::IdentifyAsk ask;
    ask.start_sec = b.options.start_sec;
    ask.duration_sec = b.options.duration_sec;
    ask.clips = clips;
    // A batch waits as long as the service is paused.
    ask.patience = audio_utils::Patience::until_answered;
    // Points into the batch, which therefore has to outlive the request; the lane's shared pointer
    // sees to that.
    ask.sent = &b.requests;
    return ask;
}

// GCC 12 reports a false mismatched-new-delete inside Asio's coroutine frame (the coroutines
// below).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<Outcome<Match>> identify(Batches& all, Batch& b, const std::string& path) {
    // A counter rather than a flag, since two lanes can be here at once: when one gets its answer,
    // the batch still shows that the other is waiting.
    ++b.asking;
    auto found = co_await work::identify_file(all.context, path,
                                              identify_ask(b, work::Clips::first_then_second));
    --b.asking;
    co_return found;
}

// Takes the pointers by value so that the coroutine frame owns them while it is suspended.
// Exceptions are left to the lane, which turns them into a failed file.
awaitable<void> work_on(std::shared_ptr<Batches> all, std::shared_ptr<Batch> b, std::size_t i) {
    const std::string path = b->files[i].path;
    // Holds a reference to `path`, which lives in this frame until the awaited read is over.
    auto read = [&path] { return tag_utils::read_file_tags(path); };
    const auto tags = co_await all->context.worker->run(read);
    // A file whose tags cannot be parsed is skipped as not audio; any other read failure marks it
    // as failed.
    if (!tags.ok()) {
        if (tags.kind == FailureKind::tag_error) {
            library::FileOutcome o;
            o.skipped = "not_audio";
            set_file(*all, *b, i, FileState::skipped, std::move(o));
        } else {
            set_file(*all, *b, i, FileState::failed,
                     refused(FailureKind::file_error, "File not found"));
        }
        co_return;
    }
    // With include_tagged off, a file with usable tags is skipped before any request is sent. A
    // save batch is exempt and goes on to write such files.
    if (!b->options.include_tagged && tags.value->usable && b->kind != Kind::save) {
        library::FileOutcome o;
        o.skipped = "tagged";
        set_file(*all, *b, i, FileState::skipped, std::move(o));
        co_return;
    }
    // Stays valid across the awaits below: set_file replaces a file's state and outcome but leaves
    // its values alone.
    const auto& entry = b->files[i].values;
    library::FileOutcome outcome;

    if (b->kind == Kind::identify) {
        auto found = co_await identify(*all, *b, path);
        // Worked out before `found` is moved into the outcome.
        const auto state = identified_state(found);
        outcome.identification = std::move(found);
        set_file(*all, *b, i, state, std::move(outcome));
    } else if (b->kind == Kind::save) {
        // Sends no identification request: the values come from the entry and from what the memory
        // holds for this path. Nothing remembered counts as empty values.
        const auto remembered = work::remembered_values(*all->context.memory, path);
        auto request = work::with_values(batch_save(*b, path), entry,
                                         remembered.value_or(library::EntryValues{}));
        // Falls back to the track number already in the file's tags.
        if (request.track.empty())
            request.track = tags.value->track;
        // Either a title or an artist is enough to go on; only when both are empty does the file
        // fail, before anything is written.
        if (request.title.empty() && request.artist.empty()) {
            set_file(*all, *b, i, FileState::failed,
                     refused(FailureKind::file_error, "No identification to save"));
            co_return;
        }
        auto saved = co_await work::save_file(all->context, std::move(request));
        const auto state = saved_state(saved);
        outcome.save = std::move(saved.saved);
        set_file(*all, *b, i, state, std::move(outcome));
    } else if (b->kind == Kind::identify_and_save) {
        auto identified = co_await identify(*all, *b, path);
        outcome.identification = std::move(identified);
        // Refers into `outcome`, so it must not be read after the outcome is moved into set_file.
        const auto& found = *outcome.identification;
        // Both cases end without a save: a match that is not confident leaves the file identified,
        // and a failed identification leaves it not recognised or failed.
        if (!found.ok() || found.value->fit.confidence != "confident") {
            const auto state = identified_state(found);
            set_file(*all, *b, i, state, std::move(outcome));
            co_return;
        }
        auto request = work::with_values(batch_save(*b, path), entry,
                                         work::match_values(*found.value, tags.value->track));
        auto saved = co_await work::save_file(all->context, std::move(request));
        const auto state = saved_state(saved);
        // The identification stays in the outcome beside the save result, so a file whose save
        // failed still shows what was found.
        outcome.save = std::move(saved.saved);
        set_file(*all, *b, i, state, std::move(outcome));
    } else {  // check
        auto first =
            work::remembered_values(*all->context.memory, path).value_or(library::EntryValues{});
        // The entry's own key comes before the remembered one. A key that is present but empty
        // also wins, because value_or looks only at presence.
        const std::string key = entry.track_key.value_or(first.track_key.value_or(""));
        const std::string isrc = entry.isrc.value_or(first.isrc.value_or(""));
        // One of the two is enough to compare the new answer with.
        if (key.empty() && isrc.empty()) {
            set_file(*all, *b, i, FileState::failed,
                     refused(FailureKind::not_recognized, "No match to check"));
            co_return;
        }
        // Counted here because the check calls work::check_file directly, not through identify
        // above.
        ++b->asking;
        auto checked = co_await work::check_file(all->context, path,
                                                 identify_ask(*b, work::Clips::second), key, isrc);
        --b->asking;
        outcome.identification = std::move(checked.again);
        outcome.upgraded = checked.upgraded;
        // The file ends as identified whatever the second clip answered; the answer itself and
        // `upgraded` are in the outcome.
        set_file(*all, *b, i, FileState::identified, std::move(outcome));
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Looks for a file and moves past it with no suspension in between, so two lanes cannot take the
// same one. With states identified, working, queued and `next` at 0, it returns 2 and leaves
// `next` at 3.
std::optional<std::size_t> take_next(Batch& b) {
    while (b.next < b.files.size() && b.files[b.next].state != FileState::queued)
        ++b.next;
    if (b.next == b.files.size())
        return std::nullopt;
    return b.next++;
}

// True for a batch without files, as 0 equals 0.
bool all_final(const Batch& b) {
    return b.done == static_cast<std::int64_t>(b.files.size());
}

awaitable<void> lane(std::shared_ptr<Batches> all, std::shared_ptr<Batch> b) {
    // The state is looked at between files only, so after a pause or cancel the file under way is
    // finished and its result kept.
    while (b->state == State::running) {
        const auto i = take_next(*b);
        if (!i)
            break;
        // Besides showing progress, this keeps the file from being taken twice: resuming sets
        // `next` back to 0, and take_next then passes over a file that an earlier lane still
        // holds.
        set_file(*all, *b, *i, FileState::working);
        std::string failure;
        // Caught inside the loop so that one file's exception does not end the lane and leave the
        // remaining files without it.
        try {
            co_await work_on(all, b, *i);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            std::cerr << "ERROR: batch " << b->id << ": " << b->files[*i].path << ": " << failure
                      << std::endl;
            set_file(*all, *b, *i, FileState::failed, refused(FailureKind::file_error, failure));
        }
    }
    --b->lanes;
    // Only the last lane out may end the batch: if one lane finds no more files while the other
    // works on the last, `lanes` is 1 and nothing happens yet. A batch paused meanwhile stays
    // paused, even with all its files final, until it is resumed.
    if (b->lanes == 0 && b->state == State::running && all_final(*b))
        set_batch(*all, *b, State::done);
}

void run_lanes(Batches& all, const std::shared_ptr<Batch>& b) {
    // Each lane gets an owning pointer, so the shared state lives as long as a lane runs.
    auto owner = all.self.lock();
    // Counted before any starts: a lane may run (and end) inside co_spawn.
    const int missing = LANES - b->lanes;
    // Lanes from before a pause may still be finishing a file. With one left, 2 - 1 = 1 is added
    // and one lane starts; with both left, none does.
    b->lanes += std::max(missing, 0);
    for (int i = 0; i < missing; ++i) {
        // Receives whatever escapes the lane itself, outside the handling of a single file; a null
        // pointer means it ended normally.
        asio::co_spawn(all.loop, lane(owner, b), [](const std::exception_ptr& error) {
            if (!error)
                return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::cerr << "ERROR: a batch ended by an unexpected error: " << e.what()
                          << std::endl;
            }
        });
    }
}

// A batch kept by an earlier run, as it was left: not running, files under way queued
// again. Rows this version cannot read (a kind or state it does not know) fail the batch.
std::shared_ptr<Batch> from_stored(library::StoredBatch stored) {
    auto b = std::make_shared<Batch>();
    b->id = std::move(stored.id);
    const auto kind = kind_named(stored.kind);
    const auto state = state_named(stored.state);
    bool readable = kind.has_value() && state.has_value();
    b->kind = kind.value_or(Kind::identify);
    // Finished states are kept; running, paused and unknown ones all become paused, so nothing
    // starts before a resume.
    b->state = state && is_finished(*state) ? *state : State::paused;
    b->created_ms = stored.created_ms;
    b->requests = stored.requests;
    b->options = std::move(stored.options);
    for (auto& f : stored.files) {
        const auto file_state = file_state_named(f.state);
        readable = readable && file_state.has_value();
        // An unknown file state becomes failed, which is final, so that file is not worked on
        // again.
        File file{std::move(f.path), std::move(f.values), file_state.value_or(FileState::failed),
                  std::move(f.outcome)};
        // Must precede the count below, which is rebuilt from the files rather than taken from the
        // stored number.
        if (file.state == FileState::working)
            file.state = FileState::queued;
        b->done += is_final(file.state) ? 1 : 0;
        b->files.push_back(std::move(file));
    }
    // A batch that had already finished keeps its state even when some of its rows cannot be read.
    if (!readable && !is_finished(b->state))
        b->state = State::failed;
    return b;
}

// Looks in memory first, then in the library, which is how finished batches of earlier runs are
// reached.
std::shared_ptr<Batch> find(Batches& all, const std::string& id) {
    if (auto found = all.batches.find(id); found != all.batches.end())
        return found->second;
    auto stored = library::stored_batch(*all.context.memory, id);
    if (!stored)
        return nullptr;
    auto b = from_stored(std::move(*stored));
    // Kept from now on, so later calls and event cursors work on the same object instead of
    // loading a second one.
    all.batches[id] = b;
    return b;
}

std::string new_id() {
    // The random letters tell apart batches created within the same millisecond.
    return std::to_string(now_ms()) + "-" + in_flight::random_letters(8);
}

}  // namespace

std::shared_ptr<Batches> make_batches(work::Context context, const asio::any_io_executor& loop) {
    auto all = std::make_shared<Batches>();
    all->context = std::move(context);
    all->loop = loop;
    all->self = all;
    for (auto& stored : library::unfinished_batches(*all->context.memory)) {
        // Copied here, and the files under way listed below, because from_stored consumes `stored`
        // and already shows working files as queued.
        const std::string kept_state = stored.state;
        std::vector<std::size_t> under_way;
        for (std::size_t i = 0; i < stored.files.size(); ++i)
            if (stored.files[i].state == "working")
                under_way.push_back(i);
        auto b = from_stored(std::move(stored));
        // Writes the row only when loading changed the state, such as running to paused.
        if (name_of(b->state) != kept_state)
            keep_batch(*all, *b);
        // from_stored changed these files in memory only; their rows must say queued too.
        for (auto i : under_way)
            library::store_batch_file(*all->context.memory, b->id, i, "queued", {});
        all->batches[b->id] = b;
    }
    return all;
}

std::string start_batch(Batches& all, Request request) {
    auto b = std::make_shared<Batch>();
    b->id = new_id();
    b->kind = request.kind;
    b->created_ms = now_ms();
    b->options = std::move(request.options);
    library::StoredBatch stored{
        b->id, std::string(name_of(b->kind)), "running", b->created_ms, 0, b->options, {}, 0, 0};
    for (auto& entry : request.files) {
        // Copies the entry for the stored rows; the next statement moves from it, so the order
        // matters.
        stored.files.push_back(library::StoredBatchFile{entry.path, entry.values, "queued", {}});
        b->files.push_back(
            File{std::move(entry.path), std::move(entry.values), FileState::queued, {}, 0});
    }
    // Comes before the lanes start: they may run at once, and their updates need the batch's rows
    // to be there.
    library::store_new_batch(*all.context.memory, stored);
    all.batches[b->id] = b;
    ++all.changes;
    // With no files there is nothing for a lane to do, so the batch is done before its id is
    // returned.
    if (b->files.empty())
        set_batch(all, *b, State::done);
    else
        run_lanes(all, b);
    return b->id;
}

std::vector<Summary> batch_list(Batches& all) {
    std::vector<Summary> unfinished;
    std::vector<Summary> finished;
    std::map<std::string, bool> listed;
    auto add = [&](Summary s) {
        // The first summary with an id wins. Batches in memory are added before the stored rows,
        // so their live counts and "waiting" state are the ones shown.
        if (listed[s.id])
            return;
        listed[s.id] = true;
        const auto state = state_named(s.state);
        (state && is_finished(*state) ? finished : unfinished).push_back(std::move(s));
    };
    std::vector<std::shared_ptr<Batch>> in_memory;
    for (const auto& [id, b] : all.batches)
        in_memory.push_back(b);
    // Newest first; the id settles equal creation times so that the order stays the same from call
    // to call.
    std::sort(in_memory.begin(), in_memory.end(), [](const auto& x, const auto& y) {
        return x->created_ms != y->created_ms ? x->created_ms > y->created_ms : x->id > y->id;
    });
    const auto pause = audio_utils::pause_state(*all.context.recognizer);
    for (const auto& b : in_memory)
        add(Summary{b->id, std::string(name_of(b->kind)), shown_state(*b, pause),
                    static_cast<std::int64_t>(b->files.size()), b->done, b->created_ms});
    for (auto& s : library::batch_summaries(*all.context.memory, LISTED))
        add(Summary{std::move(s.id), std::move(s.kind), std::move(s.state), s.total, s.done,
                    s.created_ms});
    std::vector<Summary> list = std::move(unfinished);
    // The limit applies to finished batches alone: 3 unfinished and 70 finished ones give a list
    // of 53.
    for (std::size_t i = 0; i < finished.size() && i < LISTED; ++i)
        list.push_back(std::move(finished[i]));
    return list;
}

std::optional<View> batch_state(Batches& all, const std::string& id) {
    auto b = find(all, id);
    if (!b)
        return std::nullopt;
    return view_of(all, *b, true);
}

std::optional<View> steer_batch(Batches& all, const std::string& id, Steer step) {
    auto b = find(all, id);
    if (!b)
        return std::nullopt;
    // A step that does not fit the state, such as pausing a paused batch or any step on a finished
    // one, changes nothing and still returns the current state.
    if (!is_finished(b->state)) {
        if (step == Steer::pause && b->state == State::running) {
            set_batch(all, *b, State::paused);
        } else if (step == Steer::resume && b->state == State::paused) {
            set_batch(all, *b, State::running);
            // Scans again from the first file; take_next passes over those no longer queued.
            b->next = 0;
            // The last lanes may have made every file final while the batch was paused, leaving it
            // paused. With no lane left it is finished here; otherwise the last lane to end does
            // it.
            if (all_final(*b) && b->lanes == 0)
                set_batch(all, *b, State::done);
            else
                run_lanes(all, b);
        } else if (step == Steer::cancel) {
            // Files being worked on are left to their lanes, which still record how they ended, so
            // a cancelled batch can gain final files after this call.
            for (std::size_t i = 0; i < b->files.size(); ++i)
                if (b->files[i].state == FileState::queued)
                    set_file(all, *b, i, FileState::cancelled);
            set_batch(all, *b, State::cancelled);
        }
    }
    return view_of(all, *b, false);
}

std::optional<Changes> next_changes(Batches& all, EventCursor& cursor) {
    auto b = find(all, cursor.id);
    if (!b)
        return std::nullopt;
    Changes changes{view_of(all, *b, true), false, {}, false};
    // The first call sends everything and sets the cursor to the present, so later calls report
    // only what comes after.
    if (!cursor.started) {
        cursor.started = true;
        cursor.seen = all.changes;
        cursor.part_seen = part_key(all, *b);
        changes.whole = true;
        return changes;
    }
    // With `seen` at 41, a file changed at 40 is left out and one changed at 43 is listed.
    for (std::size_t i = 0; i < b->files.size(); ++i)
        if (b->files[i].changed > cursor.seen)
            changes.files.push_back(i);
    // The counter is shared by all batches, so it may have moved on without a changed file in this
    // one.
    cursor.seen = all.changes;
    // Compared by content, not by number, because a pause of the service or a newly sent request
    // alters the part without raising the counter.
    auto key = part_key(all, *b);
    if (key != cursor.part_seen) {
        cursor.part_seen = std::move(key);
        changes.part_changed = true;
    }
    return changes;
}

}  // namespace tunvera::batch
