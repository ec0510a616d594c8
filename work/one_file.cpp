#include "work/one_file.hpp"

#include <filesystem>

#include "audio_utils/identify.hpp"
#include "config_store/preferences.hpp"
#include "core/paths.hpp"
#include "library/undo.hpp"
#include "tag_utils/tag_reader.hpp"
#include "work/clips.hpp"

namespace tunvera::work {

using boost::asio::awaitable;

namespace {

// `job` on the worker, or here when there is none. (GCC 12 miscompiles a co_await inside ?:,
// and destroys a temporary of a co_await's full expression twice: pass a named job.)
template <class Job>
awaitable<std::invoke_result_t<Job&>> on_worker(const Context& context, Job& job) {
    if (context.worker)
        co_return co_await context.worker->run(job);
    co_return job();
}

// What the preferences, read afresh for each save like the settings, let it write.
tag_utils::TagChoice tag_choice(const config_store::Preferences& p) {
    return tag_utils::TagChoice{p.write_year, p.write_genre,  p.write_label,
                                p.write_isrc, p.write_lyrics, p.cover_size == "large"};
}

bool is_existing_regular_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);  // follows links
}

std::string passed_text(const Passed& value) {
    const std::string* text = text_of(value);
    return text != nullptr ? *text : std::string();
}

}  // namespace

// GCC 12 reports a false mismatched-new-delete inside Asio's coroutine frames here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

awaitable<Outcome<Match>> identify_file(Context context, std::string path, IdentifyAsk ask) {
    // Measured once: every clip position is drawn from it.
    const double playing_time = co_await audio_utils::get_audio_duration_async(path);
    std::optional<audio_utils::ClipPlan> plan;
    if (ask.clips == Clips::second)
        plan = second_clip(playing_time, ask.start_sec, ask.duration_sec);
    if (!plan)
        plan = first_clip(playing_time, ask.start_sec, ask.duration_sec);
    auto identified = co_await audio_utils::identify_audio(*context.recognizer, path, *plan,
                                                           ask.patience, ask.sent);
    if (ask.clips == Clips::first_then_second && !identified.ok() &&
        identified.kind == FailureKind::not_recognized) {
        if (auto second = second_clip(playing_time, ask.start_sec, ask.duration_sec)) {
            if (ask.record)
                library::record_identification(*context.memory, path, identified);
            identified = co_await audio_utils::identify_audio(*context.recognizer, path, *second,
                                                              ask.patience, ask.sent);
        }
    }
    if (identified.ok()) {
        // The file's own tag is one of the signs of a right match.
        auto read_own = [&path] { return tag_utils::read_file_tags(path); };
        const auto own = co_await on_worker(context, read_own);
        identified.value->fit.confidence = audio_utils::match_confidence(
            *identified.value, own.ok() ? own.value->title : "", own.ok() ? own.value->artist : "");
    }
    if (ask.record)
        library::record_identification(*context.memory, path, identified);  // before the reply
    co_return identified;
}

awaitable<SaveResult> save_file(Context context, tag_utils::SaveRequest r) {
    // 1. The source must be there: a save of nothing is the save's own failure.
    if (!is_existing_regular_file(r.file_path))
        co_return SaveResult{
            Outcome<Saved>::failure(FailureKind::file_error, "Original file not found")};
    // 2. The preferences, read afresh: what may be written and what becomes of originals.
    auto preferences = config_store::read_preferences();
    if (!preferences.ok())
        co_return SaveResult{Outcome<Saved>::failure_of(preferences), false};
    r.choice = tag_choice(*preferences.value);
    r.removal = preferences.value->originals == "delete" ? tag_utils::Removal::deleted
                                                         : tag_utils::Removal::to_trash;
    library::SaveFacts facts{
        library::file_key(r.file_path), r.file_path, r.title, r.artist, r.album, {}};
    library::UndoFacts undo;
    undo.batch = r.batch;
    // 3. The old tag, read before the save: tagged in place, nothing else has it afterwards.
    auto read_old = [path = r.file_path] { return library::read_old_tag(path); };
    std::optional<library::OldTag> old_tag = co_await on_worker(context, read_old);
    // 4. The save itself.
    facts.saved = co_await tag_utils::save_tags_and_rename(std::move(r), context.worker.get());
    // 5. What an undo needs: the new file as it was left and, in place, the old tag kept.
    if (facts.saved.ok()) {
        auto keep = [&facts, &undo, &old_tag, &context] {
            const std::string& new_path = facts.saved.value->new_path;
            undo.made = library::fingerprint(new_path);
            if (paths::absolute_form(new_path) != paths::absolute_form(facts.source_path))
                return 0;
            if (!old_tag) {
                undo.no_undo = "Its old tag could not be read";
                return 0;
            }
            auto kept = library::keep_old_tag(*context.memory, *old_tag);
            if (kept.ok()) {
                undo.old_tag_file = *kept.value;
                undo.old_head_size = static_cast<std::int64_t>(old_tag->head.size());
            } else {
                undo.no_undo = "Its old tag could not be kept: " + kept.error;
            }
            return 0;
        };
        co_await on_worker(context, keep);
        facts.saved.value->undoable = undo.no_undo.empty();  // the reply says so when it is not
    }
    // 6. Kept in the history before the reply: a user who saw it must find it after a crash.
    library::record_save(*context.memory, facts, undo);
    co_return SaveResult{std::move(facts.saved)};
}

