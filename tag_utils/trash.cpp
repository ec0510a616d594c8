#include "tag_utils/trash.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "tag_utils/naming.hpp"

namespace tunvera::tag_utils::trash {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INFO_ENDING = ".trashinfo";
// GIO names a file's info file "<name>.trashinfo", writes it through a temporary file of
// that name and ".XXXXXX", and names a second file of one name "<stem>.2<rest>": a name of
// at most this many bytes leaves room for all of it within the 255 bytes that file systems
// take. (A longer one fails, or worse, leaves an empty info file behind.)
constexpr std::size_t SHORT_NAME_MAX = 255 - INFO_ENDING.size() - 7 - 4;

Outcome<void> failure(std::string message, std::error_code code = {}) {
    return Outcome<void>::failure(FailureKind::file_error, std::move(message), code);
}

// The Trash's refusal keeps GIO's own text; there being no Trash there, and a name too long
// for the info file, are told by their `code`.
Outcome<void> gio_trash(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool trashed = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (trashed)
        return Outcome<void>::success();
    std::error_code code;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
        code = std::make_error_code(std::errc::not_supported);
    else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FILENAME_TOO_LONG))
        code = std::make_error_code(std::errc::filename_too_long);
    std::string message = error->message;
    g_error_free(error);
    return failure(std::move(message), code);
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A name as GIO writes it into an info file's Path= line.
std::string uri_escaped(const std::string& name) {
    std::unique_ptr<char, decltype(&g_free)> escaped(g_uri_escape_string(name.c_str(), "/", FALSE),
                                                     g_free);
    return escaped ? std::string(escaped.get()) : name;
}

// The original path a .trashinfo names; relative ones are below `top`.
std::string trashinfo_path(const fs::path& info, const std::string& top) {
    std::ifstream in(info);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Path=", 0) != 0)
            continue;
        std::string path = percent_decoded(std::string_view(line).substr(5));
        return !path.empty() && path[0] == '/' ? path : paths::join(top, path);
    }
    return "";
}

// files/<name> and info/<name>.trashinfo sit side by side in the Trash.
std::string info_file_of(const std::string& stored) {
    const std::string trash = paths::folder_part(paths::folder_part(stored));
    return paths::join(paths::join(trash, "info"),
                       std::string(paths::file_name(stored)).append(INFO_ENDING));
}

// The top of the file system `folder` lies on.
std::string mount_top(std::string folder) {
    struct stat here {};
    if (::stat(folder.c_str(), &here) != 0)
        return "";
    while (folder != "/") {
        const std::string parent = paths::folder_part(folder);
        struct stat up {};
        if (parent.empty() || ::stat(parent.c_str(), &up) != 0 || up.st_dev != here.st_dev)
            break;
        folder = parent;
    }
    return folder;
}

// The info file of `stored` made to name `name` where it names `shorter`, replaced whole.
// Its temporary file has a short name of its own: the info file's name leaves no room.
Outcome<void> name_original(const std::string& stored, const std::string& shorter,
                            const std::string& name) {
    const std::string info = info_file_of(stored);
    auto opened = files::open_regular(info);
    if (!opened.ok())
        return Outcome<void>::failure_of(opened);
    std::string text;
    if (auto ec = files::read_all(opened.value->fd.get(), text, 1 << 16))
        return files::system_failure(info, ec.value());
    const std::string was = uri_escaped(shorter);
    const std::size_t line = text.rfind("\nPath=");
    const std::size_t end = line == std::string::npos ? line : text.find('\n', line + 1);
    if (end == std::string::npos || end < was.size() ||
        text.compare(end - was.size(), was.size(), was) != 0)
        return failure(info + ": not the info file GIO writes");
    text.replace(end - was.size(), was.size(), uri_escaped(name));
    auto made = files::create_temp(paths::folder_part(info), ".tunvera-");
    if (!made.ok())
        return Outcome<void>::failure_of(made);
    files::TempFile& temp = *made.value;
    if (auto ec = files::write_all(temp.fd.get(), text))
        return files::system_failure(temp.path, ec.value());
    if (auto ec = files::flush_to_disk(temp.fd.get()))
        return files::system_failure(temp.path, ec.value());
    if (::rename(temp.path.c_str(), info.c_str()) != 0)
        return files::system_failure(info, errno);
    temp.placed();
    return Outcome<void>::success();
}

