#include "batch/batches.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <exception>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include "core/in_flight.hpp"
#include "core/outcome_record.hpp"
#include "library/batches.hpp"
#include "library/tag_reader.hpp"

namespace tunvera::batch {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;

// ---- The pure parts ----

std::optional<std::int64_t> second_position(double duration_sec, std::int64_t clip_sec,
                                            std::int64_t first_start) {
    std::int64_t start = 0;
    if (duration_sec > 0 && std::isfinite(duration_sec)) {
        start = static_cast<std::int64_t>(std::floor(duration_sec * 2 / 3));
        if (static_cast<double>(start + clip_sec) > duration_sec)
            start = 0;
    }
    if (start == first_start)
        return std::nullopt;
    return start;
}

bool is_final(std::string_view file_state) {
    return file_state != "queued" && file_state != "working";
}

std::string shown_state(std::string_view state, bool asking, bool service_paused) {
    if (state == "running" && asking && service_paused)
        return "waiting";
    return std::string(state);
}

bool same_track(std::string_view key_a, std::string_view isrc_a, std::string_view key_b,
                std::string_view isrc_b) {
    return (!key_a.empty() && key_a == key_b) || (!isrc_a.empty() && isrc_a == isrc_b);
}

namespace {

// Files being cut and signed beside the one waiting for its request: the next request
// leaves as soon as the gap ends. The recognizer itself sends one request at a time.
// batch_bench, T 100 ms < gap 200 ms: wall 1.003 x requests x max(T, gap) with two lanes.
constexpr int LANES = 2;
// Finished batches listed beside the unfinished ones.
constexpr std::size_t LISTED = 50;

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Options {
    std::int64_t start_sec = 0;
    std::int64_t duration_sec = 12;
    bool include_tagged = true;
    tag_utils::SaveRequest save;  // the batch's save fields; the file's own values go in
};

struct File {
    std::string path;
    json::object values;  // the entry's own save values
    std::string state = "queued";
    json::value outcome = nullptr;
    std::string skipped;        // why it was skipped: "not_audio" or "tagged"
    std::uint64_t changed = 0;  // the change that last touched it
};

struct Batch {
    std::string id;
    std::string kind;
    std::string state = "running";
    std::int64_t created_ms = 0;
    std::int64_t requests = 0;
    json::object options_json;
    Options options;
    std::vector<File> files;
    std::size_t next = 0;  // no queued file before this one
    int lanes = 0;         // runners under way
    int asking = 0;        // identifications under way
};

}  // namespace

struct Batches {
    std::shared_ptr<audio_utils::Recognizer> recognizer;
    std::shared_ptr<library::Library> memory;
    std::shared_ptr<Worker> worker;
    Work work;
    asio::any_io_executor loop;
    std::map<std::string, std::shared_ptr<Batch>> batches;
    std::uint64_t changes = 0;
    std::weak_ptr<Batches> self;
};

namespace {

// ---- Reading a request ----

struct Fault {
    std::string text;
};

const json::value* member(const json::object& o, std::string_view name) {
    return o.if_contains(name);
}

void read_text(const json::object& o, std::string_view name, std::string& out) {
    const auto* v = member(o, name);
    if (v == nullptr || v->is_null())
        return;
    if (!v->is_string())
        throw Fault{"\"" + std::string(name) + "\" should be text"};
    if (v->get_string().find('\0') != std::string_view::npos)
        throw Fault{"\"" + std::string(name) + "\" should not contain NUL characters"};
    out = v->get_string();
}

void read_optional_text(const json::object& o, std::string_view name,
                        std::optional<std::string>& out) {
    if (member(o, name) == nullptr || member(o, name)->is_null())
        return;
    std::string text;
    read_text(o, name, text);
    out = std::move(text);
}

void read_bool(const json::object& o, std::string_view name, bool& out) {
    const auto* v = member(o, name);
    if (v == nullptr)
        return;
    if (!v->is_bool())
        throw Fault{"\"" + std::string(name) + "\" should be true or false"};
    out = v->get_bool();
}

void read_seconds(const json::object& o, std::string_view name, std::int64_t& out,
                  std::int64_t least) {
    const auto* v = member(o, name);
    if (v == nullptr)
        return;
    if (!v->is_number())
        throw Fault{"\"" + std::string(name) + "\" should be a number"};
    const double seconds = v->to_number<double>();
    if (!std::isfinite(seconds) || seconds < static_cast<double>(least) || seconds > 86400)
        throw Fault{"\"" + std::string(name) + "\" is out of range"};
    out = static_cast<std::int64_t>(std::llround(seconds));
}

Options read_options(const json::object& o) {
    Options options;
    read_seconds(o, "start_seconds", options.start_sec, 0);
    read_seconds(o, "duration_seconds", options.duration_sec, 1);
    read_bool(o, "include_tagged", options.include_tagged);
    if (const auto* save = member(o, "save"); save != nullptr && !save->is_null()) {
        if (!save->is_object())
            throw Fault{"\"save\" should be an object"};
        const auto& s = save->get_object();
        auto& r = options.save;
        read_text(s, "format_str", r.format_str);
        read_optional_text(s, "output_dir", r.output_dir);
        read_bool(s, "delete_original", r.delete_original);
        read_bool(s, "replace_original", r.replace_original);
        read_bool(s, "layout", r.layout);
        read_bool(s, "report_cover", r.report_cover);
        read_optional_text(s, "remove_empty_folders_below", r.remove_empty_folders_below);
    }
    return options;
}

// The save values an entry may carry, as the save takes them.
struct ValueField {
    const char* name;
    std::string tag_utils::SaveRequest::*member;
};
constexpr ValueField VALUE_FIELDS[] = {
    {"title", &tag_utils::SaveRequest::title},
    {"artist", &tag_utils::SaveRequest::artist},
    {"album", &tag_utils::SaveRequest::album},
    {"cover_url", &tag_utils::SaveRequest::coverart_url},
    {"year", &tag_utils::SaveRequest::year},
    {"genre", &tag_utils::SaveRequest::genre},
    {"label", &tag_utils::SaveRequest::label},
    {"track", &tag_utils::SaveRequest::track},
    {"isrc", &tag_utils::SaveRequest::isrc},
    {"lyrics", &tag_utils::SaveRequest::lyrics},
    {"coverart_hq", &tag_utils::SaveRequest::coverart_hq},
};

File read_entry(const json::value& entry) {
    File file;
    if (entry.is_string()) {
        read_text(json::object{{"path", entry}}, "path", file.path);
    } else if (entry.is_object()) {
        const auto& o = entry.get_object();
        read_text(o, "path", file.path);
        for (const auto& [key, value] : o) {
            if (key == "path")
                continue;
            std::string text;
            read_text(o, key, text);  // every value is text
            file.values[key] = text;
        }
    } else {
        throw Fault{"A file should be a path or an object with a \"path\""};
    }
    if (file.path.empty())
        throw Fault{"A file's \"path\" should not be empty"};
    return file;
}

bool is_kind(std::string_view kind) {
    return kind == "identify" || kind == "save" || kind == "identify_and_save" || kind == "check";
}

// ---- The state as replies and events give it ----

json::value waiting_record(const Batch& b, const audio_utils::PauseState& pause) {
    if (shown_state(b.state, b.asking > 0, pause.paused) != "waiting")
        return nullptr;
    return json::object{{"reason", pause.reason},
                        {"retry_in_ms", audio_utils::pause_left_ms(pause)},
                        {"message", audio_utils::pause_message(pause)}};
}

json::object file_record(const File& f) {
    json::object o{{"path", f.path}, {"state", f.state}, {"outcome", f.outcome}};
    if (!f.skipped.empty())
        o["skipped"] = f.skipped;
    return o;
}

json::object batch_part(const Batches& all, const Batch& b) {
    const auto pause = audio_utils::pause_state(*all.recognizer);
    return json::object{{"state", shown_state(b.state, b.asking > 0, pause.paused)},
                        {"requests", b.requests},
                        {"waiting", waiting_record(b, pause)}};
}

json::object own_state(const Batches& all, const Batch& b) {
    json::object o{{"id", b.id}, {"kind", b.kind}};
    for (auto& [key, value] : batch_part(all, b))
        o[key] = value;
    return o;
}

json::object whole_state(const Batches& all, const Batch& b) {
    json::object o = own_state(all, b);
    json::array files;
    files.reserve(b.files.size());
    for (const auto& f : b.files)
        files.push_back(file_record(f));
    o["files"] = std::move(files);
    return o;
}

// What the batch's part of the stream is compared by: not the seconds left of a pause.
std::string batch_key(const Batches& all, const Batch& b) {
    const auto part = batch_part(all, b);
    std::string key = json::serialize(part.at("state")) + json::serialize(part.at("requests"));
    if (const auto& w = part.at("waiting"); w.is_object())
        key +=
            json::serialize(w.at("reason")) +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                               audio_utils::pause_state(*all.recognizer).until.time_since_epoch())
                               .count());
    return key;
}