awaitable<Checked> check_file(Context context, std::string path, IdentifyAsk ask, std::string key,
                              std::string isrc) {
    ask.clips = Clips::second;
    ask.record = false;
    // Not in a braced initialiser: GCC 12 destroys a co_await's result twice there.
    auto again = co_await identify_file(context, std::move(path), ask);
    Checked checked{std::move(again)};
    if (checked.again.ok()) {
        auto& match = *checked.again.value;
        checked.upgraded = same_track(key, isrc, match.further.track_key, match.further.isrc);
        if (checked.upgraded)
            match.fit.confidence = "confident";
    }
    co_return checked;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

library::EntryValues match_values(const Match& m, const std::string& own_track) {
    library::EntryValues v;
    v.title = passed_text(m.title);
    v.artist = passed_text(m.artist);
    v.album = passed_text(m.album);
    v.cover_url = passed_text(m.coverart);
    v.track = own_track;
    v.year = m.further.year;
    v.genre = m.further.genre;
    v.label = m.further.label;
    v.isrc = m.further.isrc;
    v.lyrics = m.further.lyrics;
    v.coverart_hq = m.further.coverart_hq;
    v.track_key = m.further.track_key;
    return v;
}

std::optional<library::EntryValues> remembered_values(library::Library& memory,
                                                      const std::string& path) {
    const auto records = library::lookup_records(memory, {path});
    if (records.empty() || !records.front().identification)
        return std::nullopt;
    const auto& record = records.front();
    const auto& id = *record.identification;
    if (id.outcome.value_or("") != "identified")
        return std::nullopt;
    auto text = [](const std::optional<std::string>& t) { return t.value_or(""); };
    library::EntryValues v;
    v.title = text(id.title);
    v.artist = text(id.artist);
    v.album = text(id.album);
    v.cover_url = text(id.coverart);
    for (std::size_t i = 0; i < std::size(MATCH_EXTRA_FIELDS); ++i) {
        const std::string value = i < id.further.size() ? text(id.further[i]) : "";
        for (const auto& field : library::ENTRY_FIELDS)
            if (std::string_view(field.name) == MATCH_EXTRA_FIELDS[i].name)
                v.*field.member = value;
    }
    if (record.edit) {
        v.title = text(record.edit->title);
        v.artist = text(record.edit->artist);
        v.album = text(record.edit->album);
    }
    return v;
}

tag_utils::SaveRequest with_values(tag_utils::SaveRequest r, const library::EntryValues& entry,
                                   const library::EntryValues& found) {
    auto pick = [&](std::optional<std::string> library::EntryValues::*member) {
        return (entry.*member).value_or((found.*member).value_or(""));
    };
    r.title = pick(&library::EntryValues::title);
    r.artist = pick(&library::EntryValues::artist);
    r.album = pick(&library::EntryValues::album);
    r.coverart_url = pick(&library::EntryValues::cover_url);
    r.year = pick(&library::EntryValues::year);
    r.genre = pick(&library::EntryValues::genre);
    r.label = pick(&library::EntryValues::label);
    r.track = pick(&library::EntryValues::track);
    r.isrc = pick(&library::EntryValues::isrc);
    r.lyrics = pick(&library::EntryValues::lyrics);
    r.coverart_hq = pick(&library::EntryValues::coverart_hq);
    return r;
}

bool same_track(const std::string& key_a, const std::string& isrc_a, const std::string& key_b,
                const std::string& isrc_b) {
    return (!key_a.empty() && key_a == key_b) || (!isrc_a.empty() && isrc_a == isrc_b);
}

}  // namespace tunvera::work
