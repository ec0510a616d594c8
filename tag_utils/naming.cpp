/*
 * Turns tag values and a template into an output name, a target folder and a path not yet in use,
 * gathered in an OutputPlan. The flat route fills the template as one string and sanitizes it
 * once, so a slash in it disappears. The layout route splits the template at its slashes first and
 * sanitizes each filled part, so a slash inside a tag value cannot make a folder. Both routes
 * finish with the collision check, which reads the plan's folder, target directory, name and name
 * limit, so those must be set before it runs.
 */
#include "tag_utils/naming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tunvera::tag_utils {

namespace {

// Stands in for an empty template in both routes.
constexpr std::string_view BUILT_IN_TEMPLATE = "{artist} - {title}";

// The slash is absent on purpose: sanitizing thereby turns "AC/DC" into "ACDC" and keeps it one
// path part.
bool is_kept_punctuation(char32_t c) {
    return c == ' ' || c == '.' || c == '_' || c == '-';
}

// Every occurrence, left to right; the inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view value) {
    // The placeholder must not be empty: an empty one would match at `pos` each time and the loop
    // would not end.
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

// The result is a view into `value` or `fallback`, so it must be used while both still live. A
// value of spaces alone counts as filled.
std::string_view or_fallback(const std::string& value, std::string_view fallback) {
    return value.empty() ? fallback : std::string_view(value);
}

// Anything at that name of the plan's folder: a file, a folder, or a link whose target exists.
bool something_exists(const OutputPlan& plan, const std::string& path) {
    struct stat st {};
    // Without a held folder the whole path is looked up. With one, only the last name is, relative
    // to the open descriptor, so the answer concerns the folder that was opened even if its path
    // leads elsewhere by now.
    if (!plan.folder)
        return ::stat(path.c_str(), &st) == 0;
    return ::fstatat(plan.folder->get(), std::string(paths::file_name(path)).c_str(), &st, 0) == 0;
}

// The valid characters of `text` (a byte that is no character at all is dropped like a
// symbol), composed to NFC.
std::string composed(std::string_view text) {
    // Invalid bytes are taken out first because utf8proc_map fails on the whole string when it
    // meets one.
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                  static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
        // Moving on by a single byte finds the next valid character and keeps the loop advancing:
        // "a", 0xFF, "b" gives "ab".
        if (n <= 0) {
            ++pos;
            continue;
        }
        valid.append(text.substr(pos, static_cast<std::size_t>(n)));
        pos += static_cast<std::size_t>(n);
    }
    // utf8proc_map allocates this buffer with malloc, so it is released with free once copied. On
    // failure it stays null, and the valid text is returned uncomposed.
    utf8proc_uint8_t* out = nullptr;
    const auto length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                     static_cast<utf8proc_ssize_t>(valid.size()), &out,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0)
        return valid;
    std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    std::free(out);
    return result;
}

// Where the extension starts: at the last full stop, unless every full stop leads the name.
std::size_t extension_start(std::string_view name) {
    std::size_t last_dot = name.rfind('.');
    std::size_t first_other = name.find_first_not_of('.');
    // "a.b.mp3" has its last stop at 3, past the first other character at 0, so the extension
    // starts at 3. In ".mp3" the stop at 0 comes before the "m" at 1, so the whole name is base.
    bool has_extension = last_dot != std::string_view::npos &&
                         first_other != std::string_view::npos && last_dot > first_other;
    return has_extension ? last_dot : name.size();
}

// At most `limit` bytes of `text`, cut before a character, spaces left at the cut removed.
std::string cut_to(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    std::size_t end = limit;
    // `text[end]` is the first byte left out; while it is a UTF-8 continuation byte, the cut would
    // split a character. "aé" is three bytes: with a limit of 2, `end` steps back to 1 and "a"
    // remains.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text::trim(text.substr(0, end));
}

// The name cut before its extension so that the whole fits in `limit` bytes.
std::string fit_name(std::string_view name, std::size_t limit) {
    if (limit == 0 || name.size() <= limit)
        return std::string(name);
    std::size_t ext = extension_start(name);
    std::string_view extension = name.substr(ext);
    // An extension that fills the limit leaves no room for a base, and the subtraction below would
    // reach zero or wrap, so the name is cut as plain text. Otherwise "abcdef.mp3" with a limit of
    // 8 becomes "abcd.mp3".
    if (extension.size() >= limit)
        return cut_to(name, limit);
    return cut_to(name.substr(0, ext), limit - extension.size()) + std::string(extension);
}

