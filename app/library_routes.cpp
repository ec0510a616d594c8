#include "app/library_routes.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>

#include "app/records.hpp"
#include "app/route_support.hpp"
#include "library/history.hpp"
#include "library/tag_reader.hpp"

namespace tunvera::app {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;

namespace {

// Reading tags gives the loop back this often, so other requests never wait long behind a
// chunk of files.
constexpr auto READ_SLICE = std::chrono::milliseconds(5);

awaitable<Reply> read_tags(FilesRequest r) {
    const auto& files = r.files;
    json::array out;
    out.reserve(files.size());
    auto slice_start = std::chrono::steady_clock::now();
    for (const std::string& path : files) {
        out.push_back(library::tags_reply_entry(path, library::read_file_tags(path)));
        if (std::chrono::steady_clock::now() - slice_start > READ_SLICE) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            slice_start = std::chrono::steady_clock::now();
        }
    }
    co_return ok(json::object{{"files", std::move(out)}});
}

json::object status_object(const library::Library& lib) {
    auto status = library::library_status(lib);
    return {{"available", status.available},
            {"path", status.path},
            {"message", status.message},
            {"moved_aside",
             status.moved_aside.empty() ? json::value(nullptr) : json::value(status.moved_aside)}};
}

}  // namespace

std::vector<Route> library_routes(const std::shared_ptr<library::Library>& lib) {
    auto records = [lib](FilesRequest r) -> awaitable<Reply> {
        // The records come as JSON text: thousands of them are one string, not a tree.
        std::string body = library::library_status(*lib).available
                               ? R"({"available":true,"records":)"
                               : R"({"available":false,"records":)";
        body += library::lookup_records(*lib, r.files);
        body += '}';
        co_return json_reply(200, body);
    };
    auto edit = [lib](EditRequest r) -> awaitable<Reply> {
        if (!library::file_key(r.file_path))
            co_return refusal(400, "File not found");
        std::string error;
        const bool kept =
            library::record_edit(*lib, r.file_path, r.title, r.artist, r.album, error);
        if (kept)
            co_return ok(json::object{{"success", true}});
        co_return ok(json::object{{"success", false}, {"message", error}});
    };
    auto status = [lib](std::string) -> awaitable<Reply> { co_return ok(status_object(*lib)); };
    auto history = [lib](std::string) -> awaitable<Reply> {
        co_return ok(json::object{{"available", library::library_status(*lib).available},
                                  {"saves", library::save_history(*lib)}});
    };
    auto history_csv = [lib](std::string) -> awaitable<Reply> {
        co_return Reply{200, "text/csv; charset=utf-8", library::save_history_csv(*lib)};
    };
    return {
        {"POST", "/api/read-tags", with_record(read_files_request, read_tags)},
        {"POST", "/api/library-records", with_record(read_files_request, records)},
        {"POST", "/api/library-edit", with_record(read_edit_request, edit)},
        {"GET", "/api/library-status", status},
        {"GET", "/api/library-history", history},
        {"GET", "/api/library-history-csv", history_csv},
    };
}

void remember_identification(std::shared_ptr<library::Library> lib,
                             const asio::any_io_executor& loop, std::string file_path,
                             json::object outcome) {
    asio::post(loop,
               [lib = std::move(lib), path = std::move(file_path), outcome = std::move(outcome)] {
                   library::record_identification(*lib, path, outcome);
               });
}

void remember_save(std::shared_ptr<library::Library> lib, const asio::any_io_executor& loop,
                   library::SaveFacts facts) {
    asio::post(loop, [lib = std::move(lib), facts = std::move(facts)] {
        library::record_save(*lib, facts);
    });
}

}  // namespace tunvera::app
