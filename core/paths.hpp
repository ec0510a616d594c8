#pragma once
// Path texts as the user's file system spells them: no normalisation beyond what each
// function states, no resolving of links, exact text comparisons.
#include <filesystem>
#include <string>
#include <string_view>

namespace tunvera::paths {

// The absolute form: joined to the current working directory when relative (empty means
// that folder), empty and "." parts dropped, each ".." dropped with the part before it
// (at the root simply dropped). Exactly two leading separators stay two; three or more
// become one. Need not exist.
std::string absolute_form(std::string_view path);
// Whether `path` is already its own absolute form (absolute_form would give it back as is),
// found without building anything.
bool is_absolute_form(std::string_view path);

// The text before the last separator, trailing separators removed unless nothing would be
// left ("/x.mp3" -> "/"); empty when the path has no separator.
std::string folder_part(std::string_view path);

// One separator between folder and name; none when the folder is empty or already ends
// with one. Nothing else is changed.
std::string join(std::string_view folder, std::string_view name);

// The final part of a path (after the last separator).
std::string_view file_name(std::string_view path);

// The user's home folder: $HOME, else the account's home folder, else "/".
std::filesystem::path home_folder();

}  // namespace tunvera::paths