// Ties a placeholder to its NameValues field through a member pointer, so one table serves both
// the filling and the search for a fallback.
struct Placeholder {
    std::string_view text;
    std::string_view fallback;
    std::string NameValues::*value;
};

// In the order they are filled; the first three take their fallback as they are filled.
const std::array<Placeholder, 7> PLACEHOLDERS = {{
    {"{title}", "Unknown_Title", &NameValues::title},
    {"{artist}", "Unknown_Artist", &NameValues::artist},
    {"{album}", "Unknown_Album", &NameValues::album},
    {"{year}", "Unknown_Year", &NameValues::year},
    {"{genre}", "Unknown_Genre", &NameValues::genre},
    {"{label}", "Unknown_Label", &NameValues::label},
    {"{track}", "Unknown_Track", &NameValues::track},
}};

// Tied to the table's order: title, artist and album must stay its first three rows. The other
// fields are filled in even when empty, and their fallback is used only if the whole part comes
// out empty.
constexpr std::size_t FILLED_AS_THEY_COME = 3;

// "3" -> "03", "3/12" -> "03", "012" -> "12"; anything else as it is.
std::string track_text(std::string_view track) {
    std::string t = text::trim(track);
    std::size_t digits = t.find_first_not_of("0123456789");
    std::string_view number = std::string_view(t).substr(0, digits);
    if (number.empty())
        return std::string(track);
    // When the text is all digits, `digits` is npos and there is no rest to check. Otherwise the
    // rest must be a slash with at least one digit and nothing else, so "3/" and "3/x" are
    // returned unchanged.
    if (digits != std::string::npos) {
        std::string_view rest = std::string_view(t).substr(digits);
        if (rest.size() < 2 || rest[0] != '/' ||
            rest.find_first_not_of("0123456789", 1) != std::string_view::npos)
            return std::string(track);
    }
    // Leading zeros go before the padding, so "012" gives "12" and "7" gives "07". A number of
    // zeros alone keeps one, and "000" ends as "00".
    std::size_t nonzero = number.find_first_not_of('0');
    std::string out(nonzero == std::string_view::npos ? "0" : number.substr(nonzero));
    if (out.size() < 2)
        out.insert(0, 2 - out.size(), '0');
    return out;
}

// The fallback of the placeholder standing first in `part`, or empty when it holds none.
std::string_view first_fallback(std::string_view part) {
    std::size_t best = std::string_view::npos;
    std::string_view fallback;
    for (const auto& p : PLACEHOLDERS) {
        std::size_t at = part.find(p.text);
        // An absent placeholder gives npos, which is never below `best`. In "{year} - {artist}"
        // the artist is found first, at 9, then the year at 0 replaces it, so the fallback is
        // "Unknown_Year".
        if (at < best) {
            best = at;
            fallback = p.fallback;
        }
    }
    return fallback;
}

std::string filled_part(std::string_view part, const NameValues& values) {
    std::string filled(part);
    for (std::size_t i = 0; i < PLACEHOLDERS.size(); ++i) {
        const auto& p = PLACEHOLDERS[i];
        std::string value = values.*p.value;
        if (p.value == &NameValues::track)
            value = track_text(value);
        if (i < FILLED_AS_THEY_COME && value.empty())
            value = p.fallback;
        filled = replace_all(filled, p.text, value);
    }
    std::string clean = sanitize_filename(filled);
    // These two names would mean the folder itself or its parent. Returned as empty, they get a
    // fallback or are dropped in `layout_parts`.
    return clean == "." || clean == ".." ? std::string() : clean;
}

// The free path in the target folder: the name itself, or with the first free suffix. The
// source's own path is never taken as in the way.
void take_free_path(OutputPlan& plan, const std::string& file_path) {
    plan.new_path = paths::join(plan.target_dir, plan.new_name);
    if (paths::absolute_form(plan.new_path) != paths::absolute_form(file_path)) {
        // Each suffix is put on `new_name`, not on the previous attempt: "a.mp3", "a_1.mp3",
        // "a_2.mp3". The result is only a first choice, since the name can be taken before the
        // file is placed.
        for (unsigned counter = 1; something_exists(plan, plan.new_path); ++counter) {
            plan.new_path =
                paths::join(plan.target_dir, suffixed_name(plan.new_name, counter, plan.name_max));
        }
    }
}