// ---- Keeping the state ----

void keep_batch(Batches& all, const Batch& b) {
    library::store_batch_state(*all.memory, b.id, b.state, b.requests);
}

void set_file(Batches& all, Batch& b, std::size_t i, std::string state, json::value outcome) {
    File& f = b.files[i];
    f.state = std::move(state);
    f.outcome = std::move(outcome);
    f.changed = ++all.changes;
    // A skipped file's reason is kept where its outcome would be.
    const json::value kept =
        f.skipped.empty() ? f.outcome : json::value(json::object{{"skipped", f.skipped}});
    library::store_batch_file(*all.memory, b.id, i, f.state,
                              kept.is_null() ? "" : json::serialize(kept));
    keep_batch(all, b);
}

void set_batch(Batches& all, Batch& b, std::string state) {
    b.state = std::move(state);
    ++all.changes;
    keep_batch(all, b);
}

std::string entry_text(const File& f) {
    json::object entry = f.values;
    entry["path"] = f.path;
    return json::serialize(entry);
}

// ---- The work of one file ----

std::string text_member(const json::object& o, std::string_view name) {
    const auto* v = o.if_contains(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string passed_text(const Passed& value) {
    const std::string* text = text_of(value);
    return text != nullptr ? *text : std::string();
}

// The save request for a file: the batch's save fields, then `found` (an identification's
// values), then the entry's own values over them.
tag_utils::SaveRequest save_request(const Batch& b, const File& f, const json::object& found) {
    tag_utils::SaveRequest r = b.options.save;
    r.file_path = f.path;
    r.batch = b.id;
    for (const auto& field : VALUE_FIELDS) {
        if (const auto* v = f.values.if_contains(field.name); v != nullptr && v->is_string())
            r.*field.member = v->get_string();
        else
            r.*field.member = text_member(found, field.name);
    }
    return r;
}

// An identification's values under the names the entry uses.
json::object match_values(const Match& m, const std::string& own_track) {
    json::object o{{"title", passed_text(m.title)},
                   {"artist", passed_text(m.artist)},
                   {"album", passed_text(m.album)},
                   {"cover_url", passed_text(m.coverart)},
                   {"track", own_track}};
    for (const auto& field : MATCH_EXTRA_FIELDS)
        o[field.name] = m.further.*field.member;
    return o;
}

// What the memory knows of a file: its identification's values (the user's edits over
// them) under the names the entry uses; empty when nothing is known.
json::object remembered_values(Batches& all, const std::string& path) {
    const auto records = json::parse(library::lookup_records(*all.memory, {path}));
    if (!records.is_array() || records.get_array().empty())
        return {};
    const auto& record = records.get_array().front().get_object();
    json::object o;
    if (const auto& id = record.at("identification"); id.is_object()) {
        const auto& i = id.get_object();
        if (text_member(i, "outcome") != "identified")
            return {};
        for (const char* name : {"title", "artist", "album", "year", "genre", "label", "isrc",
                                 "coverart_hq", "lyrics", "track_key"})
            o[name] = text_member(i, name);
        o["cover_url"] = text_member(i, "coverart");
    }
    if (const auto& edit = record.at("edit"); edit.is_object())
        for (const char* name : {"title", "artist", "album"})
            o[name] = text_member(edit.get_object(), name);
    return o;
}

struct Identified {
    Outcome<Match> result;
    json::object record;
};

// GCC 12 reports a false mismatched-new-delete inside Asio's coroutine frame (the coroutines
// below).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<Identified> identify_at(Batches& all, Batch& b, const std::string& path,
                                  std::int64_t start, bool record) {
    ++b.asking;
    auto result =
        co_await all.work.identify(path, start, b.options.duration_sec, &b.requests, record);
    --b.asking;
    auto rec = identification_record(result);
    co_return Identified{std::move(result), std::move(rec)};
}

std::string identified_state(const Outcome<Match>& result) {
    if (result.ok())
        return "identified";
    return result.kind == FailureKind::not_recognized ? "not_recognised" : "failed";
}

// The first position, then (not recognised) the second.
awaitable<Identified> identify_file(Batches& all, Batch& b, const std::string& path,
                                    double duration) {
    auto first = co_await identify_at(all, b, path, b.options.start_sec, true);
    if (first.result.ok() || first.result.kind != FailureKind::not_recognized)
        co_return first;
    const auto second = second_position(duration, b.options.duration_sec, b.options.start_sec);
    if (!second)
        co_return first;
    co_return co_await identify_at(all, b, path, *second, true);
}

awaitable<json::object> save_file(Batches& all, tag_utils::SaveRequest request) {
    auto saved = co_await all.work.save(std::move(request));
    if (!saved.ok())
        co_return failure_record(saved);
    co_return std::move(*saved.value);
}

bool succeeded(const json::object& record) {
    const auto* ok = record.if_contains("success");
    return ok != nullptr && ok->is_bool() && ok->get_bool();
}

awaitable<void> work_on(std::shared_ptr<Batches> all, std::shared_ptr<Batch> b, std::size_t i) {
    const std::string path = b->files[i].path;
    auto read = [&path] { return library::read_file_tags(path); };
    const auto tags = co_await all->worker->run(read);
    if (!tags.ok()) {
        if (tags.kind == FailureKind::tag_error) {
            b->files[i].skipped = "not_audio";
            set_file(*all, *b, i, "skipped", nullptr);
        } else {
            set_file(*all, *b, i, "failed",
                     failure_record(FailureKind::file_error, "File not found"));
        }
        co_return;
    }
    if (!b->options.include_tagged && tags.value->usable && b->kind != "save") {
        b->files[i].skipped = "tagged";
        set_file(*all, *b, i, "skipped", nullptr);
        co_return;
    }
    const double duration = tags.value->duration;

    if (b->kind == "identify") {
        auto found = co_await identify_file(*all, *b, path, duration);
        set_file(*all, *b, i, identified_state(found.result), std::move(found.record));
    } else if (b->kind == "save") {
        const auto remembered = remembered_values(*all, path);
        auto request = save_request(*b, b->files[i], remembered);
        if (request.track.empty())
            request.track = tags.value->track;
        if (request.title.empty() && request.artist.empty()) {
            set_file(*all, *b, i, "failed",
                     failure_record(FailureKind::file_error, "No identification to save"));
            co_return;
        }
        auto saved = co_await save_file(*all, std::move(request));
        const bool ok = succeeded(saved);
        set_file(*all, *b, i, ok ? "saved" : "failed", std::move(saved));
    } else if (b->kind == "identify_and_save") {
        auto found = co_await identify_file(*all, *b, path, duration);
        const bool confident =
            found.result.ok() && found.result.value->fit.confidence == "confident";
        if (!confident) {
            set_file(*all, *b, i, identified_state(found.result),
                     json::object{{"identify", std::move(found.record)}, {"save", nullptr}});
            co_return;
        }
        auto request =
            save_request(*b, b->files[i], match_values(*found.result.value, tags.value->track));
        auto saved = co_await save_file(*all, std::move(request));
        const bool ok = succeeded(saved);
        set_file(*all, *b, i, ok ? "saved" : "failed",
                 json::object{{"identify", std::move(found.record)}, {"save", std::move(saved)}});
    } else {  // check
        json::object first = remembered_values(*all, path);
        for (const char* name : {"track_key", "isrc"})
            if (const auto* v = b->files[i].values.if_contains(name); v != nullptr)
                first[name] = *v;
        if (text_member(first, "track_key").empty() && text_member(first, "isrc").empty()) {
            set_file(*all, *b, i, "failed",
                     failure_record(FailureKind::not_recognized, "No match to check"));
            co_return;
        }
        const auto at = second_position(duration, b->options.duration_sec, b->options.start_sec)
                            .value_or(b->options.start_sec);
        // Not recorded: a second position that names another track must not replace the
        // match the user is reviewing.
        auto again = co_await identify_at(*all, *b, path, at, false);
        bool upgraded = false;
        if (again.result.ok()) {
            const auto& further = again.result.value->further;
            upgraded = same_track(text_member(first, "track_key"), text_member(first, "isrc"),
                                  further.track_key, further.isrc);
        }
        json::object outcome = std::move(again.record);
        if (upgraded)
            outcome["confidence"] = "confident";
        outcome["upgraded"] = upgraded;
        set_file(*all, *b, i, "identified", std::move(outcome));
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<std::size_t> take_next(Batch& b) {
    while (b.next < b.files.size() && b.files[b.next].state != "queued")
        ++b.next;
    if (b.next == b.files.size())
        return std::nullopt;
    return b.next++;
}

bool all_final(const Batch& b) {
    return std::ranges::all_of(b.files, [](const File& f) { return is_final(f.state); });
}

awaitable<void> lane(std::shared_ptr<Batches> all, std::shared_ptr<Batch> b) {
    while (b->state == "running") {
        const auto i = take_next(*b);
        if (!i)
            break;
        set_file(*all, *b, *i, "working", nullptr);
        std::string failure;
        try {
            co_await work_on(all, b, *i);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            std::cerr << "ERROR: batch " << b->id << ": " << b->files[*i].path << ": " << failure
                      << std::endl;
            set_file(*all, *b, *i, "failed", failure_record(FailureKind::file_error, failure));
        }
    }
    --b->lanes;
    if (b->lanes == 0 && b->state == "running" && all_final(*b))
        set_batch(*all, *b, "done");
}

void run_lanes(Batches& all, const std::shared_ptr<Batch>& b) {
    auto owner = all.self.lock();
    // Counted before any starts: a lane may run (and end) inside co_spawn.
    const int missing = LANES - b->lanes;
    b->lanes += std::max(missing, 0);
    for (int i = 0; i < missing; ++i) {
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

// A batch kept by an earlier run, as it was left: not running, files under way queued again.
std::shared_ptr<Batch> from_stored(const library::StoredBatch& stored) {
    auto b = std::make_shared<Batch>();
    b->id = stored.id;
    b->kind = stored.kind;
    b->state = stored.state == "done" || stored.state == "cancelled" ? stored.state : "paused";
    b->created_ms = stored.created_ms;
    b->requests = stored.requests;
    const auto options = json::parse(stored.options);
    b->options_json = options.is_object() ? options.get_object() : json::object{};
    try {
        b->options = read_options(b->options_json);
    } catch (const Fault&) {
    }
    for (const auto& f : stored.files) {
        File file;
        try {
            file = read_entry(json::parse(f.entry));
        } catch (const Fault&) {
        }
        file.state = f.state == "working" ? "queued" : f.state;
        if (!f.outcome.empty()) {
            boost::system::error_code ec;
            file.outcome = json::parse(f.outcome, ec);
        }
        if (file.state == "skipped" && file.outcome.is_object()) {
            file.skipped = text_member(file.outcome.get_object(), "skipped");
            file.outcome = nullptr;
        }
        b->files.push_back(std::move(file));
    }
    return b;
}

std::shared_ptr<Batch> find(Batches& all, const std::string& id) {
    if (auto found = all.batches.find(id); found != all.batches.end())
        return found->second;
    auto stored = library::stored_batch(*all.memory, id);
    if (!stored)
        return nullptr;
    auto b = from_stored(*stored);
    all.batches[id] = b;
    return b;
}

std::string new_id() {
    return std::to_string(now_ms()) + "-" + in_flight::random_letters(8);
}

}  // namespace

std::shared_ptr<Batches> make_batches(std::shared_ptr<audio_utils::Recognizer> recognizer,
                                      std::shared_ptr<library::Library> memory,
                                      std::shared_ptr<Worker> worker, Work work,
                                      const asio::any_io_executor& loop) {
    auto all = std::make_shared<Batches>();
    all->recognizer = std::move(recognizer);
    all->memory = std::move(memory);
    all->worker = std::move(worker);
    all->work = std::move(work);
    all->loop = loop;
    all->self = all;
    for (const auto& stored : library::unfinished_batches(*all->memory)) {
        auto b = from_stored(stored);
        if (b->state != stored.state)
            keep_batch(*all, *b);
        for (std::size_t i = 0; i < b->files.size(); ++i)
            if (stored.files[i].state == "working")
                library::store_batch_file(*all->memory, b->id, i, "queued", "");
        all->batches[b->id] = b;
    }
    return all;
}

Outcome<std::string> start_batch(Batches& all, std::string_view body) {
    using Started = Outcome<std::string>;
    boost::system::error_code ec;
    const json::value parsed = json::parse(body, ec);
    if (ec || !parsed.is_object())
        return Started::failure(FailureKind::file_error, "Body should be a JSON object");
    const auto& o = parsed.get_object();
    auto b = std::make_shared<Batch>();
    try {
        read_text(o, "kind", b->kind);
        if (!is_kind(b->kind))
            throw Fault{
                "\"kind\" should be \"identify\", \"save\", \"identify_and_save\" or "
                "\"check\""};
        const auto* files = member(o, "files");
        if (files == nullptr || !files->is_array())
            throw Fault{"\"files\" should be a list"};
        for (const auto& entry : files->get_array())
            b->files.push_back(read_entry(entry));
        if (const auto* options = member(o, "options"); options != nullptr && !options->is_null()) {
            if (!options->is_object())
                throw Fault{"\"options\" should be an object"};
            b->options_json = options->get_object();
        }
        b->options = read_options(b->options_json);
    } catch (const Fault& fault) {
        return Started::failure(FailureKind::file_error, fault.text);
    }
    b->id = new_id();
    b->created_ms = now_ms();
    library::StoredBatch stored{
        b->id, b->kind, b->state, b->created_ms, 0, json::serialize(b->options_json), {}};
    for (const auto& f : b->files)
        stored.files.push_back(library::StoredBatchFile{entry_text(f), f.state, ""});
    library::store_new_batch(*all.memory, stored);
    all.batches[b->id] = b;
    ++all.changes;
    if (b->files.empty())
        set_batch(all, *b, "done");
    else
        run_lanes(all, b);
    return Started::success(b->id);
}

json::object batch_list(Batches& all) {
    std::vector<json::object> unfinished;
    std::vector<json::object> finished;
    std::map<std::string, bool> listed;
    auto add = [&](const std::string& id, const std::string& kind, const std::string& state,
                   std::int64_t total, std::int64_t done, std::int64_t created) {
        if (listed[id])
            return;
        listed[id] = true;
        json::object o{{"id", id},       {"kind", kind}, {"state", state},
                       {"total", total}, {"done", done}, {"created", library::utc_text(created)}};
        (state == "done" || state == "cancelled" ? finished : unfinished).push_back(std::move(o));
    };
    std::vector<std::shared_ptr<Batch>> in_memory;
    for (const auto& [id, b] : all.batches)
        in_memory.push_back(b);
    std::sort(in_memory.begin(), in_memory.end(), [](const auto& x, const auto& y) {
        return x->created_ms != y->created_ms ? x->created_ms > y->created_ms : x->id > y->id;
    });
    const auto pause = audio_utils::pause_state(*all.recognizer);
    for (const auto& b : in_memory) {
        std::int64_t done = 0;
        for (const auto& f : b->files)
            done += is_final(f.state) ? 1 : 0;
        add(b->id, b->kind, shown_state(b->state, b->asking > 0, pause.paused),
            static_cast<std::int64_t>(b->files.size()), done, b->created_ms);
    }
    for (const auto& s : library::batch_summaries(*all.memory, LISTED))
        add(s.id, s.kind, s.state, s.total, s.done, s.created_ms);
    json::array list;
    for (auto& o : unfinished)
        list.push_back(std::move(o));
    for (std::size_t i = 0; i < finished.size() && i < LISTED; ++i)
        list.push_back(std::move(finished[i]));
    return json::object{{"batches", std::move(list)}};
}

std::optional<json::object> batch_state(Batches& all, const std::string& id) {
    auto b = find(all, id);
    if (!b)
        return std::nullopt;
    return whole_state(all, *b);
}

std::optional<json::object> steer_batch(Batches& all, const std::string& id, Steer step) {
    auto b = find(all, id);
    if (!b)
        return std::nullopt;
    const bool finished = b->state == "done" || b->state == "cancelled";
    if (!finished) {
        if (step == Steer::pause && b->state == "running") {
            set_batch(all, *b, "paused");
        } else if (step == Steer::resume && b->state == "paused") {
            set_batch(all, *b, "running");
            b->next = 0;
            if (all_final(*b) && b->lanes == 0)
                set_batch(all, *b, "done");
            else
                run_lanes(all, b);
        } else if (step == Steer::cancel) {
            for (std::size_t i = 0; i < b->files.size(); ++i)
                if (b->files[i].state == "queued")
                    set_file(all, *b, i, "cancelled", nullptr);
            set_batch(all, *b, "cancelled");
        }
    }
    return own_state(all, *b);
}

std::optional<std::string> next_events(Batches& all, EventCursor& cursor) {
    auto b = find(all, cursor.id);
    if (!b)
        return std::nullopt;
    auto event = [](std::string_view name, const json::value& data) {
        return "event: " + std::string(name) + "\ndata: " + json::serialize(data) + "\n\n";
    };
    std::string out;
    if (!cursor.started) {
        cursor.started = true;
        cursor.seen = all.changes;
        cursor.batch_seen = batch_key(all, *b);
        return event("state", whole_state(all, *b));
    }
    for (std::size_t i = 0; i < b->files.size(); ++i) {
        const File& f = b->files[i];
        if (f.changed <= cursor.seen)
            continue;
        json::object data{{"index", i}};
        for (auto& [key, value] : file_record(f))
            data[key] = value;
        out += event("file", data);
    }
    cursor.seen = all.changes;
    auto key = batch_key(all, *b);
    if (key != cursor.batch_seen) {
        cursor.batch_seen = std::move(key);
        out += event("batch", batch_part(all, *b));
    }
    return out;
}

}  // namespace tunvera::batch
