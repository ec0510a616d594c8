#pragma once
// Output naming: the new file name from the user's template, the target folder and a free
// path with a numeric suffix.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/outcome.hpp"

namespace tunvera::tag_utils {

// Composes the text (NFC), so that a letter and its combining accent, as a macOS file name
// or a tag may spell it, count as the one accented letter; then keeps letters (Lu Ll Lt Lm
// Lo), numerals (Nd Nl No), space, ".", "_" and "-"; drops everything else; trims the ends.
std::string sanitize_filename(std::string_view name);

struct OutputPlan {
    std::string new_path;  // with any collision suffix
    std::string new_name;  // without it
    std::string target_dir;
    bool is_moving_to_new_dir = false;
    // The longest name the target's file system takes, in bytes, when names are shortened to
    // fit (a layout plan); 0 when they are left as they are.
    std::size_t name_max = 0;
    // The outermost folder this plan made for the layout's folders, empty when it made none:
    // a save that then fails removes what it made, when still empty.
    std::string made_from;
    // The target folder, held open since it was checked (a layout's folders opened one by one
    // below the target folder, none through a link): the file is placed relative to it, so a
    // folder swapped for a link meanwhile cannot send it elsewhere. Empty when it could not
    // be opened (something there that is not a folder): the save then fails with the reason.
    std::shared_ptr<const files::Fd> folder;
    // A layout plan's target folder and the folders below it, for reopen_layout_folders.
    std::string layout_root;
    std::vector<std::string> layout_folders;
};

// May create the target folder; fails with "folder: reason" (a file_error) when it cannot.
Outcome<OutputPlan> plan_output_path(const std::string& file_path, const std::string& title,
                                     const std::string& artist, const std::string& album,
                                     const std::string& format_str,
                                     const std::optional<std::string>& output_dir);

// The values a layout template can use. `track` is the track number of the file's own tag
// ("3", "3/12"); a numeric one is written with at least two digits.
struct NameValues {
    std::string title;
    std::string artist;
    std::string album;
    std::string year;
    std::string genre;
    std::string label;
    std::string track;
};

// The parts of a layout template, filled and filtered one by one: the folders below the
// target folder, then the file name (always last, with its ".mp3"). A `/` separates parts.
// A part left empty (or "." or "..") takes the fallback of its first placeholder; a folder
// part that held no placeholder is dropped instead. Each part is cut to `name_max` bytes on
// a character boundary (the file name before its extension); 0 leaves them whole.
std::vector<std::string> layout_parts(std::string_view format_str, const NameValues& values,
                                      std::size_t name_max);

// Like plan_output_path, with folders: the template's folder parts are made below the target
// folder (or the source's own one), never through a link (a part that is one fails the plan),
// names shortened to what that file system takes, and the move flag compares the final folder
// with the source's.
// Fails as plan_output_path does.
Outcome<OutputPlan> plan_layout_path(const std::string& file_path, const NameValues& values,
                                     const std::string& format_str,
                                     const std::optional<std::string>& output_dir);

// Walks a layout plan's folders again from its target folder, never through a link, making
// any that went meanwhile (an earlier save's tidying), and holds the folder as opened now.
// Fails as plan_layout_path does.
Outcome<void> reopen_layout_folders(OutputPlan& plan);

// The longest file name, in bytes, that the file system holding `folder` (or its nearest
// existing parent) takes.
std::size_t name_limit(const std::string& folder);

// `name` with "_" and `counter` put before its extension (the part from the last full stop,
// unless every full stop leads the name, which then has none): "a.mp3" -> "a_2.mp3",
// ".mp3" -> ".mp3_2". With `name_max`, the base is cut on a character boundary so that the
// result fits.
std::string suffixed_name(std::string_view name, unsigned counter, std::size_t name_max = 0);

}  // namespace tunvera::tag_utils
