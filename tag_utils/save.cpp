#include "tag_utils/save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "tag_utils/cover.hpp"
#include "tag_utils/id3.hpp"
#include "tag_utils/naming.hpp"
#include "tag_utils/placement.hpp"
#include "tag_utils/trash.hpp"

namespace tunvera::tag_utils {

namespace {

using Result = Outcome<Saved>;

Result failed(const std::string& message) {
    return Result::failure(FailureKind::file_error, message);
}

template <class T>
Result failed(const Outcome<T>& outcome) {
    return Result::failure_of(outcome);
}

void console(const std::string& line) {
    std::cout << line << std::endl;
}

using files::TempFile;

// A name the file system would refuse fails here, before anything is copied.
Outcome<void> name_fits(const std::string& new_path, const std::string& target_dir) {
    long limit = ::pathconf(target_dir.empty() ? "." : target_dir.c_str(), _PC_NAME_MAX);
    if (limit > 0 && paths::file_name(new_path).size() > static_cast<std::size_t>(limit)) {
        return files::system_failure(new_path, ENAMETOOLONG);
    }
    return Outcome<void>::success();
}

std::string write_refused(const std::string& path) {
    return "Could not write the tag of " + files::path_reason(path, EACCES);
}

std::string audio_changed(const std::string& path) {
    return "The tag of " + path +
           " could not be written without damaging its audio (its old tag may claim more "
           "bytes than the file holds); the file was left untagged";
}

// What a save reads and where it makes its temporary file: for a copy the source (links
// followed when it is opened) and the target folder; in place the file a link points to,
// and that file's own folder, so the rename replaces it and leaves the link a link.
struct Road {
    bool in_place = false;
    std::string source;
    struct stat status {};
    std::string temp_folder;
};

Outcome<Road> find_road(const std::string& file_path, const OutputPlan& plan, bool in_place) {
    Road road;
    road.in_place = in_place;
    road.source = file_path;
    road.temp_folder = plan.target_dir;
    if (in_place) {
        std::error_code ec;
        road.source = std::filesystem::canonical(file_path, ec).string();
        if (ec)
            return Outcome<Road>::failure(FailureKind::file_error,
                                          files::path_reason(file_path, ec));
        road.temp_folder = paths::folder_part(road.source);
    }
    if (::stat(road.source.c_str(), &road.status) != 0)
        return Outcome<Road>::failure(FailureKind::file_error,
                                      files::path_reason(road.source, errno));
    if (!S_ISREG(road.status.st_mode))
        return Outcome<Road>::failure(FailureKind::file_error,
                                      road.source + ": not a regular file");  // swapped meanwhile
    return Outcome<Road>::success(std::move(road));
}

// In place the source itself is rewritten, so it must be writable. A copy is tagged while it
// is still our own file and takes the source's permission bits only afterwards, so a
// read-only source still gets its tagged copy.
bool may_write_in_place(const Road& road) {
    if (!placement::bits_allow_writing(road.status))
        return false;
    return ::geteuid() == 0 || ::access(road.source.c_str(), W_OK) == 0;
}

// The large cover when the preferences ask for it and there is one within its cap;
// nothing when not, and the standard cover is fetched instead.
boost::asio::awaitable<std::optional<std::string>> large_cover(const SaveRequest& request) {
    if (!request.choice.large_cover)
        co_return std::nullopt;
    std::string address = request.coverart_hq.empty() ? larger_cover_address(request.coverart_url)
                                                      : request.coverart_hq;
    if (address.empty() || address == request.coverart_url)
        co_return std::nullopt;
    auto picture = co_await download_image(std::move(address), LARGE_COVER_SIZE_LIMIT);
    if (!picture.ok())
        co_return std::nullopt;
    co_return std::move(*picture.value);
}

// The values to set, and why the cover could not be fetched when it could not.
struct Fetched {
    id3::TagValues values;
    std::string cover_error;
};

// The values to set, the cover fetched when there is an address (a failed download is only
// reported: the tag keeps the pictures it had).
boost::asio::awaitable<Fetched> tag_values(SaveRequest& request) {
    Fetched fetched;
    id3::TagValues& values = fetched.values;
    values.title = std::move(request.title);
    values.artist = std::move(request.artist);
    values.album = std::move(request.album);
    const TagChoice& choice = request.choice;
    if (choice.year)
        values.year = request.year;
    if (choice.genre)
        values.genre = request.genre;
    if (choice.label)
        values.label = request.label;
    if (choice.isrc)
        values.isrc = request.isrc;
    if (choice.lyrics)
        values.lyrics = request.lyrics;
    if (!request.coverart_url.empty()) {
        if (auto large = co_await large_cover(request)) {
            values.picture = std::move(*large);
            co_return fetched;
        }
        auto picture = co_await download_image(request.coverart_url);
        if (picture.ok()) {
            values.picture = std::move(*picture.value);
        } else {
            console("Failed to download/attach cover art: " + picture.error);
            fetched.cover_error = picture.error;
        }
    }
    co_return fetched;
}

// The tagged version of the source, written into the new temporary file `temp`, with the
// source's times (the modification time only when the tag changed nothing).
// `picture_error` receives why the picture could not be put in, when it could not.
Outcome<void> write_tagged_temp(const Road& road, const std::string& shown_path,
                                const id3::TagValues& values, TempFile& temp,
                                std::string& picture_error) {
    auto written = id3::write_tagged_copy(road.source, temp.fd.get(), shown_path, values);
    if (!written.ok())
        return Outcome<void>::failure_of(written);
    picture_error = written.value->picture_error;
    if (!picture_error.empty())
        console("Failed to download/attach cover art: " + picture_error);
    // Left open: every later step works on this descriptor, never on the name.
    return placement::set_times(temp, road.status, written.value->changed);
}

// TagLib rewrites a file whose old tag claims more bytes than it holds into one without
// audio: nothing is placed unless its audio is the source's, byte for byte.
Outcome<void> check_audio(const Road& road, const TempFile& temp, const std::string& shown_path) {
    auto same = placement::same_audio(road.source, temp.fd.get(), temp.path);
    if (!same.ok())
        return Outcome<void>::failure_of(same);
    if (!*same.value)
        return Outcome<void>::failure(FailureKind::tag_error, audio_changed(shown_path));
    return Outcome<void>::success();
}

// The audio check reads while the flush waits for the disk: the two run side by side, and
// the file is placed only once both have succeeded. The flush, the longer of the two, starts
// at once on this thread, the check on another.
Outcome<void> check_and_flush(const Road& road, const TempFile& temp,
                              const std::string& shown_path) {
    auto checked = std::async(std::launch::async, [&road, &temp, &shown_path] {
        return check_audio(road, temp, shown_path);
    });
    auto flush = placement::finish_file(temp, road.status.st_mode);
    auto check = checked.get();
    return check.ok() ? flush : check;
}

// A file put over the source keeps the source's owner.
void keep_owner(const Road& road, const TempFile& temp) {
    if (road.status.st_uid != ::geteuid() || road.status.st_gid != ::getegid()) {
        [[maybe_unused]] int ignored =
            ::fchown(temp.fd.get(), road.status.st_uid, road.status.st_gid);
    }
}

// Puts the checked temporary file in place: over the source in place (its owner kept), else
// under the new name or the next free one, never over an existing file. Returns the path.
Outcome<std::string> place(const Road& road, const OutputPlan& plan, const TempFile& temp) {
    if (!road.in_place)
        return placement::place_without_replacing(temp, temp.folder.get(), plan.new_path,
                                                  plan.target_dir, plan.new_name, plan.name_max);
    keep_owner(road, temp);
    auto replaced = placement::replace_atomically(temp, std::string(paths::file_name(road.source)),
                                                  road.source);
    if (!replaced.ok())
        return Outcome<std::string>::failure_of(replaced);
    return Outcome<std::string>::success(plan.new_path);
}

// After the source went: the folders it left empty, below the folder the caller names.
void tidy_folders(const SaveRequest& request) {
    if (!request.remove_empty_folders_below)
        return;
    const std::string below = text::trim(*request.remove_empty_folders_below);
    if (!below.empty())
        placement::remove_empty_folders_below(request.file_path, below);
}

// The copy's name must be on disk before the source's goes; a failure is only reported, and
// the source is kept: also where the Trash cannot take it, unless the user chose to delete
// originals. Sets what became of it ("trashed", "removed" or "kept", with why).
void delete_source(const std::string& file_path, const std::string& target_dir, bool to_trash,
                   Saved& saved) {
    auto kept = [&](const std::string& why) {
        console("Failed to delete original file " + file_path + ": " + why);
        saved.original = "kept";
        saved.original_reason = why;
    };
    auto flushed = files::flush_folder(target_dir);
    if (!flushed.ok())
        return kept(flushed.error);
    auto removed = trash::remove_original(file_path, to_trash);
    if (!removed.ok())
        return kept(removed.error);
    saved.original = *removed.value == trash::Removal::trashed ? "trashed" : "removed";
}

// The save's result, the source deleted after it when it is to go; then the folders it left
// empty.
Saved with_source_gone(const SaveRequest& request, const OutputPlan& plan, Original original,
                       std::string new_path, bool already_there = false) {
    Saved saved{std::move(new_path), false, "", already_there, {}};
    if (original != Original::stays) {
        const bool to_trash =
            original == Original::trashed_after_move || original == Original::trashed_replaced;
        delete_source(request.file_path, plan.target_dir, to_trash, saved);
        saved.source_deleted = saved.original != "kept";
        if (saved.source_deleted)
            tidy_folders(request);
    }
    return saved;
}

// The file already under the planned name, when it is this save's result already: the same
// audio as the source and the same tag frames as the tagged version. Never the source itself
// (a second link to it, or a name that differs only in letter case on a file system that
// ignores it), and never a link, which may lead anywhere: the name is opened without
// following one, relative to the folder the plan holds.
std::optional<std::string> already_there(const Road& road, const OutputPlan& plan,
                                         const TempFile& temp) {
    if (!plan.folder)
        return std::nullopt;
    const std::string first = paths::join(plan.target_dir, plan.new_name);
    auto opened = files::open_regular_in(plan.folder->get(), plan.new_name, plan.target_dir);
    if (!opened.ok())
        return std::nullopt;
    const int fd = opened.value->fd.get();
    const struct stat& st = opened.value->info;
    if (st.st_dev == road.status.st_dev && st.st_ino == road.status.st_ino)
        return std::nullopt;
    auto audio = placement::same_audio(road.source, fd, first);
    if (!audio.ok() || !*audio.value)
        return std::nullopt;
    auto values = id3::same_tag_values(temp.fd.get(), temp.path, fd, first);
    if (!values.ok() || !*values.value)
        return std::nullopt;
    // The source may go next: the file that stands for it must be on disk first.
    if (files::flush_to_disk(fd))
        return std::nullopt;
    return first;
}

// The original replaced by its tagged version where it stands, then moved to its new name:
// a crash leaves the song once, at one of its two paths, and never untagged under the new
// name.
Result replace_and_move(const SaveRequest& request, const OutputPlan& plan, const Road& road,
                        TempFile& temp) {
    if (!plan.folder)
        return failed(files::path_reason(plan.target_dir, ENOTDIR));
    struct stat own {};
    if (::fstat(temp.fd.get(), &own) != 0)
        return failed(files::path_reason(temp.path, errno));
    keep_owner(road, temp);
    const placement::Entry original{
        temp.folder.get(), std::string(paths::file_name(request.file_path)), request.file_path};
    auto replaced = placement::replace_atomically(temp, original.name, original.shown);
    if (!replaced.ok())
        return failed(replaced);
    auto moved = placement::move_original(original, own, plan.folder->get(), plan.new_path,
                                          plan.target_dir, plan.new_name, plan.name_max);
    temp.placed();
    if (!moved.ok())
        return Result::failure(moved.kind, moved.error + "; the original was tagged where it is");
    tidy_folders(request);
    return Result::success({*moved.value, true, "removed", false, {}});
}

// The layout's folders that a plan made, removed again (when still empty) unless the save
// that made them succeeds.
struct MadeFolders {
    const OutputPlan& plan;
    bool kept = false;
    ~MadeFolders() {
        if (!kept && !plan.made_from.empty())
            placement::remove_empty_folders_below(paths::join(plan.target_dir, plan.new_name),
                                                  paths::folder_part(plan.made_from));
    }
    Result keep(Result result) {
        kept = result.ok();
        if (kept)
            result.value->made_folders = plan.made_from;
        return result;
    }
};

// May create the target folder; a folder that cannot be made is this save's failure.
Outcome<OutputPlan> plan_name(const SaveRequest& request) {
    if (request.layout) {
        return plan_layout_path(request.file_path,
                                {request.title, request.artist, request.album, request.year,
                                 request.genre, request.label, request.track},
                                request.format_str, request.output_dir);
    }
    return plan_output_path(request.file_path, request.title, request.artist, request.album,
                            request.format_str, request.output_dir);
}

// GCC 12 reports a false mismatched-new-delete inside Asio's coroutine frame once the
// worker's awaitable is inlined here (and in save_tags_and_rename below).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<Result> save_pipeline(SaveRequest request, Worker* worker) {
    // 1. Plan the name and folder.
    auto planned = plan_name(request);
    if (!planned.ok())
        co_return failed(planned);
    OutputPlan& plan = *planned.value;
    const bool in_place =
        paths::absolute_form(plan.new_path) == paths::absolute_form(request.file_path);
    if (!in_place) {
        if (auto fits = name_fits(plan.new_path, plan.target_dir); !fits.ok())
            co_return failed(fits);
    }

