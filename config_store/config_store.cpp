#include "config_store/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_stack.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/files.hpp"
#include "core/places.hpp"

namespace tunvera::config_store {

namespace json = boost::json;
namespace fs = std::filesystem;

const json::object& DEFAULT_CONFIG() {
    static const json::object defaults{{"workflow_mode", "manual"},
                                       {"rename_format", ""},
                                       {"save_dest_type", "inplace"},
                                       {"snippet_start", 15},
                                       {"snippet_duration", 10}};
    return defaults;
}

namespace {
fs::path g_app_support_dir;
fs::path g_config_file;
}  // namespace

void init_paths() {
    g_app_support_dir = places::settings_dir();
    g_config_file = g_app_support_dir / "config.json";
}

const fs::path& APP_SUPPORT_DIR() {
    return g_app_support_dir;
}
const fs::path& CONFIG_FILE() {
    return g_config_file;
}

namespace {

void append_escaped(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    auto hex4 = [&out](unsigned v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04x", v);
        out += buf;
    };
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        hex4(c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Strings from Boost.JSON are valid UTF-8, so the sequence length is trustworthy.
        int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        char32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
        for (int k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            hex4(0xD800 + (cp >> 10));
            hex4(0xDC00 + (cp & 0x3FF));
        } else {
            hex4(cp);
        }
    }
    out += '"';
}

void append_double(std::string& out, double d) {
    // A number too large for a double (2e308 in a hand-edited file) reads as infinity; it is
    // written back as a number that reads as infinity again, so the file stays valid JSON.
    if (std::isinf(d)) {
        out += d > 0 ? "1e999" : "-1e999";
        return;
    }
    // The shortest text that reads back as exactly this double; the settings reader rounds
    // correctly, so a file does not drift with every save.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string text(buf, end);
    // Keep a fraction mark so the value reads back as the same (non-integer) number.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    out += text;
}

void append_value(std::string& out, const json::value& v, int depth);

void append_container_items(std::string& out, const json::value& v, int depth) {
    std::string indent(std::size_t{4} * (depth + 1), ' ');
    bool first = true;
    auto separator = [&] {
        if (!first)
            out += ',';
        out += '\n';
        out += indent;
        first = false;
    };
    if (v.is_object()) {
        for (const auto& member : v.get_object()) {
            separator();
            append_escaped(out, member.key());
            out += ": ";
            append_value(out, member.value(), depth + 1);
        }
    } else {
        for (const auto& element : v.get_array()) {
            separator();
            append_value(out, element, depth + 1);
        }
    }
    out += '\n';
    out += std::string(std::size_t{4} * depth, ' ');
}

void append_value(std::string& out, const json::value& v, int depth) {
    switch (v.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
            out += std::to_string(v.get_int64());
            break;
        case json::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case json::kind::double_:
            append_double(out, v.get_double());
            break;
        case json::kind::string:
            append_escaped(out, v.get_string());
            break;
        case json::kind::array:
        case json::kind::object: {
            const bool is_object = v.is_object();
            const bool empty = is_object ? v.get_object().empty() : v.get_array().empty();
            out += is_object ? '{' : '[';
            if (!empty)
                append_container_items(out, v, depth);
            out += is_object ? '}' : ']';
            break;
        }
    }
}

// Where the settings are written: the file a link points to (a dotfiles setup keeps its link
// and its file changes), unless what it points to is not a settings file (a device, a
// folder, a missing folder), which the link itself then gives way to.
fs::path write_target(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_symlink(file, ec))
        return file;
    fs::path target = fs::weakly_canonical(file, ec);
    if (ec)
        return file;
    auto status = fs::status(target, ec);
    if ((fs::exists(status) && !fs::is_regular_file(status)) ||
        !fs::is_directory(target.parent_path(), ec))
        return file;
    return target;
}

}  // namespace

std::string layout_json(const json::object& config) {
    std::string out;
    append_value(out, config, 0);
    return out;
}

namespace {

// Builds the value as Boost.JSON's own parser does, except that every number with a fraction
// or an exponent is read from its text with std::from_chars, which rounds correctly: Boost's
// quicker reading can be a unit in the last place off, or give NaN for "0e457", and a
// hand-edited file would then change a little with every save.
struct SettingsHandler {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value_stack st;
    std::string number;  // the parts of a number split across input pieces

