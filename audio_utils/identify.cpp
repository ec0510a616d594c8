#include "audio_utils/identify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "audio_utils/match_extras.hpp"
#include "core/files.hpp"
#include "core/in_flight.hpp"
#include "core/places.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/turns.hpp"

namespace tunvera::audio_utils {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t smallest_usable_clip = 1024;

// How a media path is handed to ffprobe/ffmpeg: the file protocol and an absolute path, so
// that no file name is read as an option ("-i") or a protocol ("concat:x"). The path is only
// joined to the working directory, not tidied: ".." after a linked folder must keep meaning
// what the file system makes of it, or the tools would touch another file.
std::string media_argument(const std::string& path) {
    return "file:" + fs::absolute(path).string();
}

// ---- Same-file identifications take turns on the clip file (all on the loop thread). ----

// Clip files in use, each with the identifications waiting for it in order.
std::map<std::string, turns::Queue>& clip_turns() {
    static std::map<std::string, turns::Queue> queues;
    return queues;
}

// Different spellings of one folder ("a/x.mp3", "/w/a/x.mp3", a linked folder) give the
// same clip file, so the key is the real folder plus the clip's own name.
std::string clip_key(const std::string& clip_path) {
    std::error_code ec;
    fs::path full = fs::absolute(clip_path, ec);
    if (ec) {
        return clip_path;
    }
    fs::path folder = fs::canonical(full.parent_path(), ec);
    return ec ? full.string() : (folder / full.filename()).string();
}

// Holds the turn on a source's clip while an identification uses it and passes it on to
// the next identification of the same file at the end. The clip file itself stays recorded
// until it is removed: a run that ends without removing it leaves it to the next start.
struct ClipTurn {
    std::string key;
    turns::Turn turn;
    ClipTurn(std::string key_, turns::Turn turn_) : key(std::move(key_)), turn(std::move(turn_)) {}
    ~ClipTurn() {
        turn.release();
        auto& queues = clip_turns();
        if (auto found = queues.find(key); found != queues.end() && found->second.idle())
            queues.erase(found);
    }
    ClipTurn(const ClipTurn&) = delete;
    ClipTurn& operator=(const ClipTurn&) = delete;
};

// ---- Clip file steps ----

// A folder only we can enter, made at the first clip that cannot lie beside its source
// (a read-only disk or share, a folder the user cannot write, a name too long), and kept
// for the rest of the run.
Outcome<std::string> private_clip_folder() {
    static std::string made;
    std::error_code ec;
    if (!made.empty() && fs::is_directory(made, ec)) {
        return Outcome<std::string>::success(made);
    }
    const fs::path base = places::runtime_dir();
    for (;;) {
        std::string folder = (base / ("tunvera-clips-" + in_flight::random_letters(10))).string();
        in_flight::track_folder(folder);
        if (::mkdir(folder.c_str(), 0700) == 0) {
            made = folder;
            return Outcome<std::string>::success(made);
        }
        const int err = errno;
        in_flight::untrack(folder);
        if (err != EEXIST) {
            return Outcome<std::string>::failure(FailureKind::file_error,
                                                 files::path_reason(folder, err));
        }
    }
}

// The clip: its name and the file made under it. The tools get the file itself (ffmpeg's
// "/dev/fd/3", the decoder's descriptor), never the name: in a folder that others may
// write, a name re-made as a link between a check and a use would lead to their choice.
struct Clip {
    std::string path;
    files::Fd fd;
};

// The clip's file as the tools and the decoder open it.
std::string handle_path(int fd) {
    return "/dev/fd/" + std::to_string(fd);
}

void throw_removal(const std::string& clip, int err) {
    throw std::system_error(std::error_code(err, std::generic_category()),
                            "Could not remove " + clip);
}

// A new file for the clip at `path`. What already bears the name is removed first (a link
// itself, not what it names) as ffmpeg's "-y" would have replaced it; a name that keeps
// being taken again is left to whoever takes it. Empty when the folder takes no file.
Outcome<std::optional<Clip>> make_clip_file(const std::string& path) {
    using Made = Outcome<std::optional<Clip>>;
    in_flight::track(path);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto made = files::create_new(path);
        if (made.ok())
            return Made::success(Clip{path, std::move(*made.value)});
        const int err = made.code.value();
        if (err == EEXIST) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                throw_removal(path, errno);
            continue;
        }
        in_flight::untrack(path);
        if (err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG)
            return Made::success(std::nullopt);
        return Made::failure_of(made);
    }
    in_flight::untrack(path);
    return Made::success(std::nullopt);
}

