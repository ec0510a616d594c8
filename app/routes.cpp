#include "app/routes.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>

#include "app/folder_chooser.hpp"
#include "app/folder_scan.hpp"
#include "app/library_routes.hpp"
#include "app/records.hpp"
#include "audio_utils/identify.hpp"
#include "config_store/config_store.hpp"
#include "tag_utils/save.hpp"

namespace tunvera::app {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

Reply ok(const json::value& body) {
    return json_reply(200, json::serialize(body));
}

Reply faults_reply(Faults faults) {
    return json_reply(422, json::serialize(json::object{{"detail", std::move(faults)}}));
}

bool is_existing_regular_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);  // follows links
}

awaitable<Reply> get_config(std::string) {
    co_return ok(config::read_settings());
}

awaitable<Reply> save_settings(std::string body) {
    auto record = read_settings_request(body);
    if (auto* faults = std::get_if<Faults>(&record))
        co_return faults_reply(std::move(*faults));
    const auto& r = std::get<SettingsRequest>(record);
    config::update_settings(r.workflow_mode, r.rename_format, r.save_dest_type, r.snippet_start,
                            r.snippet_duration);
    co_return ok(json::object{{"success", true}});
}

awaitable<Reply> select_folder_route(std::string) {
    auto folder = select_folder();
    co_return ok(
        json::object{{"folder_path", folder ? json::value(*folder) : json::value(nullptr)}});
}

awaitable<Reply> scan(std::string body) {
    auto record = read_scan_request(body);
    if (auto* faults = std::get_if<Faults>(&record))
        co_return faults_reply(std::move(*faults));
    const auto& r = std::get<ScanRequest>(record);
    auto files = scan_folder(r.folder_path, r.include_subfolders);
    if (!files.ok())
        co_return refusal(400, files.error);
    json::array list;
    for (auto& f : *files.value)
        list.emplace_back(std::move(f));
    co_return ok(json::object{{"files", std::move(list)}});
}

awaitable<Reply> save(std::shared_ptr<library::Library> memory, std::string body) {
    auto record = read_save_request(body);
    if (auto* faults = std::get_if<Faults>(&record))
        co_return faults_reply(std::move(*faults));
    auto& r = std::get<SaveRequest>(record);
    if (!is_existing_regular_file(r.file_path))
        co_return refusal(400, "Original file not found");
    library::SaveFacts facts{
        library::file_key(r.file_path), r.file_path, r.title, r.artist, r.album, {}};
    facts.outcome = co_await tags::save_tags_and_rename(
        std::move(r.file_path), std::move(r.title), std::move(r.artist), std::move(r.album),
        std::move(r.coverart_url), std::move(r.format_str), std::move(r.output_dir),
        r.delete_original);
    auto reply = ok(facts.outcome);
    remember_save(memory, co_await boost::asio::this_coro::executor, std::move(facts));
    co_return reply;
}

}  // namespace

std::vector<Route> make_routes(std::shared_ptr<audio::Recognizer> recognizer,
                               std::shared_ptr<library::Library> memory) {
    auto identify = [recognizer, memory](std::string body) -> awaitable<Reply> {
        auto record = read_identify_request(body);
        if (auto* faults = std::get_if<Faults>(&record))
            co_return faults_reply(std::move(*faults));
        auto& r = std::get<IdentifyRequest>(record);
        if (!is_existing_regular_file(r.file_path))
            co_return refusal(400, "File not found");
        auto result =
            co_await audio::identify_audio(*recognizer, r.file_path, r.start_sec, r.duration_sec);
        remember_identification(memory, co_await boost::asio::this_coro::executor, r.file_path,
                                result);
        co_return ok(result);
    };
    auto save_route = [memory](std::string body) { return save(memory, std::move(body)); };
    std::vector<Route> routes = {
        {"GET", "/api/config", get_config},
        {"POST", "/api/save-settings", save_settings},
        {"GET", "/api/select-folder", select_folder_route},
        {"POST", "/api/scan", scan},
        {"POST", "/api/identify", identify},
        {"POST", "/api/save", save_route},
    };
    for (auto& route : library_routes(memory))
        routes.push_back(std::move(route));
    return routes;
}

}  // namespace tunvera::app
