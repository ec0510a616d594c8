#include "app/routes.hpp"

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "app/folder_chooser.hpp"
#include "app/folder_scan.hpp"
#include "app/library_routes.hpp"
#include "app/records.hpp"
#include "app/route_support.hpp"
#include "app/utf8_names.hpp"
#include "audio_utils/identify.hpp"
#include "config_store/config_store.hpp"
#include "config_store/preferences.hpp"
#include "core/outcome_record.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "library/tag_reader.hpp"
#include "library/undo.hpp"
#include "tag_utils/save.hpp"

namespace tunvera::app {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

bool is_existing_regular_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);  // follows links
}

// The five settings in their fixed order, each value as the file has it.
json::object settings_record(const config_store::Settings& s) {
    return json::object{{"workflow_mode", s.workflow_mode},
                        {"rename_format", s.rename_format},
                        {"save_dest_type", s.save_dest_type},
                        {"snippet_start", s.snippet_start},
                        {"snippet_duration", s.snippet_duration}};
}

json::object preferences_record(const config_store::Preferences& p) {
    return json::object{{"write_year", p.write_year},     {"write_genre", p.write_genre},
                        {"write_label", p.write_label},   {"write_isrc", p.write_isrc},
                        {"write_lyrics", p.write_lyrics}, {"cover_size", p.cover_size},
                        {"originals", p.originals}};
}

// A settings file that cannot be written is the server's failure: 500.
awaitable<Reply> get_config(std::string) {
    auto settings = config_store::read_settings();
    if (!settings.ok())
        co_return server_failure("GET /api/config", settings);
    co_return ok(settings_record(*settings.value));
}

awaitable<Reply> save_settings(SettingsRequest r) {
    auto saved = config_store::update_settings(r);
    if (!saved.ok())
        co_return server_failure("POST /api/save-settings", saved);
    co_return ok(json::object{{"success", true}});
}

awaitable<Reply> get_preferences(std::string) {
    auto preferences = config_store::read_preferences();
    if (!preferences.ok())
        co_return server_failure("GET /api/preferences", preferences);
    co_return ok(preferences_record(*preferences.value));
}

awaitable<Reply> save_preferences(PreferencesRequest r) {
    auto saved = config_store::update_preferences(r);
    if (!saved.ok())
        co_return server_failure("POST /api/save-preferences", saved);
    co_return ok(json::object{{"success", true}});
}

// What the preferences, read afresh for each save like the settings, let it write.
tag_utils::TagChoice tag_choice(const config_store::Preferences& p) {
    return tag_utils::TagChoice{p.write_year, p.write_genre,  p.write_label,
                                p.write_isrc, p.write_lyrics, p.cover_size == "large"};
}

awaitable<Reply> select_folder_route(std::string) {
    auto folder = select_folder();
    co_return ok(
        json::object{{"folder_path", folder ? json::value(*folder) : json::value(nullptr)}});
}

awaitable<Reply> scan(ListedFiles& listed, ScanRequest r) {
    std::vector<LeftOut> left_out;
    auto files = scan_folder(r.folder_path, r.include_subfolders, &left_out);
    if (!files.ok())
        co_return refusal(400, files.error);
    // The page's list is now this one.
    listed.paths = std::unordered_set<std::string>(files.value->begin(), files.value->end());
    json::array list;
    for (auto& f : *files.value)
        list.emplace_back(std::move(f));
    json::object reply{{"files", std::move(list)}};
    // Only a scan that left files out says so: every other reply stays as it was.
    if (!left_out.empty()) {
        json::array shown;
        json::array renames;  // the files among them, with the UTF-8 name they can get
        const std::string root = paths::absolute_form(text::trim(r.folder_path));
        for (const auto& entry : left_out) {
            shown.emplace_back(entry.shown);
            if (!entry.folder)
                renames.emplace_back(json::object{{"shown", entry.shown},
                                                  {"name_hex", to_hex(entry.relative)},
                                                  {"new_path", utf8_path(root, entry.relative)}});
        }
        reply["not_utf8"] = std::move(shown);
        if (!renames.empty())
            reply["not_utf8_files"] = std::move(renames);
    }
    co_return ok(std::move(reply));
}

awaitable<Reply> rename_to_utf8_route(ListedFiles& listed, RenameRequest r) {
    auto relative = from_hex(r.name_hex);
    if (!relative)
        co_return refusal(400, "name_hex is not hex");
    auto done = rename_to_utf8(r.folder_path, *relative);
    if (done.refused)
        co_return refusal(400, *done.refused);
    if (!done.renamed.ok())
        co_return ok(failure_record(done.renamed));
    listed.paths.insert(*done.renamed.value);  // it joins the latest scan's list
    co_return ok(json::object{{"success", true}, {"new_path", *done.renamed.value}});
}

}  // namespace