// GIO names the info file after the file, so a name with no room left for ".trashinfo"
// cannot go in as it is: a second, shorter name of the file goes in, and its info file is
// made to name the original path, so that the file manager and find_trashed give it back
// under its own name. The original name stays until the Trash holds the file.
Outcome<void> trash_shortened(const std::string& path) {
    const std::string folder = paths::folder_part(path);
    const std::string name(paths::file_name(path));
    auto opened = files::open_folder_below(folder.empty() ? "." : folder, "");
    if (!opened.ok())
        return Outcome<void>::failure_of(opened);
    const int dir = opened.value->get();
    struct stat before {};
    if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return files::system_failure(path, errno);
    std::string shorter;
    for (unsigned n = 1;; ++n) {
        shorter = suffixed_name(name, n, SHORT_NAME_MAX);
        if (::linkat(dir, name.c_str(), dir, shorter.c_str(), 0) == 0)
            break;
        if (errno != EEXIST || n == 100)
            return failure(path +
                           ": its name is too long for the Trash, and no shorter name "
                           "could be given to it: " +
                           std::strerror(errno));
    }
    const std::string short_path = paths::join(folder, shorter);
    auto trashed = gio_trash(short_path);
    if (!trashed.ok()) {
        ::unlinkat(dir, shorter.c_str(), 0);
        return trashed;
    }
    const std::string stored = find_trashed(short_path);
    if (stored.empty())
        return failure(short_path + ": not found in the Trash after it was moved there");
    if (auto named = name_original(stored, shorter, name); !named.ok()) {
        // The Trash would give it back under the shorter name: taken out again, the original
        // is kept (its own name still holds it).
        ::unlink(stored.c_str());
        ::unlink(info_file_of(stored).c_str());
        return named;
    }
    // The original name goes once the Trash holds the file, if it still names that file.
    struct stat now {};
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == before.st_dev && now.st_ino == before.st_ino)
        ::unlinkat(dir, name.c_str(), 0);
    (void)files::flush_to_disk(dir);
    return Outcome<void>::success();
}

}  // namespace

Outcome<Removal> remove_original(const std::string& path, bool to_trash,
                                 bool unlink_without_trash) {
    if (to_trash) {
        const bool too_long = paths::file_name(path).size() > SHORT_NAME_MAX;
        auto trashed = too_long ? trash_shortened(path) : gio_trash(path);
        if (!trashed.ok() && trashed.code == std::errc::filename_too_long && !too_long)
            trashed = trash_shortened(path);
        if (trashed.ok())
            return Outcome<Removal>::success(Removal::trashed);
        // Any other refusal (permissions, a vanished file) would refuse the unlink too.
        if (!unlink_without_trash || trashed.code != std::errc::not_supported)
            return Outcome<Removal>::failure_of(trashed);
    }
    if (::unlink(path.c_str()) != 0)
        return Outcome<Removal>::failure(FailureKind::file_error, std::strerror(errno),
                                         std::error_code(errno, std::generic_category()));
    return Outcome<Removal>::success(Removal::removed);
}

std::string find_trashed(const std::string& original) {
    const std::string uid = std::to_string(::getuid());
    const std::string top = mount_top(paths::folder_part(original));
    const std::vector<std::pair<std::string, std::string>> trashes = {
        {std::string(g_get_user_data_dir()) + "/Trash", "/"},
        {top + "/.Trash/" + uid, top},
        {top + "/.Trash-" + uid, top},
    };
    // GIO names a second "a.b.mp3" "a.2.b.mp3", and a long name goes in shortened: what the
    // name of its entry starts with is the name up to its first full stop, at most 100 bytes.
    const std::string name(paths::file_name(original));
    const std::string start = name.substr(0, std::min<std::size_t>(name.find('.'), 100));
    std::string found;
    fs::file_time_type newest{};
    for (const auto& [trash, relative_to] : trashes) {
        std::error_code ec;
        for (fs::directory_iterator it(fs::path(trash) / "info", ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string info = it->path().filename().string();
            if (info.rfind(start, 0) != 0 || !info.ends_with(INFO_ENDING))
                continue;
            if (trashinfo_path(it->path(), relative_to) != original)
                continue;
            const fs::path stored =
                fs::path(trash) / "files" / info.substr(0, info.size() - INFO_ENDING.size());
            const auto when = fs::last_write_time(it->path(), ec);
            if (ec || !fs::exists(fs::symlink_status(stored)))
                continue;
            if (found.empty() || when > newest) {
                found = stored.string();
                newest = when;
            }
        }
    }
    return found;
}

Outcome<void> restore_trashed(const std::string& trashed, int folder, const std::string& name,
                              std::string_view shown) {
    auto moved = files::rename_no_replace(AT_FDCWD, trashed, folder, name, shown);
    if (!moved.ok())
        return moved;
    ::unlink(info_file_of(trashed).c_str());
    return Outcome<void>::success();
}

}  // namespace tunvera::tag_utils::trash
