/*
 * Paths are taken apart and put together purely as text; the system is asked only for the working
 * directory and the home folder. absolute_form and is_absolute_form are a pair: the second must
 * accept exactly what the first would leave unchanged, so a change to the root or part rules
 * belongs in both. The other text functions keep any "." or ".." they are given.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tunvera::paths {

std::string absolute_form(std::string_view path) {
    std::string full;
    if (path.empty() || path.front() != '/') {
        // Throws when the working directory cannot be read, which an absolute path never risks.
        full = std::filesystem::current_path().string();
        full += '/';
    }
    full += path;

    // Exactly two leading separators are kept as two (POSIX leaves their meaning open).
    std::size_t leading = 0;
    while (leading < full.size() && full[leading] == '/')
        ++leading;
    std::string root = leading == 2 ? "//" : "/";

    // Views into `full`, which must stay unchanged until `out` is built.
    std::vector<std::string_view> parts;
    std::string_view rest(full);
    rest.remove_prefix(leading);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (part.empty() || part == ".")
            continue;
        // "/a/b/../c" collects a and b, drops b, then adds c, giving "/a/c".
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }

    std::string out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    return out;
}

bool is_absolute_form(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return false;
    if (path == "/" || path == "//")
        return true;
    // After the root ("/", or "//" followed by a part), every part is non-empty and neither
    // "." nor "..".
    std::string_view rest = path.substr(path.size() > 2 && path[1] == '/' ? 2 : 1);
    while (true) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        // An empty part also stands for a trailing separator ("/a/") or a third leading one
        // ("///a").
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

std::string folder_part(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    std::string_view folder = path.substr(0, slash);
    while (!folder.empty() && folder.back() == '/')
        folder.remove_suffix(1);
    // Only separators stood before the name, so "//x.mp3" gives "/" as well.
    if (folder.empty())
        return "/";
    return std::string(folder);
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += name;
    return out;
}

std::string_view file_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    // The result points into the caller's text; it is empty when the path ends with a separator.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"))
        return home;
    // A later getpwuid call may overwrite this record, so the folder is copied into the result at
    // once.
    if (const passwd* account = getpwuid(getuid()); account && account->pw_dir)
        return account->pw_dir;
    return "/";
}

}  // namespace tunvera::paths