// Where this identification's clip goes: beside the source when its folder takes a new
// file of that name, else in the private folder.
Outcome<Clip> place_clip(const std::string& beside) {
    auto made = make_clip_file(beside);
    if (!made.ok())
        return Outcome<Clip>::failure_of(made);
    if (*made.value)
        return Outcome<Clip>::success(std::move(**made.value));
    auto folder = private_clip_folder();
    if (!folder.ok()) {
        return Outcome<Clip>::failure_of(folder);
    }
    static unsigned long long count = 0;
    for (;;) {
        auto clip =
            make_clip_file(*folder.value + "/" + std::to_string(++count) + ".temp_snippet.mp3");
        if (!clip.ok())
            return Outcome<Clip>::failure_of(clip);
        if (*clip.value)
            return Outcome<Clip>::success(std::move(**clip.value));
    }
}

// Whether the clip's name still names the file made for it.
bool still_named(const Clip& clip) {
    struct stat ours {};
    struct stat named {};
    return clip.fd && ::fstat(clip.fd.get(), &ours) == 0 &&
           ::lstat(clip.path.c_str(), &named) == 0 && named.st_dev == ours.st_dev &&
           named.st_ino == ours.st_ino;
}

// Removes the clip if its name is still ours. unlink, not remove: a folder of that name is
// not ours; nor is a file that someone else has put under the name meanwhile. A clip that is
// not there is no error, also where unlinking says otherwise (a read-only disk refuses even
// to remove what does not exist).
std::error_code remove_clip(Clip& clip) {
    struct stat st {};
    if (clip.fd && !still_named(clip) && ::lstat(clip.path.c_str(), &st) == 0) {
        clip.fd.reset();
        in_flight::untrack(clip.path);
        return {};
    }
    clip.fd.reset();
    if (::unlink(clip.path.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        if (::lstat(clip.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENAMETOOLONG)) {
            in_flight::untrack(clip.path);
            return {};
        }
        return {err, std::generic_category()};
    }
    in_flight::untrack(clip.path);
    return {};
}

std::string removal_message(const std::string& clip, const std::error_code& ec) {
    return "Could not remove " + files::path_reason(clip, ec);
}

void remove_clip_or_throw(Clip& clip) {
    if (auto ec = remove_clip(clip)) {
        throw_removal(clip.path, ec.value());
    }
}

// How long ffprobe or ffmpeg may take over a file: a source that never gives its bytes
// (a FIFO put in its place) must not hold the identification for good. Generous, and
// growing with the file, since ffmpeg decodes from the start up to the clip.
std::chrono::milliseconds tool_time_limit(const std::string& file_path) {
    struct stat st {};
    const long long size = ::stat(file_path.c_str(), &st) == 0 ? st.st_size : 0;
    return std::chrono::seconds(10) + std::chrono::milliseconds(size / 1000);  // 1 s per MB
}

std::string timed_out_message(std::chrono::milliseconds limit) {
    return "ffmpeg did not finish cutting the clip within " + std::to_string(limit.count() / 1000) +
           " s";
}

// ffmpeg's exit status for one cut into the clip's file (emptied first), or the reason it
// could not be started or finished.
asio::awaitable<Outcome<int>> cut_clip(const std::string& file_path, const Clip& clip,
                                       std::int64_t start, std::int64_t duration,
                                       std::chrono::milliseconds limit) {
    if (::ftruncate(clip.fd.get(), 0) != 0 || ::lseek(clip.fd.get(), 0, SEEK_SET) != 0) {
        co_return Outcome<int>::failure_of(files::system_failure(clip.path, errno));
    }
    const std::vector<std::string> args = {"-y",
                                           "-i",
                                           media_argument(file_path),
                                           "-ss",
                                           std::to_string(start),
                                           "-t",
                                           std::to_string(duration),
                                           "-map",
                                           "0:a:0",
                                           "-c:a",
                                           "libmp3lame",
                                           "-f",
                                           "mp3",
                                           "file:" + handle_path(process::PASSED_FD)};
    auto cut = co_await process::run(
        "ffmpeg", args, {process::Output::discard, process::Output::discard, clip.fd.get(), limit});
    if (!cut.ok()) {
        co_return Outcome<int>::failure_of(cut);
    }
    if (cut.value->timed_out) {
        co_return Outcome<int>::failure(FailureKind::tool_error, timed_out_message(limit));
    }
    co_return Outcome<int>::success(cut.value->exit_code);
}

long long clip_size(const Clip& clip) {
    struct stat st {};
    return ::fstat(clip.fd.get(), &st) == 0 ? st.st_size : -1;
}

// Where the usable clip was cut from, in seconds; nothing when both attempts failed.
asio::awaitable<Outcome<std::optional<std::int64_t>>> make_clip(const std::string& file_path,
                                                                const Clip& clip,
                                                                const ClipPlan& plan) {
    const auto limit = tool_time_limit(file_path);
    using Made = Outcome<std::optional<std::int64_t>>;

    auto first = co_await cut_clip(file_path, clip, plan.start, plan.duration, limit);
    if (!first.ok()) {
        co_return Made::failure_of(first);
    }
    // The clip is the file made for it, whatever has become of its name meanwhile.
    if (*first.value == 0 && clip_size(clip) >= static_cast<long long>(smallest_usable_clip)) {
        co_return Made::success(std::int64_t{plan.start});
    }

    auto second = co_await cut_clip(file_path, clip, plan.retry, plan.duration, limit);
    if (!second.ok()) {
        co_return Made::failure_of(second);
    }
    if (*second.value == 0 && clip_size(clip) >= 0)
        co_return Made::success(std::int64_t{plan.retry});
    co_return Made::success(std::nullopt);
}

// The recognizer's texts name the clip, not the descriptor it was read through.
std::string naming_clip(std::string text, const std::string& handle, const std::string& clip) {
    for (auto at = text.find(handle); at != std::string::npos;
         at = text.find(handle, at + clip.size())) {
        text.replace(at, handle.size(), clip);
    }
    return text;
}

// ---- Reading the match record ----

template <class T>
Outcome<T> unexpected_shape(const std::string& what) {
    return Outcome<T>::failure(FailureKind::service_error,
                               "Unexpected recognition answer: " + what);
}

// A value of the answer kept as it came, so that the reply repeats it.
Passed passed(const json::value& value) {
    if (value.is_string())
        return std::string(value.get_string());
    if (value.is_null())
        return nullptr;
    return JsonText{json::serialize(value)};
}

// The member at `key` as it stands, or empty text when there is none.
Passed member_or_empty(const json::object& object, std::string_view key) {
    const auto* found = object.if_contains(key);
    return found ? passed(*found) : std::string();
}

}  // namespace