    // 2. Fetch the cover: the only wait, before anything is written, so no half-made file
    //    sits in the target folder while the network is slow. Meanwhile the disk reads the
    //    source into memory, so the copy after the wait finds it there.
    if (!request.coverart_url.empty())
        placement::read_ahead(request.file_path);
    const Fetched fetched = co_await tag_values(request);
    const id3::TagValues& values = fetched.values;
    std::string picture_error;
    // What became of the cover, for a reply that asks.
    auto told = [&](Result result) {
        if (result.ok() && request.report_cover) {
            Saved& saved = *result.value;
            const std::string& why =
                fetched.cover_error.empty() ? picture_error : fetched.cover_error;
            saved.cover = request.coverart_url.empty() ? "none"
                          : why.empty()                ? "written"
                                                       : "failed";
            saved.cover_reason = why;
        }
        return result;
    };

    // 3. Look at the source: what is read, where the temporary file goes, whether a tag
    //    can be written at all. Replacing (not trashing) the original on its own file system: it
    //    becomes its tagged version where it stands, then moves to the new name, so the temporary
    //    file is made beside it.
    MadeFolders made_folders{plan};
    auto found = find_road(request.file_path, plan, in_place);
    if (!found.ok())
        co_return failed(found);
    // An original bound for the Trash goes there whole instead, after its tagged copy.
    const Original original = original_fate(request, in_place, plan.is_moving_to_new_dir);
    const bool renaming =
        original == Original::deleted_replaced &&
        placement::same_file_system(paths::folder_part(request.file_path), plan.target_dir);
    Road& road = *found.value;
    if (renaming)
        road.temp_folder = paths::folder_part(request.file_path);
    if (in_place && !may_write_in_place(road))
        co_return failed(write_refused(plan.new_path));
    // A folder of the layout that an earlier save's tidying removed meanwhile is made again
    // (and one swapped for a link during the download fails the save).
    if (request.layout) {
        if (auto walked = reopen_layout_folders(plan); !walked.ok())
            co_return failed(walked);
    }

