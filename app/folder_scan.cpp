#include "app/folder_scan.hpp"

#include <dirent.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string_view>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tunvera::app {

namespace fs = std::filesystem;

namespace {

// Names that are not valid UTF-8 cannot travel in the JSON reply and could not be sent
// back as the same path; they are left out, with a note on standard error, and named to the
// page in a displayable form.
// `below` is the folder's path below the scanned one ("" for that one itself).
struct Place {
    const std::string& absolute;
    const std::string& below;
};

bool usable_name(const Place& at, const std::string& name, bool folder,
                 std::vector<LeftOut>* left_out) {
    if (text::is_valid_utf8(name))
        return true;
    std::cerr << "Skipping a file whose name is not valid UTF-8 in " << at.absolute << std::endl;
    if (left_out)
        left_out->push_back(LeftOut{text::displayable_utf8(paths::join(at.absolute, name)),
                                    at.below.empty() ? name : paths::join(at.below, name), folder});
    return false;
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);  // follows links: a link to a folder counts
}

// What the walk needs to know of an entry. The listing's own type answers it without a
// stat call in the common case; links and file systems that give no type are asked.
enum class Kind { folder_to_enter, folder_not_entered, other };

Kind kind_of(const dirent& entry, const std::string& path) {
    switch (entry.d_type) {
        case DT_DIR:
            return Kind::folder_to_enter;
        case DT_LNK:
            // A link to a folder counts as a folder but is never entered: a loop would not end.
            return is_folder(path) ? Kind::folder_not_entered : Kind::other;
        case DT_UNKNOWN: {
            std::error_code ec;
            auto status = fs::symlink_status(path, ec);
            if (fs::is_directory(status))
                return Kind::folder_to_enter;
            if (fs::is_symlink(status) && is_folder(path))
                return Kind::folder_not_entered;
            return Kind::other;
        }
        default:
            return Kind::other;
    }
}

// While an identification runs (or after a run was killed during one), the clip of x.mp3
// lies beside it as x.mp3.temp_snippet.mp3: ours, never a song of its own.
void drop_our_clips(std::vector<std::string>& names) {
    constexpr std::string_view clip_ending = ".temp_snippet.mp3";
    const std::set<std::string> present(names.begin(), names.end());
    std::erase_if(names, [&](const std::string& name) {
        return name.size() > clip_ending.size() && name.ends_with(clip_ending) &&
               present.contains(name.substr(0, name.size() - clip_ending.size()));
    });
}

// `absolute` is the folder's absolute form, worked out once: a name holds no separator, so
// joining it afterwards gives the same text as making each file's path absolute.
void walk(const std::string& folder, const std::string& absolute, const std::string& below,
          std::vector<std::string>& files, std::vector<LeftOut>* left_out) {
    const Place at{absolute, below};
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir)
        return;                           // unreadable folders are skipped
    std::vector<std::string> subfolders;  // names
    std::vector<std::string> found;       // names of the files to list
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool mp3 = text::ends_with_mp3_ignoring_case(name);
        // Only folders and names ending in .mp3 matter; everything else needs no look.
        if (!mp3 && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
            continue;
        std::string path = paths::join(folder, name);
        Kind kind = kind_of(*entry, path);
        if (kind == Kind::folder_to_enter) {
            if (usable_name(at, name, true, left_out))
                subfolders.push_back(std::move(name));
        } else if (kind == Kind::other && mp3 && usable_name(at, name, false, left_out)) {
            found.push_back(std::move(name));
        }
    }
    dir.reset();
    drop_our_clips(found);
    for (const auto& name : found)
        files.push_back(paths::join(absolute, name));
    for (const auto& sub : subfolders)
        walk(paths::join(folder, sub), paths::join(absolute, sub),
             below.empty() ? sub : paths::join(below, sub), files, left_out);
}

}  // namespace

Outcome<std::vector<std::string>> scan_folder(const std::string& folder_path,
                                              bool include_subfolders,
                                              std::vector<LeftOut>* left_out) {
    using Result = Outcome<std::vector<std::string>>;
    std::string folder = text::trim(folder_path);
    if (folder.empty() || !is_folder(folder))
        return Result::failure(FailureKind::file_error, "Invalid directory path");

    std::vector<std::string> files;
    if (include_subfolders) {
        walk(folder, paths::absolute_form(folder), "", files, left_out);
        return Result::success(std::move(files));
    }
    std::vector<std::string> found;
    const std::string absolute = paths::absolute_form(folder);
    const std::string top;
    const Place at{absolute, top};
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (!text::ends_with_mp3_ignoring_case(name))
            continue;
        std::error_code ec;
        if (!entry.is_regular_file(ec))
            continue;  // follows links
        if (!usable_name(at, name, false, left_out))
            continue;
        found.push_back(std::move(name));
    }
    drop_our_clips(found);
    for (const auto& name : found)
        files.push_back(paths::absolute_form(paths::join(folder, name)));
    return Result::success(std::move(files));
}

}  // namespace tunvera::app