asio::awaitable<double> get_audio_duration_async(std::string file_path) {
    try {
        const std::vector<std::string> args = {"-v",
                                               "error",
                                               "-show_entries",
                                               "format=duration",
                                               "-of",
                                               "default=noprint_wrappers=1:nokey=1",
                                               media_argument(file_path)};
        auto probe = co_await process::run(
            "ffprobe", args,
            {process::Output::capture, process::Output::capture, -1, tool_time_limit(file_path)});
        if (!probe.ok() || probe.value->exit_code != 0 || !text::is_valid_utf8(probe.value->out)) {
            co_return 0.0;
        }
        const std::string number = text::trim(probe.value->out);
        double seconds = 0;
        const char* end = number.data() + number.size();
        auto [stop, ec] = std::from_chars(number.data(), end, seconds);
        if (number.empty() || ec != std::errc{} || stop != end) {
            co_return 0.0;
        }
        co_return seconds;
    } catch (const std::exception&) {
        co_return 0.0;  // not measurable is the only failure this reports
    }
}

Outcome<Passed> extract_album(const json::object& track) {
    using Album = Outcome<Passed>;
    const auto* sections = track.if_contains("sections");
    if (!sections) {
        return Album::success(std::string());
    }
    if (!sections->is_array()) {
        return unexpected_shape<Passed>("\"sections\" is not a list");
    }
    for (const auto& section : sections->get_array()) {
        if (!section.is_object()) {
            return unexpected_shape<Passed>("a section is not an object");
        }
        const auto* type = section.get_object().if_contains("type");
        if (!type || !type->is_string() || type->get_string() != "SONG") {
            continue;
        }
        const auto* metadata = section.get_object().if_contains("metadata");
        if (!metadata) {
            continue;
        }
        if (!metadata->is_array()) {
            return unexpected_shape<Passed>("\"metadata\" is not a list");
        }
        for (const auto& entry : metadata->get_array()) {
            if (!entry.is_object()) {
                return unexpected_shape<Passed>("a metadata entry is not an object");
            }
            const auto* label = entry.get_object().if_contains("title");
            if (label && label->is_string() && label->get_string() == "Album") {
                const auto* text = entry.get_object().if_contains("text");
                return Album::success(text ? passed(*text) : Passed(nullptr));
            }
        }
    }
    return Album::success(std::string());
}

