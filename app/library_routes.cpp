/*
 * Puts the library store, the tag reader and the thumbnail maker behind HTTP routes, as coroutines
 * that each end in one reply. The table at the end ties a method and path to a handler; the POST
 * entries go through with_record with a reader from records.cpp, so those handlers start from
 * typed fields, while the GET handlers ignore the string they are given. Handlers hold copies of
 * the shared pointers they need and so outlive the call that built them. Reading tags, undoing
 * files and making thumbnails are handed to the worker, while the library calls run in the handler
 * itself.
 */
#include "app/library_routes.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>

#include "app/records.hpp"
#include "app/replies.hpp"
#include "app/route_support.hpp"
#include "library/history.hpp"
#include "library/undo.hpp"
#include "tag_utils/tag_reader.hpp"
#include "tag_utils/thumbnail.hpp"

namespace tunvera::app {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;

namespace {

// Each job on the worker reads files for about this long, so that a stop waits for little.
constexpr auto READ_SLICE = std::chrono::milliseconds(5);

// Reads the tags in slices and joins them in request order. The size of the output doubles as the
// position of the next file: if the first job stops after 12 of 100 files, the second starts at
// index 12. An empty list starts no job and gives an empty "files" array.
awaitable<Reply> read_tags(std::shared_ptr<Worker> worker, FilesRequest r) {
    const auto& files = r.files;
    json::array out;
    out.reserve(files.size());
    while (out.size() < files.size()) {
        // The list is captured by reference because the request is a parameter of this coroutine
        // and stays in its frame across the co_await. The start index is a copy, fixed when the
        // job is made.
        auto job = [&files, from = out.size()] {
            json::array read;
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = from; i < files.size(); ++i) {
                read.push_back(tags_record(files[i], tag_utils::read_file_tags(files[i])));
                // The clock is checked after a file is read, so even a slow file is finished and a
                // job returns at least one entry. Checking before the read could give an empty
                // slice and leave the outer loop making no progress.
                if (std::chrono::steady_clock::now() - start > READ_SLICE)
                    break;
            }
            return read;
        };
        auto slice = co_await worker->run(job);
        for (auto& entry : slice)
            out.push_back(std::move(entry));
    }
    co_return ok(json::object{{"files", std::move(out)}});
}

// Gives the library's state for the status route. An empty moved_aside or not_kept is sent as
// null, so the page can tell "nothing to report" from a text.
json::object status_object(const library::Library& lib) {
    auto status = library::library_status(lib);
    return {{"available", status.available},
            {"path", status.path},
            {"message", status.message},
            {"moved_aside",
             status.moved_aside.empty() ? json::value(nullptr) : json::value(status.moved_aside)},
            {"not_kept",
             status.not_kept.empty() ? json::value(nullptr) : json::value(status.not_kept)}};
}

}  // namespace

