#include "tag_utils/save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "core/in_flight.hpp"
#include "core/outcome_record.hpp"
#include "core/paths.hpp"
#include "tag_utils/id3.hpp"
#include "tag_utils/naming.hpp"
#include "tag_utils/placement.hpp"

namespace tunvera::tags {

namespace {

namespace json = boost::json;

json::object failed(const std::string& message) {
    return failure_record(FailureKind::file_error, message);
}

template <class T>
json::object failed(const Outcome<T>& outcome) {
    return failure_record(outcome);
}

void console(const std::string& line) {
    std::cout << line << std::endl;
}

// Removes the temporary file on every way out unless it was put in place.
struct TempGuard {
    std::string path;
    TempGuard() = default;
    ~TempGuard() { remove(); }
    void adopt(std::string p) {
        path = std::move(p);
        in_flight::track(path);
    }
    void remove() {
        if (path.empty())
            return;
        ::unlink(path.c_str());
        placed();
    }
    void placed() {
        in_flight::untrack(path);
        path.clear();
    }
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
};

// A name the file system would refuse fails here, before anything is copied.
std::optional<std::string> name_too_long(const std::string& new_path,
                                         const std::string& target_dir) {
    long limit = ::pathconf(target_dir.empty() ? "." : target_dir.c_str(), _PC_NAME_MAX);
    if (limit > 0 && paths::file_name(new_path).size() > static_cast<std::size_t>(limit)) {
        return new_path + ": " + std::strerror(ENAMETOOLONG);
    }
    return std::nullopt;
}

std::string write_refused(const std::string& path) {
    return "Could not write the tag of " + path + ": " + std::strerror(EACCES);
}

std::string audio_changed(const std::string& path) {
    return "The tag of " + path +
           " could not be written without damaging its audio (its old tag may claim more "
           "bytes than the file holds); the file was left untagged";
}

// Writes the tagged version of `source` into a new temporary file in `folder` and checks
// that it carries the source's audio. On success the temporary file is the guard's.
Outcome<bool> write_checked_copy(const std::string& source, const struct stat& source_status,
                                 const std::string& folder, const std::string& shown_path,
                                 const id3::TagValues& values, TempGuard& guard) {
    auto temp = placement::create_temp(folder);
    if (!temp.ok())
        return Outcome<bool>::failure_of(temp);
    guard.adopt(temp.value->path);
    auto written = id3::write_tagged_copy(source, temp.value->fd.get(), shown_path, values);
    Outcome<bool> timed =
        written.ok() ? placement::set_times(*temp.value, source_status, written.value->changed)
                     : Outcome<bool>::success(true);
    if (written.ok())
        placement::start_writeback(temp.value->fd.get());
    const std::error_code closed = temp.value->fd.close();
    if (!written.ok())
        return Outcome<bool>::failure_of(written);
    if (!written.value->picture_error.empty()) {
        console("Failed to download/attach cover art: " + written.value->picture_error);
    }
    if (!timed.ok())
        return timed;
    if (closed)
        return Outcome<bool>::failure(guard.path + ": " + closed.message());
    auto same = placement::same_audio(source, guard.path);
    if (!same.ok())
        return Outcome<bool>::failure_of(same);
    if (!*same.value)
        return Outcome<bool>::failure(FailureKind::tag_error, audio_changed(shown_path));
    return placement::finish_file(guard.path, source_status.st_mode);
}

// The untagged copy, complete, under the new name (or the next free one). Returns its path.
Outcome<std::string> place_untagged_copy(const std::string& source,
                                         const struct stat& source_status, const OutputPlan& plan) {
    auto temp = placement::copy_to_temp(source, plan.target_dir);
    if (!temp.ok())
        return temp;
    TempGuard guard;
    guard.adopt(*temp.value);
    auto finished = placement::finish_file(guard.path, source_status.st_mode);
    if (!finished.ok())
        return Outcome<std::string>::failure_of(finished);
    auto placed = placement::place_without_replacing(guard.path, plan.new_path, plan.target_dir,
                                                     plan.new_name);
    if (placed.ok())
        guard.placed();
    return placed;
}

json::object save_copy(const std::string& file_path, const struct stat& source_status,
                       const OutputPlan& plan, const id3::TagValues& values, bool delete_original) {
    // The copy carries the source's permission bits; when they forbid writing, the tag
    // cannot be written into it and the copy stays untagged.
    if (!placement::bits_allow_writing(source_status)) {
        auto copy = place_untagged_copy(file_path, source_status, plan);
        return copy.ok() ? failed(write_refused(*copy.value)) : failed(copy);
    }

    TempGuard guard;
    auto checked =
        write_checked_copy(file_path, source_status, plan.target_dir, plan.new_path, values, guard);
    if (!checked.ok()) {
        guard.remove();
        place_untagged_copy(file_path, source_status, plan);
        return failed(checked);
    }
    auto placed = placement::place_without_replacing(guard.path, plan.new_path, plan.target_dir,
                                                     plan.new_name);
    if (!placed.ok())
        return failed(placed);
    guard.placed();

    if (plan.is_moving_to_new_dir && delete_original) {
        // The copy's name must be on disk before the source's goes.
        auto flushed = placement::flush_folder(plan.target_dir);
        if (!flushed.ok()) {
            console("Failed to delete original file " + file_path + ": " + flushed.error);
        } else if (::unlink(file_path.c_str()) != 0) {
            console("Failed to delete original file " + file_path + ": " + std::strerror(errno));
        }
    }
    return json::object{{"success", true}, {"new_path", *placed.value}};
}

json::object save_in_place(const std::string& file_path, const OutputPlan& plan,
                           const id3::TagValues& values) {
    // A link is followed: the file it points to gets the tag, the link stays a link.
    std::error_code ec;
    std::string real = std::filesystem::canonical(file_path, ec).string();
    if (ec)
        return failed(file_path + ": " + ec.message());
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0)
        return failed(real + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return failed(real + ": not a regular file");  // swapped meanwhile
    if (!placement::bits_allow_writing(st) ||
        (::geteuid() != 0 && ::access(real.c_str(), W_OK) != 0)) {
        return failed(write_refused(plan.new_path));
    }

    TempGuard guard;
    auto checked =
        write_checked_copy(real, st, paths::folder_part(real), plan.new_path, values, guard);
    if (!checked.ok())
        return failed(checked);
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        [[maybe_unused]] int ignored = ::chown(guard.path.c_str(), st.st_uid, st.st_gid);
    }
    auto replaced = placement::replace_atomically(guard.path, real);
    if (!replaced.ok())
        return failed(replaced);
    guard.placed();
    return json::object{{"success", true}, {"new_path", plan.new_path}};
}

}  // namespace