Outcome<Match> reduce_match(const json::object& match) {
    const auto* track_value = match.if_contains("track");
    if (!track_value) {
        return Outcome<Match>::failure(FailureKind::not_recognized, "Not recognized");
    }
    if (!track_value->is_object()) {
        return unexpected_shape<Match>("\"track\" is not an object");
    }
    const auto& track = track_value->get_object();
    Match result;
    if (const auto* images = track.if_contains("images")) {
        if (!images->is_object()) {
            return unexpected_shape<Match>("\"images\" is not an object");
        }
        result.coverart = member_or_empty(images->get_object(), "coverart");
    }
    auto album = extract_album(track);
    if (!album.ok()) {
        return Outcome<Match>::failure_of(album);
    }
    result.title = member_or_empty(track, "title");
    result.artist = member_or_empty(track, "subtitle");
    result.album = std::move(*album.value);
    result.further = match_extras(track);
    if (const auto* matches = match.if_contains("matches");
        matches && matches->is_array() && !matches->get_array().empty() &&
        matches->get_array().front().is_object()) {
        const auto& first = matches->get_array().front().get_object();
        auto number = [&first](std::string_view key) -> std::optional<double> {
            const auto* v = first.if_contains(key);
            if (v == nullptr || !v->is_number())
                return std::nullopt;
            return v->to_number<double>();
        };
        result.fit.offset = number("offset");
        result.fit.timeskew = number("timeskew");
        result.fit.frequencyskew = number("frequencyskew");
    }
    return Outcome<Match>::success(std::move(result));
}

namespace {

// Letters and digits only, ASCII letters in lower case: "The  Song!" and "the song" agree.
std::string comparable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || std::isalnum(u))
            out.push_back(static_cast<char>(std::tolower(u)));
    }
    return out;
}

bool agrees(const Passed& matched, std::string_view own) {
    const std::string* text = text_of(matched);
    return text != nullptr && !comparable(own).empty() && comparable(*text) == comparable(own);
}

}  // namespace

std::string match_confidence(const Match& match, std::string_view own_title,
                             std::string_view own_artist) {
    constexpr double max_skew = 1e-3;
    constexpr double max_drift_sec = 15;
    const bool low_skew = match.fit.timeskew && match.fit.frequencyskew &&
                          std::abs(*match.fit.timeskew) <= max_skew &&
                          std::abs(*match.fit.frequencyskew) <= max_skew;
    if (!low_skew)
        return "doubtful";
    const bool placed =
        !match.fit.offset ||
        std::abs(*match.fit.offset - static_cast<double>(match.fit.clip_start)) <= max_drift_sec;
    const bool named = agrees(match.title, own_title) && agrees(match.artist, own_artist);
    return placed || named ? "confident" : "probable";
}

// GCC 12 reports a false mismatched-new-delete inside Asio's coroutine frame here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Outcome<Match>> identify_audio(Recognizer& recognizer, std::string file_path,
                                               ClipPlan plan, Patience patience,
                                               std::int64_t* sent) {
    // Same-file identifications take turns on the clip's place beside the source, also
    // when their clips end up in the private folder.
    const std::string key = clip_key(file_path + ".temp_snippet.mp3");
    auto held = co_await turns::take_turn(clip_turns()[key]);
    ClipTurn turn(key, std::move(held));
    auto placed = place_clip(file_path + ".temp_snippet.mp3");
    if (!placed.ok()) {
        co_return Outcome<Match>::failure_of(placed);
    }
    Clip& clip = *placed.value;

    std::string error;
    FailureKind kind = FailureKind::file_error;
    try {
        auto made = co_await make_clip(file_path, clip, plan);
        if (!made.ok()) {
            error = std::move(made.error);
            kind = made.kind;
        } else if (!*made.value) {
            if (auto ec = remove_clip(clip)) {
                error = removal_message(clip.path, ec);
            } else {
                co_return Outcome<Match>::failure(FailureKind::tool_error,
                                                  "Failed to extract audio snippet even from 0s.");
            }
        } else {
            const std::string handle = handle_path(clip.fd.get());
            auto recognized = co_await recognize_clip(recognizer, handle, patience, sent);
            if (!recognized.ok()) {
                error = naming_clip(std::move(recognized.error), handle, clip.path);
                kind = recognized.kind;
            } else if (auto ec = remove_clip(clip)) {
                error = removal_message(clip.path, ec);
            } else {
                auto match = reduce_match(*recognized.value);
                if (match.ok())
                    match.value->fit.clip_start = **made.value;
                co_return match;
            }
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Whatever went wrong, the clip goes; if even that fails, the caller gets the error.
    remove_clip_or_throw(clip);
    co_return Outcome<Match>::failure(kind, error);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tunvera::audio_utils