// Builds the handlers first and the table last. Undo and picture test the worker for null and do
// the work in place without one; a null listed makes the picture route refuse every file.
std::vector<Route> library_routes(const std::shared_ptr<library::Library>& lib,
                                  const std::shared_ptr<Worker>& worker,
                                  const std::shared_ptr<const ListedFiles>& listed) {
    auto records = [lib](FilesRequest r) -> awaitable<Reply> {
        co_return ok(
            json::object{{"available", library::library_status(*lib).available},
                         {"records", file_records(library::lookup_records(*lib, r.files))}});
    };
    auto edit = [lib](EditRequest r) -> awaitable<Reply> {
        // A path without a file key is refused before anything is recorded.
        if (!library::file_key(r.file_path))
            co_return refusal(400, "File not found");
        const auto kept =
            library::record_edit(*lib, r.file_path, r.title, r.artist, r.album, r.year, r.genre);
        if (kept.ok())
            co_return ok(json::object{{"success", true}});
        // An edit that could not be kept still goes out through ok(), so the caller has to look at
        // "success" and not only at the status code.
        co_return ok(json::object{{"success", false}, {"message", kept.error}});
    };
    auto status = [lib](std::string) -> awaitable<Reply> { co_return ok(status_object(*lib)); };
    // The newest saves, a page at a time: GET the first, then POST {"before": next}.
    auto page_reply = [lib](std::optional<std::int64_t> before) {
        // Shared by both history routes: no value asks for the first page, and a page's "next" is
        // the value to send as "before" for the following one. It is null when the page has no
        // next.
        auto page = library::save_history(*lib, before);
        return ok(
            json::object{{"available", library::library_status(*lib).available},
                         {"saves", history_records(page.saves)},
                         {"next", page.next ? json::value(*page.next) : json::value(nullptr)}});
    };
    auto history = [page_reply](std::string) -> awaitable<Reply> {
        co_return page_reply(std::nullopt);
    };
    auto older_history = [page_reply](HistoryRequest r) -> awaitable<Reply> {
        co_return page_reply(r.before);
    };
    // Runs in a fixed order: plan, begin, change the files, record what happened to each. The same
    // plan object goes through all four steps.
    auto undo = [lib, worker](UndoRequest r) -> awaitable<Reply> {
        auto plan = library::plan_undo(*lib, r.id);
        if (plan.not_found)
            co_return refusal(404, "No history entry " + r.id);
        // A plan that already carries a refusal stops here without begin_undo being called,
        // because || skips its right side.
        if (!plan.refusal.empty() || !library::begin_undo(*lib, plan))
            co_return refusal(409, plan.refusal);
        // The plan is captured by reference; it lives in the coroutine frame, which lasts until
        // the worker's result is back.
        auto work = [&plan] { return library::undo_files(plan); };
        std::vector<library::UndoneFile> files;
        if (worker)  // (GCC 12 miscompiles a co_await inside ?:)
            files = co_await worker->run(work);
        else
            files = work();
        // Recorded after the file work, since it needs the result for each file.
        library::record_undo(*lib, plan, files);
        json::array reply;
        for (const auto& file : files)
            reply.push_back(undone_record(file));
        co_return ok(json::object{{"files", std::move(reply)}});
    };
    auto history_csv = [lib](std::string) -> awaitable<Reply> {
        co_return Reply{200, "text/csv; charset=utf-8", library::save_history_csv(*lib)};
    };
    // The image itself, or 404 when the file has none that can be shown; decoded on the
    // worker, as a picture can take a while.
    auto picture = [worker, listed](PictureRequest r) -> awaitable<Reply> {
        // The path is compared as plain text with the scan's spelling, so another spelling of the
        // same file is refused too. The check comes before any work on the file.
        if (!listed || !listed->paths.contains(r.file_path))
            co_return refusal(403, "Only files of the scanned list");
        auto work = [&r] { return tag_utils::file_thumbnail(r.file_path); };
        Outcome<tag_utils::Thumbnail> made;
        if (worker)
            made = co_await worker->run(work);
        else
            made = work();
        // A file error is answered with a fixed text, while other kinds of failure pass on their
        // own message.
        if (!made.ok())
            co_return refusal(404,
                              made.kind == FailureKind::file_error ? "File not found" : made.error);
        co_return Reply{200, made.value->content_type, std::move(made.value->bytes)};
    };
    return {
        {"POST", "/api/read-tags",
         with_record(read_files_request,
                     [worker](FilesRequest r) { return read_tags(worker, std::move(r)); })},
        {"POST", "/api/library-records", with_record(read_files_request, records)},
        {"POST", "/api/library-edit", with_record(read_edit_request, edit)},
        {"GET", "/api/library-status", status},
        {"GET", "/api/library-history", history},
        {"POST", "/api/undo", with_record(read_undo_request, undo)},
        {"POST", "/api/library-history", with_record(read_history_request, older_history)},
        {"GET", "/api/library-history-csv", history_csv},
        {"POST", "/api/file-picture", with_record(read_picture_request, picture)},
    };
}

}  // namespace tunvera::app
