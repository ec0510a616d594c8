/*
 * Adapts the modules' results to HTTP replies and lists the routes that serve them. A POST body is
 * first read into its record by with_record, then the handler checks it, calls the module and
 * passes the outcome to a record builder. A request that cannot be acted on gets 400, work that
 * was tried and failed gets 200 with "success": false, and settings or preferences that cannot be
 * read or written get 500. The scan, rename and library routes share one ListedFiles, which holds
 * the paths of the latest successful scan.
 */
#include "app/routes.hpp"

#include <filesystem>

#include "app/folder_chooser.hpp"
#include "app/folder_scan.hpp"
#include "app/library_routes.hpp"
#include "app/records.hpp"
#include "app/replies.hpp"
#include "app/route_support.hpp"
#include "app/utf8_names.hpp"
#include "config_store/config_store.hpp"
#include "config_store/preferences.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tunvera::app {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// Uses the overload that does not throw, so a path that cannot be examined counts as missing and
// leads to a 400. The empty path is turned away before the file system is asked.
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

awaitable<Reply> select_folder_route(std::string) {
    // When no folder comes back the reply is still a 200, with "folder_path" null.
    auto folder = select_folder();
    co_return ok(
        json::object{{"folder_path", folder ? json::value(*folder) : json::value(nullptr)}});
}

// A refused scan returns before the shared list is touched, so the paths of the previous scan stay
// valid. The reference must outlive the coroutine; the route's closure sees to that by holding the
// shared pointer.
awaitable<Reply> scan(ListedFiles& listed, ScanRequest r) {
    std::vector<LeftOut> left_out;
    auto files = scan_folder(r.folder_path, r.include_subfolders, &left_out);
    if (!files.ok())
        co_return refusal(400, files.error);
    // The page's list is now this one.
    listed.paths = std::unordered_set<std::string>(files.value->begin(), files.value->end());
    json::array list;
    // This loop moves the strings out of the result, so the shared list has to be filled from it
    // beforehand; the other way round it would receive emptied paths.
    for (auto& f : *files.value)
        list.emplace_back(std::move(f));
    json::object reply{{"files", std::move(list)}};
    // Only a scan that left files out says so: every other reply stays as it was.
    if (!left_out.empty()) {
        json::array shown;
        json::array renames;  // the files among them, with the UTF-8 name they can get
        // Trimmed and made absolute, because the new paths shown to the client are built from this
        // root.
        const std::string root = paths::absolute_form(text::trim(r.folder_path));
        // Folders are listed but get no rename entry: one folder and one file left out give two
        // entries in "not_utf8" and one in "not_utf8_files".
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

// Takes back the "name_hex" that the scan handed out. Bad hex and a refused rename are 400, while
// a rename that was tried and failed is a 200 with a failure record.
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

namespace {

// One banner for the whole client: while the service is paused every request waits for it.
json::object recognition_status(const audio_utils::PauseState& state) {
    // The reason, the time left and the message exist only while paused, so a client has to test
    // "paused" before reading them. The gap and the request count are there either way.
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

std::vector<Route> make_routes(const work::Context& context) {
    // The context is captured by copy, because the handlers run long after make_routes has
    // returned. As the lambda is a coroutine, its captures live in the closure and not in the
    // coroutine's frame, so the route holding it must outlive the requests running on it.
    auto identify = [context](IdentifyRequest r) -> awaitable<Reply> {
        if (!is_existing_regular_file(r.file_path))
            co_return refusal(400, "File not found");
        work::IdentifyAsk ask;
        ask.start_sec = r.start_sec;
        ask.duration_sec = r.duration_sec;
        const auto identified = co_await work::identify_file(context, r.file_path, ask);
        co_return ok(identification_record(identified));
    };
    auto status = [recognizer = context.recognizer](std::string) -> awaitable<Reply> {
        co_return ok(recognition_status(audio_utils::pause_state(*recognizer)));
    };
    auto save_route = [context](SaveRequest r) -> awaitable<Reply> {
        if (!is_existing_regular_file(r.file_path))
            co_return refusal(400, "Original file not found");
        const auto done = co_await work::save_file(context, std::move(r));
        // Separates a save that never began, which is answered as a server error, from one that
        // began and failed, which save_record reports in a 200.
        if (!done.begun)
            co_return server_failure("POST /api/save", done.saved);
        co_return ok(save_record(done.saved));
    };
    // Shared ownership keeps the list alive for as long as any handler that captured it, since
    // this function's own pointer is gone once it returns.
    auto listed = std::make_shared<ListedFiles>();
    auto scan_route = [listed](ScanRequest r) { return scan(*listed, std::move(r)); };
    auto rename_route = [listed](RenameRequest r) {
        return rename_to_utf8_route(*listed, std::move(r));
    };
    // The GET handlers take the raw body and ignore it, so they need no reader; the POST handlers
    // are wrapped so that they see only a complete record.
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
    for (auto& route : library_routes(context.memory, context.worker, listed))
        routes.push_back(std::move(route));
    return routes;
}

}  // namespace tunvera::app
