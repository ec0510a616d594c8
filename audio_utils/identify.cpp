#include "audio_utils/identify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "core/in_flight.hpp"
#include "core/outcome_record.hpp"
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
    fs::path base = fs::temp_directory_path(ec);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        base = runtime;
    } else if (ec) {
        base = "/tmp";
    }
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
            return Outcome<std::string>::failure(folder + ": " + std::strerror(err));
        }
    }
}

// Where this identification's clip goes: beside the source when its folder takes a file of
// that name, else in the private folder. The clip is recorded before anything is made; the
// trial file is removed again, so that ffmpeg alone decides whether a clip comes into being.
Outcome<std::string> place_clip(const std::string& beside) {
    in_flight::track(beside);
    const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(beside.c_str());
        return Outcome<std::string>::success(beside);
    }
    const int err = errno;
    if (err != EACCES && err != EPERM && err != EROFS && err != ENAMETOOLONG) {
        return Outcome<std::string>::success(beside);  // ffmpeg meets the same and says so
    }
    in_flight::untrack(beside);
    auto folder = private_clip_folder();
    if (!folder.ok()) {
        return folder;
    }
    static unsigned long long made = 0;
    std::string clip = *folder.value + "/" + std::to_string(++made) + ".temp_snippet.mp3";
    in_flight::track(clip);
    return Outcome<std::string>::success(clip);
}

// Removes the clip if it is there. unlink, not remove: a folder of that name is not ours.
// A clip that is not there is no error, also where unlinking says otherwise (a read-only
// disk refuses even to remove what does not exist).
std::error_code remove_clip(const std::string& clip) {
    if (::unlink(clip.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        struct stat st {};
        if (::lstat(clip.c_str(), &st) != 0 && (errno == ENOENT || errno == ENAMETOOLONG)) {
            in_flight::untrack(clip);
            return {};
        }
        return {err, std::generic_category()};
    }
    in_flight::untrack(clip);
    return {};
}

std::string removal_message(const std::string& clip, const std::error_code& ec) {
    return "Could not remove " + clip + ": " + ec.message();
}

void remove_clip_or_throw(const std::string& clip) {
    if (auto ec = remove_clip(clip)) {
        throw std::system_error(ec, "Could not remove " + clip);
    }
}

// Moves the window back so that it ends at the end of the file; an unknown playing time
// (0) leaves it alone. Compared in long double so that start + duration cannot overflow.
std::int64_t fitted_start(double playing_time, std::int64_t start, std::int64_t duration) {
    if (!(playing_time > 0)) {
        return start;
    }
    const long double end = static_cast<long double>(start) + static_cast<long double>(duration);
    if (!(end > playing_time)) {
        return start;
    }
    if (playing_time >= static_cast<double>(duration)) {
        // Lies in [0, start) here, so it fits.
        return static_cast<std::int64_t>(std::trunc(static_cast<long double>(playing_time) -
                                                    static_cast<long double>(duration)));
    }
    return 0;
}

// ffmpeg's exit status for one cut, or the reason it could not be started.
asio::awaitable<Outcome<int>> cut_clip(const std::string& file_path, const std::string& clip,
                                       std::int64_t start, std::int64_t duration) {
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
                                           media_argument(clip)};
    auto cut =
        co_await process::run("ffmpeg", args, {process::Output::discard, process::Output::discard});
    if (!cut.ok()) {
        co_return Outcome<int>::failure_of(cut);
    }
    co_return Outcome<int>::success(cut.value->exit_code);
}

// True when a usable clip is there; false when both attempts failed.
asio::awaitable<Outcome<bool>> make_clip(const std::string& file_path, const std::string& clip,
                                         std::int64_t start_sec, std::int64_t duration_sec) {
    const double playing_time = co_await get_audio_duration_async(file_path);
    const auto start = fitted_start(playing_time, start_sec, duration_sec);

    auto first = co_await cut_clip(file_path, clip, start, duration_sec);
    if (!first.ok()) {
        co_return Outcome<bool>::failure_of(first);
    }
    std::error_code ec;
    const auto size = fs::file_size(clip, ec);
    if (*first.value == 0 && !ec && size >= smallest_usable_clip) {
        co_return Outcome<bool>::success(true);
    }

    // Too short or failed (a start past the end, a broken frame): once more from the
    // beginning, whatever the first start was.
    auto second = co_await cut_clip(file_path, clip, 0, duration_sec);
    if (!second.ok()) {
        co_return Outcome<bool>::failure_of(second);
    }
    co_return Outcome<bool>::success(*second.value == 0 && fs::exists(clip, ec));
}