// GCC 12 reports a false mismatched-new-delete inside Asio's coroutine frame here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<Outcome<json::object>> save_file(std::shared_ptr<library::Library> memory,
                                           std::shared_ptr<Worker> worker, SaveRequest r) {
    using Saving = Outcome<json::object>;
    if (!is_existing_regular_file(r.file_path))
        co_return Saving::success(
            failure_record(FailureKind::file_error, "Original file not found"));
    auto preferences = config_store::read_preferences();
    if (!preferences.ok())
        co_return Saving::failure_of(preferences);
    r.choice = tag_choice(*preferences.value);
    r.trash_originals = preferences.value->originals != "delete";
    library::SaveFacts facts{
        library::file_key(r.file_path), r.file_path, r.title, r.artist, r.album, {}};
    library::UndoFacts undo;
    undo.batch = r.batch;
    // The old tag is read before the save: tagged in place, nothing else has it afterwards.
    auto read_old = [path = r.file_path] { return library::read_old_tag(path); };
    std::optional<library::OldTag> old_tag;
    if (worker)  // (GCC 12 miscompiles a co_await inside ?:)
        old_tag = co_await worker->run(read_old);
    else
        old_tag = read_old();
    facts.saved = co_await tag_utils::save_tags_and_rename(std::move(r), worker.get());
    if (facts.saved.ok()) {
        auto keep = [&facts, &undo, &old_tag, &memory] {
            const std::string& new_path = facts.saved.value->new_path;
            undo.made = library::fingerprint(new_path);
            if (paths::absolute_form(new_path) != paths::absolute_form(facts.source_path))
                return 0;
            if (!old_tag) {
                undo.no_undo = "Its old tag could not be read";
                return 0;
            }
            auto kept = library::keep_old_tag(*memory, *old_tag);
            if (kept.ok()) {
                undo.old_tag_file = *kept.value;
                undo.old_head_size = static_cast<std::int64_t>(old_tag->head.size());
            } else {
                undo.no_undo = "Its old tag could not be kept: " + kept.error;
            }
            return 0;
        };
        if (worker)
            co_await worker->run(keep);
        else
            keep();
    }
    // Committed before the reply: a user who saw it must find it after a crash.
    library::record_save(*memory, facts, undo);
    co_return Saving::success(save_record(facts.saved));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

awaitable<Outcome<Match>> identify_file(std::shared_ptr<audio_utils::Recognizer> recognizer,
                                        std::shared_ptr<library::Library> memory,
                                        std::shared_ptr<Worker> worker, std::string path,
                                        std::int64_t start_sec, std::int64_t duration_sec,
                                        audio_utils::Patience patience, std::int64_t* sent,
                                        bool record) {
    auto identified = co_await audio_utils::identify_audio(*recognizer, path, start_sec,
                                                           duration_sec, patience, sent);
    if (identified.ok()) {
        // The file's own tag is one of the signs of a right match.
        auto read_own = [&path] { return library::read_file_tags(path); };
        const auto own = co_await worker->run(read_own);
        identified.value->fit.confidence = audio_utils::match_confidence(
            *identified.value, own.ok() ? own.value->title : "", own.ok() ? own.value->artist : "");
    }
    if (record)
        library::record_identification(*memory, path, identified);  // before the reply
    co_return identified;
}

namespace {

// One banner for the whole client: while the service is paused every request waits for it.
json::object recognition_status(const audio_utils::PauseState& state) {
    json::object reply{{"paused", state.paused}};
    if (state.paused) {
        reply["reason"] = state.reason;
        reply["retry_in_ms"] = audio_utils::pause_left_ms(state);
        reply["message"] = audio_utils::pause_message(state);
    }
    reply["gap_ms"] = state.gap.count();
    reply["requests"] = state.requests;
    return reply;
}

}  // namespace

std::vector<Route> make_routes(const std::shared_ptr<audio_utils::Recognizer>& recognizer,
                               const std::shared_ptr<library::Library>& memory,
                               const std::shared_ptr<Worker>& worker) {
    auto identify = [recognizer, memory, worker](IdentifyRequest r) -> awaitable<Reply> {
        if (!is_existing_regular_file(r.file_path))
            co_return refusal(400, "File not found");
        const auto identified =
            co_await identify_file(recognizer, memory, worker, r.file_path, r.start_sec,
                                   r.duration_sec, audio_utils::Patience::bounded, nullptr, true);
        co_return ok(identification_record(identified));
    };
    auto status = [recognizer](std::string) -> awaitable<Reply> {
        co_return ok(recognition_status(audio_utils::pause_state(*recognizer)));
    };
    auto save_route = [memory, worker](SaveRequest r) -> awaitable<Reply> {
        if (!is_existing_regular_file(r.file_path))
            co_return refusal(400, "Original file not found");
        const auto saved = co_await save_file(memory, worker, std::move(r));
        if (!saved.ok())
            co_return server_failure("POST /api/save", saved);
        co_return ok(*saved.value);
    };
    auto listed = std::make_shared<ListedFiles>();
    auto scan_route = [listed](ScanRequest r) { return scan(*listed, std::move(r)); };
    auto rename_route = [listed](RenameRequest r) {
        return rename_to_utf8_route(*listed, std::move(r));
    };
    std::vector<Route> routes = {
        {"GET", "/api/config", get_config},
        {"POST", "/api/save-settings", with_record(read_settings_request, save_settings)},
        {"GET", "/api/preferences", get_preferences},
        {"POST", "/api/save-preferences", with_record(read_preferences_request, save_preferences)},
        {"GET", "/api/select-folder", select_folder_route},
        {"POST", "/api/scan", with_record(read_scan_request, scan_route)},
        {"POST", "/api/identify", with_record(read_identify_request, identify)},
        {"POST", "/api/save", with_record(read_save_request, save_route)},
        {"POST", "/api/rename-to-utf8", with_record(read_rename_request, rename_route)},
        {"GET", "/api/recognition-status", status},
    };
    for (auto& route : library_routes(memory, worker, listed))
        routes.push_back(std::move(route));
    return routes;
}

}  // namespace tunvera::app