    // 4. Write the tagged temporary copy; 5. check its audio and flush it to disk.
    //    On the worker when there is one: how long TagLib takes depends on what the file
    //    holds. The temporary file is made (and recorded in flight) here, on the loop.
    //    A failure from here on removes it: nothing named as if tagged is left behind, and
    //    a retry takes the same name.
    TempFile temp;
    // The copy is made in the plan's folder as it was opened; in place and when renaming the
    // original, beside the source.
    const bool in_target = !in_place && !renaming && plan.folder;
    auto made = placement::create_temp(road.temp_folder, in_target ? plan.folder->get() : -1);
    auto ready = Outcome<void>::success();
    if (!made.ok()) {
        ready = Outcome<void>::failure_of(made);
    } else {
        temp = std::move(*made.value);
        auto work = [&road, &plan, &values, &temp, &picture_error] {
            auto written = write_tagged_temp(road, plan.new_path, values, temp, picture_error);
            return written.ok() ? check_and_flush(road, temp, plan.new_path) : written;
        };
        if (worker)
            ready = co_await worker->run(work);
        else
            ready = work();
    }
    if (!ready.ok())
        co_return failed(ready);

    // 6. When the planned name already holds this very result, nothing is placed.
    if (!in_place) {
        if (auto there = already_there(road, plan, temp)) {
            temp.remove();
            co_return told(made_folders.keep(
                Result::success(with_source_gone(request, plan, original, *there, true))));
        }
    }