// ---- Reading the match record ----

template <class T>
Outcome<T> unexpected_shape(const std::string& what) {
    return Outcome<T>::failure(FailureKind::service_error,
                               "Unexpected recognition answer: " + what);
}

// The member at `key` as it stands, or `absent` when there is none.
json::value member_or(const json::object& object, std::string_view key, const json::value& absent) {
    const auto* found = object.if_contains(key);
    return found ? *found : absent;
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
        auto probe = co_await process::run("ffprobe", args);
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

Outcome<json::value> extract_album(const json::object& track) {
    using Album = Outcome<json::value>;
    const auto* sections = track.if_contains("sections");
    if (!sections) {
        return Album::success("");
    }
    if (!sections->is_array()) {
        return unexpected_shape<json::value>("\"sections\" is not a list");
    }
    for (const auto& section : sections->get_array()) {
        if (!section.is_object()) {
            return unexpected_shape<json::value>("a section is not an object");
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
            return unexpected_shape<json::value>("\"metadata\" is not a list");
        }
        for (const auto& entry : metadata->get_array()) {
            if (!entry.is_object()) {
                return unexpected_shape<json::value>("a metadata entry is not an object");
            }
            const auto* label = entry.get_object().if_contains("title");
            if (label && label->is_string() && label->get_string() == "Album") {
                return Album::success(member_or(entry.get_object(), "text", nullptr));
            }
        }
    }
    return Album::success("");
}

json::object reduce_match(const json::object& match) {
    const auto* track_value = match.if_contains("track");
    if (!track_value) {
        return failure_record(FailureKind::not_recognized, "Not recognized");
    }
    if (!track_value->is_object()) {
        return failure_record(unexpected_shape<int>("\"track\" is not an object"));
    }
    const auto& track = track_value->get_object();
    json::value coverart = "";
    if (const auto* images = track.if_contains("images")) {
        if (!images->is_object()) {
            return failure_record(unexpected_shape<int>("\"images\" is not an object"));
        }
        coverart = member_or(images->get_object(), "coverart", "");
    }
    auto album = extract_album(track);
    if (!album.ok()) {
        return failure_record(album);
    }
    json::object result;
    result["success"] = true;
    result["title"] = member_or(track, "title", "");
    result["artist"] = member_or(track, "subtitle", "");
    result["album"] = std::move(*album.value);
    result["coverart"] = std::move(coverart);
    return result;
}

asio::awaitable<json::object> identify_audio(Recognizer& recognizer, std::string file_path,
                                             std::int64_t start_sec, std::int64_t duration_sec) {
    // Same-file identifications take turns on the clip's place beside the source, also
    // when their clips end up in the private folder.
    const std::string key = clip_key(file_path + ".temp_snippet.mp3");
    auto held = co_await turns::take_turn(clip_turns()[key]);
    ClipTurn turn(key, std::move(held));
    auto placed = place_clip(file_path + ".temp_snippet.mp3");
    if (!placed.ok()) {
        co_return failure_record(FailureKind::file_error, std::move(placed.error));
    }
    const std::string clip = *placed.value;

    std::string error;
    FailureKind kind = FailureKind::file_error;
    try {
        auto made = co_await make_clip(file_path, clip, start_sec, duration_sec);
        if (!made.ok()) {
            error = std::move(made.error);
            kind = made.kind;
        } else if (!*made.value) {
            if (auto ec = remove_clip(clip)) {
                error = removal_message(clip, ec);
            } else {
                co_return failure_record(FailureKind::tool_error,
                                         "Failed to extract audio snippet even from 0s.");
            }
        } else {
            auto recognized = co_await recognize_clip(recognizer, clip);
            if (!recognized.ok()) {
                error = std::move(recognized.error);
                kind = recognized.kind;
            } else if (auto ec = remove_clip(clip)) {
                error = removal_message(clip, ec);
            } else {
                co_return reduce_match(*recognized.value);
            }
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Whatever went wrong, the clip goes; if even that fails, the caller gets the error.
    remove_clip_or_throw(clip);
    co_return failure_record(kind, error);
}

}  // namespace tunvera::audio_utils
