#pragma once
// Output naming: the new file name from the user's template, the target folder and a free
// path with a numeric suffix.
#include <optional>
#include <string>
#include <string_view>

namespace tunvera::tags {

// Keeps letters (Lu Ll Lt Lm Lo), numerals (Nd Nl No), space, ".", "_" and "-"; drops
// everything else; trims the ends.
std::string sanitize_filename(std::string_view name);

struct OutputPlan {
    std::string new_path;  // with any collision suffix
    std::string new_name;  // without it
    std::string target_dir;
    bool is_moving_to_new_dir = false;
};

// May create the target folder. Throws std::filesystem::filesystem_error when it cannot.
OutputPlan plan_output_path(const std::string& file_path, const std::string& title,
                            const std::string& artist, const std::string& album,
                            const std::string& format_str,
                            const std::optional<std::string>& output_dir);

// `name` with "_" and `counter` put before its extension (the part from the last full stop,
// unless every full stop leads the name, which then has none): "a.mp3" -> "a_2.mp3",
// ".mp3" -> ".mp3_2".
std::string suffixed_name(std::string_view name, unsigned counter);

}  // namespace tunvera::tags