    SettingsHandler() { st.reset(); }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        number.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        number.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view s, json::error_code&) {
        number.append(s.data(), s.size());
        double exact = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Out of range keeps Boost's reading: infinity for 2e308.
        if (ec == std::errc() && end == number.data() + number.size())
            d = exact;
        else if (std::isnan(d))
            d = 0.0;
        number.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

namespace {

// The file's text, or nothing when it is not a settings file that can be read: opened without
// waiting (a FIFO in its place must not hold the service), a regular file on the descriptor
// opened, and at most MAX_SETTINGS_BYTES long (a link to /dev/zero would never end).
std::optional<std::string> read_settings_file(const fs::path& file) {
    auto opened = files::open_regular(file.string());
    if (!opened.ok() || opened.value->info.st_size > static_cast<off_t>(MAX_SETTINGS_BYTES))
        return std::nullopt;
    std::string text;
    // Longer than the limit: it grew while being read.
    if (files::read_all(opened.value->fd.get(), text, MAX_SETTINGS_BYTES))
        return std::nullopt;
    return text;
}

}  // namespace

std::optional<json::object> parse_settings_text(std::string_view text) {
    // Deeper than the parser's default of 32: any file the store writes must read back.
    json::parse_options options;
    options.max_depth = MAX_SETTINGS_DEPTH;
    json::basic_parser<SettingsHandler> parser{options};
    json::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || !parser.done() || used != text.size())
        return std::nullopt;
    json::value v = parser.handler().st.release();
    if (!v.is_object())
        return std::nullopt;
    return std::move(v.get_object());
}

Outcome<void> save_config(const json::object& config) {
    auto cannot = [](const std::string& path_reason, std::error_code ec) {
        return Outcome<void>::failure(FailureKind::file_error,
                                      "Cannot write settings: " + path_reason, ec);
    };
    std::error_code ec;
    fs::create_directories(APP_SUPPORT_DIR(), ec);
    if (ec)
        return cannot(files::path_reason(APP_SUPPORT_DIR().string(), ec), ec);
    // Replaced in one step, so a crash leaves the old settings or the new ones; the file
    // written keeps its permission bits.
    const fs::path file = write_target(CONFIG_FILE());
    unsigned mode = 0644;
    if (struct stat st{}; ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    auto written = files::write_file_atomically(file.string(), layout_json(config), mode);
    if (!written.ok())
        return cannot(written.error, written.code);
    return Outcome<void>::success();
}

Outcome<json::object> _init_config() {
    json::object config = DEFAULT_CONFIG();
    auto saved = save_config(config);
    if (!saved.ok())
        return Outcome<json::object>::failure_of(saved);
    return Outcome<json::object>::success(std::move(config));
}

Outcome<json::object> load_config() {
    std::error_code ec;
    if (!fs::exists(CONFIG_FILE(), ec) && !ec)
        return _init_config();
    auto text = read_settings_file(CONFIG_FILE());
    if (!text)
        return _init_config();
    auto config = parse_settings_text(*text);
    if (!config)
        return _init_config();
    for (const auto& member : DEFAULT_CONFIG())
        if (!config->contains(member.key()))
            config->emplace(member.key(), member.value());
    return Outcome<json::object>::success(std::move(*config));
}

Outcome<void> update_settings(const SettingsRequest& settings) {
    auto loaded = load_config();
    if (!loaded.ok())
        return Outcome<void>::failure_of(loaded);
    json::object& config = *loaded.value;
    config["workflow_mode"] = settings.workflow_mode;
    config["rename_format"] = settings.rename_format;
    config["save_dest_type"] = settings.save_dest_type;
    config["snippet_start"] = settings.snippet_start;
    config["snippet_duration"] = settings.snippet_duration;
    return save_config(config);
}

Outcome<Settings> read_settings() {
    auto loaded = load_config();
    if (!loaded.ok())
        return Outcome<Settings>::failure_of(loaded);
    // load_config has given every key that the file lacks its default.
    const json::object& config = *loaded.value;
    return Outcome<Settings>::success(Settings{
        config.at("workflow_mode"), config.at("rename_format"), config.at("save_dest_type"),
        config.at("snippet_start"), config.at("snippet_duration")});
}

}  // namespace tunvera::config_store