Outcome<OutputPlan> folder_refused(const std::string& folder, std::error_code ec) {
    return Outcome<OutputPlan>::failure(FailureKind::file_error, folder + ": " + ec.message(), ec);
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
    // Composing has to come first: a combining accent alone is neither letter nor numeral, so an
    // "e" followed by one would lose its accent in the filter below.
    const std::string nfc = composed(name);
    std::string kept;
    kept.reserve(nfc.size());
    std::size_t pos = 0;
    while (pos < nfc.size()) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(nfc.data() + pos),
                                  static_cast<utf8proc_ssize_t>(nfc.size() - pos), &cp);
        if (n <= 0) {  // none left by `composed`
            ++pos;
            continue;
        }
        auto c = static_cast<char32_t>(cp);
        if (text::is_letter_or_numeral(c) || is_kept_punctuation(c)) {
            kept.append(std::string_view(nfc).substr(pos, static_cast<std::size_t>(n)));
        }
        pos += static_cast<std::size_t>(n);
    }
    // Trimming comes last because dropped symbols can leave spaces at the ends: "? Song" is "
    // Song" by now.
    return text::trim(kept);
}

std::string suffixed_name(std::string_view name, unsigned counter, std::size_t name_max) {
    std::size_t ext = extension_start(name);
    std::string_view base = name.substr(0, ext);
    std::string tail = "_" + std::to_string(counter) + std::string(name.substr(ext));
    // The first test makes 0 mean no limit and keeps the subtraction from wrapping. "abcdef.mp3"
    // with counter 2 and a limit of 8 has the six-byte tail "_2.mp3", so two bytes of base stay:
    // "ab_2.mp3".
    if (name_max > tail.size() && base.size() + tail.size() > name_max)
        return cut_to(base, name_max - tail.size()) + tail;
    return std::string(base) + tail;
}

