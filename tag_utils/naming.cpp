#include "tag_utils/naming.hpp"

#include <sys/stat.h>
#include <utf8proc.h>

#include <filesystem>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tunvera::tags {

namespace {

constexpr std::string_view BUILT_IN_TEMPLATE = "{artist} - {title}";

bool is_kept_punctuation(char32_t c) {
    return c == ' ' || c == '.' || c == '_' || c == '-';
}

// Every occurrence, left to right; the inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view value) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(placeholder, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(text.substr(pos, hit - pos));
        out.append(value);
        pos = hit + placeholder.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string_view or_fallback(const std::string& value, std::string_view fallback) {
    return value.empty() ? fallback : std::string_view(value);
}

// Anything at that path: a file, a folder, or a link whose target exists.
bool something_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    std::size_t pos = 0;
    while (pos < name.size()) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + pos),
                                  static_cast<utf8proc_ssize_t>(name.size() - pos), &cp);
        if (n <= 0) {  // a byte that is no character at all is dropped like a symbol
            ++pos;
            continue;
        }
        auto c = static_cast<char32_t>(cp);
        if (text::is_letter_or_numeral(c) || is_kept_punctuation(c)) {
            kept.append(name.substr(pos, static_cast<std::size_t>(n)));
        }
        pos += static_cast<std::size_t>(n);
    }
    return text::trim(kept);
}

std::string suffixed_name(std::string_view name, unsigned counter) {
    std::size_t last_dot = name.rfind('.');
    std::size_t first_other = name.find_first_not_of('.');
    bool has_extension = last_dot != std::string_view::npos &&
                         first_other != std::string_view::npos && last_dot > first_other;
    std::string_view base = has_extension ? name.substr(0, last_dot) : name;
    std::string_view extension = has_extension ? name.substr(last_dot) : std::string_view{};
    std::string out(base);
    out += '_';
    out += std::to_string(counter);
    out += extension;
    return out;
}

OutputPlan plan_output_path(const std::string& file_path, const std::string& title,
                            const std::string& artist, const std::string& album,
                            const std::string& format_str,
                            const std::optional<std::string>& output_dir) {
    std::string filled = format_str.empty() ? std::string(BUILT_IN_TEMPLATE) : format_str;
    filled = replace_all(filled, "{title}", or_fallback(title, "Unknown_Title"));
    filled = replace_all(filled, "{artist}", or_fallback(artist, "Unknown_Artist"));
    filled = replace_all(filled, "{album}", or_fallback(album, "Unknown_Album"));

    OutputPlan plan;
    plan.new_name = sanitize_filename(filled);
    if (!text::ends_with_mp3_ignoring_case(plan.new_name))
        plan.new_name += ".mp3";

    std::string source_folder = paths::folder_part(file_path);
    std::string chosen = output_dir ? text::trim(*output_dir) : std::string();
    if (!chosen.empty()) {
        plan.target_dir = chosen;
        if (!std::filesystem::exists(plan.target_dir)) {
            std::filesystem::create_directories(plan.target_dir);
        }
        plan.is_moving_to_new_dir =
            paths::absolute_form(plan.target_dir) != paths::absolute_form(source_folder);
    } else {
        plan.target_dir = source_folder;
        plan.is_moving_to_new_dir = false;
    }

    plan.new_path = paths::join(plan.target_dir, plan.new_name);
    if (paths::absolute_form(plan.new_path) != paths::absolute_form(file_path)) {
        for (unsigned counter = 1; something_exists(plan.new_path); ++counter) {
            plan.new_path = paths::join(plan.target_dir, suffixed_name(plan.new_name, counter));
        }
    }
    return plan;
}

}  // namespace tunvera::tags
