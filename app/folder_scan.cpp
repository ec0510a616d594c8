#include "app/folder_scan.hpp"

#include <dirent.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tunvera::app {

namespace fs = std::filesystem;

namespace {

// Names that are not valid UTF-8 cannot travel in the JSON reply and could not be sent
// back as the same path; they are left out, with a note on standard error.
bool usable_name(const std::string& folder, const std::string& name) {
    if (text::is_valid_utf8(name))
        return true;
    std::cerr << "Skipping a file whose name is not valid UTF-8 in " << folder << std::endl;
    return false;
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);  // follows links: a link to a folder counts
}

void walk(const std::string& folder, std::vector<std::string>& files) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir)
        return;  // unreadable folders are skipped
    std::vector<std::string> subfolders;
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = paths::join(folder, name);
        if (is_folder(path)) {
            std::error_code ec;
            // Links to folders are not entered: a link loop would never end.
            if (!fs::is_symlink(path, ec) && usable_name(folder, name))
                subfolders.push_back(path);
            continue;
        }
        if (text::ends_with_mp3_ignoring_case(name) && usable_name(folder, name))
            files.push_back(paths::absolute_form(path));
    }
    dir.reset();
    for (const auto& sub : subfolders)
        walk(sub, files);
}

}  // namespace

Outcome<std::vector<std::string>> scan_folder(const std::string& folder_path,
                                              bool include_subfolders) {
    using Result = Outcome<std::vector<std::string>>;
    std::string folder = text::trim(folder_path);
    if (folder.empty() || !is_folder(folder))
        return Result::failure("Invalid directory path");

    std::vector<std::string> files;
    if (include_subfolders) {
        walk(folder, files);
        return Result::success(std::move(files));
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (!text::ends_with_mp3_ignoring_case(name))
            continue;
        std::error_code ec;
        if (!entry.is_regular_file(ec))
            continue;  // follows links
        if (!usable_name(folder, name))
            continue;
        files.push_back(paths::absolute_form(paths::join(folder, name)));
    }
    return Result::success(std::move(files));
}

}  // namespace tunvera::app
