#pragma once
// The settings store: the user's preferences in one JSON file, read afresh and rewritten
// whole by every operation.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace tunvera::config_store {

// A settings file larger than this counts as unreadable; one nested deeper, as malformed.
constexpr std::size_t MAX_SETTINGS_BYTES = 1u << 20;
constexpr unsigned MAX_SETTINGS_DEPTH = 1000;

// The five settings with their defaults, in their fixed order.
const boost::json::object& DEFAULT_CONFIG();

// Works out the settings folder and file from the environment; call once at start-up.
void init_paths();
const std::filesystem::path& APP_SUPPORT_DIR();
const std::filesystem::path& CONFIG_FILE();

// All members of the file with the missing defaults added after them (in memory only). A
// missing, unreadable, malformed or non-object file is replaced by the defaults; a
// file_error when that replacement cannot be written.
Outcome<boost::json::object> load_config();

// Writes the whole object (atomically: a temporary file in the same folder, flushed, then
// renamed over the old one, keeping its permission bits). A link is written through: the
// file it points to is replaced. A file_error "Cannot write settings: path: reason" when
// the folder cannot be made or the file cannot be written.
Outcome<void> save_config(const boost::json::object& config);

Outcome<boost::json::object> _init_config();

// The five settings as POST /api/save-settings sends them.
struct SettingsRequest {
    std::string workflow_mode;
    std::string rename_format;
    std::string save_dest_type;
    std::int64_t snippet_start = 0;
    std::int64_t snippet_duration = 0;
};

// The five settings as the file holds them: each value as it is there, whatever its JSON
// type (values read are never checked), or its default when the file lacks it.
struct Settings {
    boost::json::value workflow_mode;
    boost::json::value rename_format;
    boost::json::value save_dest_type;
    boost::json::value snippet_start;
    boost::json::value snippet_duration;
};

// Stores the five values, the file's other members kept.
Outcome<void> update_settings(const SettingsRequest& settings);

// The five settings, read afresh.
Outcome<Settings> read_settings();

// The file's text: one member per line, 4-space indents, pure ASCII (\u escapes with
// lower-case hex), no line feed after the closing brace.
std::string layout_json(const boost::json::object& config);

// Parses a settings file's text; nothing when it is malformed or not an object.
std::optional<boost::json::object> parse_settings_text(std::string_view text);

}  // namespace tunvera::config_store