std::vector<std::string> layout_parts(std::string_view format_str, const NameValues& values,
                                      std::size_t name_max) {
    std::string_view tmpl = format_str.empty() ? BUILT_IN_TEMPLATE : format_str;
    std::vector<std::string_view> raw;
    // The last part is pushed before the loop ends, so `raw` holds at least one entry, and the
    // result always ends with a file name. For that part `slash - from` is huge and substr stops
    // at the end of the text.
    for (std::size_t from = 0;;) {
        std::size_t slash = tmpl.find('/', from);
        raw.push_back(tmpl.substr(from, slash - from));
        if (slash == std::string_view::npos)
            break;
        from = slash + 1;
    }
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const bool is_name = i + 1 == raw.size();
        std::string part = filled_part(raw[i], values);
        // Only a part with nothing left takes a fallback: "{genre}" without a genre becomes
        // "Unknown_Genre", while "{year} - {title}" without a year keeps "- " and the title. An
        // empty part from a doubled slash has no placeholder and is skipped.
        if (part.empty()) {
            std::string_view fallback = first_fallback(raw[i]);
            if (fallback.empty() && !is_name)
                continue;
            part = fallback.empty() ? "Unknown_Title" : std::string(fallback);
        }
        if (is_name) {
            // Added before the cut, so that the extension counts towards the limit.
            if (!text::ends_with_mp3_ignoring_case(part))
                part += ".mp3";
            part = fit_name(part, name_max);
        } else if (name_max > 0) {
            // `cut_to` would take a limit of 0 literally and return nothing, hence the check that
            // `fit_name` makes for itself.
            part = cut_to(part, name_max);
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

std::size_t name_limit(const std::string& folder) {
    constexpr std::size_t COMMON = 255;
    std::filesystem::path probe = folder.empty() ? "." : folder;
    std::error_code ec;
    // The folder may not have been made yet, so the nearest existing parent is asked. A relative
    // path runs out of parents and ends at ".", an absolute one at the root.
    while (!std::filesystem::exists(probe, ec) && probe.has_relative_path())
        probe = probe.parent_path().empty() ? "." : probe.parent_path();
    long limit = ::pathconf(probe.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : COMMON;
}

Outcome<OutputPlan> plan_layout_path(const std::string& file_path, const NameValues& values,
                                     const std::string& format_str,
                                     const std::optional<std::string>& output_dir) {
    std::string source_folder = paths::folder_part(file_path);
    std::string chosen = output_dir ? text::trim(*output_dir) : std::string();
    std::string base = chosen.empty() ? source_folder : chosen;

    OutputPlan plan;
    // Needed before the parts are filled, and so before the target folder is made; `name_limit`
    // copes with a folder that does not exist.
    plan.name_max = name_limit(base);
    auto parts = layout_parts(format_str, values, plan.name_max);
    plan.new_name = parts.back();
    parts.pop_back();
    plan.target_dir = base;
    for (const auto& folder : parts)
        plan.target_dir = paths::join(plan.target_dir, folder);
    // The target folder is the user's (a link there is followed); the layout's folders below
    // it are walked one by one and never through a link, so a link planted where one of them
    // goes cannot send the song elsewhere. A file where one must go fails the plan.
    std::error_code ec;
    if (!base.empty() && !std::filesystem::exists(base, ec)) {
        std::filesystem::create_directories(base, ec);
        if (ec)
            return folder_refused(base, ec);
    }
    // Starting at the number of parts means that no folder was made; the call sets it to the index
    // of the first one it makes.
    std::size_t first_made = parts.size();
    auto opened = files::make_folders_below(base, parts, &first_made);
    if (!opened.ok())
        return Outcome<OutputPlan>::failure_of(opened);
    plan.folder = std::make_shared<const files::Fd>(std::move(*opened.value));
    plan.layout_root = base;
    plan.layout_folders = parts;
    // Only the layout's own folders: the target folder itself stays, as without layout.
    if (first_made < parts.size()) {
        // With base "/m", parts A, B and C, and B the first one made, this joins up to "/m/A/B",
        // so A, which was there before, is left out.
        plan.made_from = base;
        for (std::size_t i = 0; i <= first_made; ++i)
            plan.made_from = paths::join(plan.made_from, parts[i]);
    }
    plan.is_moving_to_new_dir =
        paths::absolute_form(plan.target_dir) != paths::absolute_form(source_folder);
    take_free_path(plan, file_path);
    return Outcome<OutputPlan>::success(std::move(plan));
}

// The new descriptor replaces the held one only on success; on failure the plan stays as it was.
// The chosen path and `made_from` are not worked out again.
Outcome<void> reopen_layout_folders(OutputPlan& plan) {
    auto opened = files::make_folders_below(plan.layout_root, plan.layout_folders);
    if (!opened.ok())
        return Outcome<void>::failure_of(opened);
    plan.folder = std::make_shared<const files::Fd>(std::move(*opened.value));
    return Outcome<void>::success();
}

Outcome<OutputPlan> plan_output_path(const std::string& file_path, const std::string& title,
                                     const std::string& artist, const std::string& album,
                                     const std::string& format_str,
                                     const std::optional<std::string>& output_dir) {
    std::string filled = format_str.empty() ? std::string(BUILT_IN_TEMPLATE) : format_str;
    filled = replace_all(filled, "{title}", or_fallback(title, "Unknown_Title"));
    filled = replace_all(filled, "{artist}", or_fallback(artist, "Unknown_Artist"));
    filled = replace_all(filled, "{album}", or_fallback(album, "Unknown_Album"));

    OutputPlan plan;
    // The whole filled string is one name here, so "{artist}/{title}" makes no folder. `name_max`
    // stays 0 on this route, which leaves the name and its suffixes uncut.
    plan.new_name = sanitize_filename(filled);
    if (!text::ends_with_mp3_ignoring_case(plan.new_name))
        plan.new_name += ".mp3";

    std::string source_folder = paths::folder_part(file_path);
    std::string chosen = output_dir ? text::trim(*output_dir) : std::string();
    if (!chosen.empty()) {
        plan.target_dir = chosen;
        std::error_code ec;
        // A false answer with `ec` set means the check itself failed, not that the folder is
        // missing; creation is then skipped and that error is reported below.
        if (!std::filesystem::exists(plan.target_dir, ec) && !ec)
            std::filesystem::create_directories(plan.target_dir, ec);
        if (ec)
            return folder_refused(plan.target_dir, ec);
        plan.is_moving_to_new_dir =
            paths::absolute_form(plan.target_dir) != paths::absolute_form(source_folder);
    } else {
        plan.target_dir = source_folder;
        plan.is_moving_to_new_dir = false;
    }
    // Something there that is not a folder fails the save when the file is made, with the
    // file system's reason.
    if (auto opened = files::open_folder_below(plan.target_dir.empty() ? "." : plan.target_dir, "");
        opened.ok())
        plan.folder = std::make_shared<const files::Fd>(std::move(*opened.value));

    // Comes after the folder is opened so that names are looked up in the held folder; if it could
    // not be opened, the lookup goes by the full path.
    take_free_path(plan, file_path);
    return Outcome<OutputPlan>::success(std::move(plan));
}

}  // namespace tunvera::tag_utils