boost::asio::awaitable<json::object> save_tags_and_rename(std::string file_path, std::string title,
                                                          std::string artist, std::string album,
                                                          std::string coverart_url,
                                                          std::string format_str,
                                                          std::optional<std::string> output_dir,
                                                          bool delete_original) {
    try {
        OutputPlan plan;
        try {
            plan = plan_output_path(file_path, title, artist, album, format_str, output_dir);
        } catch (const std::filesystem::filesystem_error& e) {
            co_return failed(e.path1().string() + ": " + e.code().message());
        }
        bool in_place = paths::absolute_form(plan.new_path) == paths::absolute_form(file_path);
        if (!in_place) {
            if (auto refused = name_too_long(plan.new_path, plan.target_dir)) {
                co_return failed(*refused);
            }
        }

        id3::TagValues values{std::move(title), std::move(artist), std::move(album), {}};
        if (!coverart_url.empty()) {
            // The only wait: the copy is made afterwards, so no half-made file sits in the
            // target folder while the network is slow.
            auto picture = co_await download_image(coverart_url);
            if (picture.ok()) {
                values.picture = std::move(*picture.value);
            } else {
                console("Failed to download/attach cover art: " + picture.error);
            }
        }

        if (in_place)
            co_return save_in_place(file_path, plan, values);
        struct stat st {};
        if (::stat(file_path.c_str(), &st) != 0) {
            co_return failed(file_path + ": " + std::strerror(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            co_return failed(file_path + ": not a regular file");  // swapped meanwhile
        }
        co_return save_copy(file_path, st, plan, values, delete_original);
    } catch (const std::exception& e) {
        co_return failed(e.what());
    }
}

}  // namespace tunvera::tags
