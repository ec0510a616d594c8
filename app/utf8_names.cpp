/*
 * Gives a file whose name is not valid UTF-8 the name its bytes spell in Windows-1252. Only the
 * last part of a path is converted; the folder part keeps its bytes, since those folders are not
 * renamed. The rename first judges the request as text, then opens the folder and does its check
 * and the rename through that one descriptor. The hex pair stands apart and carries raw bytes as
 * text.
 */
#include "app/utf8_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tunvera::app {

std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because 0xE9 in a signed char would be negative and index before DIGITS. As 233 it
    // gives 14 and 9, so "e9".
    for (unsigned char byte : bytes) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0xF];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // With an even length hex[i + 1] below stays in range; empty text passes and gives empty
    // bytes.
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}

namespace {

// The folder part and the last name of a relative path.
std::pair<std::string_view, std::string_view> split_last(std::string_view relative) {
    // "a/b/c" gives "a/b" and "c"; "a/" gives an empty name, which the rename refuses. Both views
    // point into the caller's text.
    const auto cut = relative.rfind('/');
    if (cut == std::string_view::npos)
        return {{}, relative};
    return {relative.substr(0, cut), relative.substr(cut + 1)};
}

}  // namespace

std::string utf8_path(const std::string& absolute_root, std::string_view relative) {
    auto [folder, name] = split_last(relative);
    std::string path = folder.empty() ? absolute_root : paths::join(absolute_root, folder);
    return paths::join(path, text::windows1252_to_utf8(name));
}

Utf8Rename rename_to_utf8(const std::string& folder_path, std::string_view relative) {
    auto refuse = [](std::string why) {
        return Utf8Rename{std::move(why), Outcome<std::string>{}};
    };
    const std::string root = text::trim(folder_path);
    std::error_code ec;
    if (root.empty() || !std::filesystem::is_directory(root, ec))
        return refuse("Invalid directory path");
    auto [folder, name] = split_last(relative);
    // A NUL would cut the name short at c_str() and lead to another file. Dots are tested in the
    // last name only; the folder part is left to open_folder_below.
    if (relative.empty() || relative.front() == '/' || name.empty() || name == "." ||
        name == ".." || relative.find('\0') != std::string_view::npos)
        return refuse("The name is outside the scanned folder");
    // Converting twice would garble: "é" is the bytes C3 A9, which Windows-1252 reads as "Ã©".
    if (text::is_valid_utf8(name))
        return refuse("The name is valid UTF-8 already");
    auto opened = files::open_folder_below(root, folder);
    if (!opened.ok()) {
        if (opened.code == std::errc::invalid_argument ||
            opened.code == std::errc::too_many_symbolic_link_levels ||
            opened.code == std::errc::not_a_directory)
            return refuse("The name is outside the scanned folder");
        if (opened.code == std::errc::no_such_file_or_directory)
            return refuse("File not found");
        return Utf8Rename{{}, Outcome<std::string>::failure_of(opened)};
    }
    // Borrowed from `opened`, which has to live until the flush at the end.
    const int dir = opened.value->get();
    const std::string from(name);
    struct stat info {};
    // The entry itself is looked at, so a link to a folder does not count as a folder here.
    if (::fstatat(dir, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode))
        return refuse("File not found");
    const std::string to = text::windows1252_to_utf8(name);
    const std::string absolute = paths::absolute_form(root);
    const std::string shown =
        text::displayable_utf8(folder.empty() ? absolute : paths::join(absolute, folder));
    auto renamed = files::rename_no_replace(dir, from, to, shown);
    if (!renamed.ok()) {
        if (renamed.code == std::errc::file_exists)
            return Utf8Rename{
                {},
                Outcome<std::string>::failure(
                    FailureKind::file_error,
                    "A file named \"" + to + "\" is there already in " + shown, renamed.code)};
        return Utf8Rename{{}, Outcome<std::string>::failure_of(renamed)};
    }
    // The new name must outlive a power cut as the old one would have.
    (void)files::flush_to_disk(dir);
    // A failed flush is ignored, since the rename has already taken place.
    return Utf8Rename{{}, Outcome<std::string>::success(utf8_path(absolute, relative))};
}

}  // namespace tunvera::app