    // 7. Put it in place without replacing anything (in place: over the source).
    if (renaming)
        co_return told(made_folders.keep(replace_and_move(request, plan, road, temp)));
    auto placed = place(road, plan, temp);
    if (!placed.ok())
        co_return failed(placed);
    temp.placed();

    // 8. Delete the source after a move to another folder when asked, or whenever the
    //    original is to be replaced; then the folders it left empty.
    co_return told(made_folders.keep(
        Result::success(with_source_gone(request, plan, original, *placed.value))));
}
}  // namespace

// (The same false report where the pipeline is inlined into its caller.)
Original original_fate(const SaveRequest& request, bool in_place, bool moving_to_new_dir) {
    const bool to_trash = request.removal == Removal::to_trash;
    if (in_place)
        return Original::stays;
    if (request.replace_original)
        return to_trash ? Original::trashed_replaced : Original::deleted_replaced;
    if (moving_to_new_dir && request.delete_original)
        return to_trash ? Original::trashed_after_move : Original::deleted_after_move;
    return Original::stays;
}

boost::asio::awaitable<Outcome<Saved>> save_tags_and_rename(SaveRequest request, Worker* worker) {
    try {
        co_return co_await save_pipeline(std::move(request), worker);
    } catch (const std::exception& e) {
        // Out of memory, say: still an outcome, never a lost file.
        co_return failed(e.what());
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tunvera::tag_utils
