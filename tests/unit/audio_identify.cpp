/*
 * Checks three stages of identifying a song: turning the service's match record into reply fields,
 * grading how far a match is trusted, and cutting a clip with ffprobe and ffmpeg before
 * recognition. The first two are tables over direct calls. The pipeline tests drive one coroutine,
 * or several, on a local event loop, with a recognizer that cannot be reached, so they judge by
 * the logged tool arguments, the error text and the files left behind. PATH and the working
 * directory belong to the whole process: sources are normally made before the wrapped tools go on
 * PATH, and scope guards put both settings back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/replies.hpp"
#include "audio_utils/identify.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/identify_reply.hpp"
#include "tests/support/server_harness.hpp"
#include "tests/support/tool_recorder.hpp"
#include "work/one_file.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using tunvera::testing::case_name;
using tunvera::testing::ScopedPath;
using tunvera::testing::TempDir;
using tunvera::testing::ToolRecorder;
using Tools = std::map<std::string, std::string>;

namespace {

// ---- Reducing the match record ----

struct MatchCase {
    const char* name;
    // JSON text of the service's whole answer, handed to reduce_match once parsed.
    const char* match;
    // JSON text of the expected reply without its further values. Layout is free, but the order of
    // the members counts.
    const char* result;
};

// GoogleTest finds PrintTo through the namespace of its argument, so it has to stay beside the
// type. Failures then show the case's name and not the raw bytes of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class ReduceMatch : public ::testing::TestWithParam<MatchCase> {};

// Runs the record through reduce_match and then identification_record, so a case covers both the
// choice of values and the shape of the reply, for successes and failures alike.
TEST_P(ReduceMatch, GivesTheResultInItsOrder) {
    const auto& c = GetParam();
    auto result = tunvera::app::identification_record(
        tunvera::audio_utils::reduce_match(json::parse(c.match).as_object()));
    // Serialised, so that the order of the members is compared too; a match's further values
    // follow (tests/unit/audio_match_extras.cpp).
    const auto split = tunvera::testing::split_identify_reply(result);
    // Parsing and serialising the expected text drops its line breaks and indentation while
    // keeping the member order, which lets the tables wrap long JSON freely.
    EXPECT_EQ(split.specified, json::serialize(json::parse(c.result)));
    // A success must carry exactly the further keys, a failure none of them.
    if (result.at("success").as_bool())
        EXPECT_EQ(split.further, tunvera::testing::FURTHER_KEYS);
    else
        EXPECT_TRUE(split.further.empty());
}

// ---- How far a match is trusted ----

struct ConfidenceCase {
    const char* name;
    // nullopt stands for a value the match did not give, which is judged differently from 0.0: a
    // missing offset still allows "confident", missing skews do not.
    std::optional<double> offset, timeskew, frequencyskew;
    // Where the clip was cut from the file, in seconds. The distance between this and the offset
    // decides whether the match lies in the right place.
    std::int64_t clip_start;
    const char* title;  // the match's; its artist is "Some Artist"
    // The file's own tag, title here and artist below. Empty strings mean that the file has none.
    const char* own_title;
    const char* own_artist;
    const char* confidence;
};

void PrintTo(const ConfidenceCase& c, std::ostream* os) {
    *os << c.name;
}

class MatchConfidence : public ::testing::TestWithParam<ConfidenceCase> {};

// The skews are judged first, and a bad one gives "doubtful" even when the file's own tag agrees.
// With good skews the place decides, and the own tag can only lift a misplaced match from
// "probable" to "confident".
TEST_P(MatchConfidence, JudgesBySkewPlaceAndOwnTag) {
    const auto& c = GetParam();
    tunvera::Match match;
    match.title = std::string(c.title);
    match.artist = std::string("Some Artist");
    match.fit.offset = c.offset;
    match.fit.timeskew = c.timeskew;
    match.fit.frequencyskew = c.frequencyskew;
    match.fit.clip_start = c.clip_start;
    EXPECT_EQ(tunvera::audio_utils::match_confidence(match, c.own_title, c.own_artist),
              c.confidence);
}

// Both bounds are inclusive. An offset of 0 against a clip from 15 s is 15 s away and still
// "confident", while 30.5 is 15.5 s away and "probable"; a skew of 1e-3 passes and 1.01e-3 does
// not. Own tags are compared without regard to case, punctuation or repeated spaces, so "The
// Song!" equals "the  song", but title and artist must both agree, and two empty titles do not
// count as agreement.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchConfidence,
    ::testing::Values(
        ConfidenceCase{"placed", 20.0, 1e-4, -1e-4, 15, "Song", "", "", "confident"},
        ConfidenceCase{"skews_at_the_bound", 15.0, 1e-3, -1e-3, 15, "Song", "", "", "confident"},
        ConfidenceCase{"drift_at_the_bound", 0.0, 0.0, 0.0, 15, "Song", "", "", "confident"},
        ConfidenceCase{"drift_past_the_bound", 30.5, 0.0, 0.0, 15, "Song", "", "", "probable"},
        ConfidenceCase{"no_offset", std::nullopt, 0.0, 0.0, 15, "Song", "", "", "confident"},
        ConfidenceCase{"elsewhere_but_own_tag", 120.0, 0.0, 0.0, 15, "The Song!", "the  song",
                       "SOME ARTIST", "confident"},
        ConfidenceCase{"elsewhere_own_title_only", 120.0, 0.0, 0.0, 15, "Song", "Song", "Another",
                       "probable"},
        ConfidenceCase{"elsewhere_empty_own_tag", 120.0, 0.0, 0.0, 15, "", "", "", "probable"},
        ConfidenceCase{"time_skewed", 15.0, 1.01e-3, 0.0, 15, "Song", "Song", "Some Artist",
                       "doubtful"},
        ConfidenceCase{"pitch_skewed", 15.0, 0.0, -0.02, 15, "Song", "", "", "doubtful"},
        ConfidenceCase{"skews_absent", 15.0, std::nullopt, std::nullopt, 15, "Song", "", "",
                       "doubtful"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a section by joining adjacent string literals, so the argument must itself be a literal.
// It holds the JSON of the whole metadata value, brackets included.
#define SONG(metadata) R"({"type":"SONG","metadata":)" metadata "}"
// The text is raw JSON, so a string needs its own quotes: ALBUM("\"x\"") gives the string "x",
// whereas ALBUM("null") gives a real null.
#define ALBUM(text) R"({"title":"Album","text":)" text "}"

// Only a missing track means "not recognized"; an empty one is a success with empty strings.
// Absent members become "", but present ones pass unchanged, null included. The first "Album"
// entry in a "SONG" section settles the album: if it has no text the album is null and later
// entries are not consulted. A wrong container type gives "service_error", though just where the
// reduction looks: the number 5 as metadata of a "VIDEO" section does no harm.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReduceMatch,
    ::testing::Values(
        MatchCase{"no_track", R"({"matches":[]})",
                  R"({"success":false,"message":"Not recognized","reason":"not_recognized"})"},
        MatchCase{
            "full",
            R"({"track":{"subtitle":"Artist","title":"Title","images":{"coverart":"https://c/x.jpg"},
                      "sections":[)" SONG("[" ALBUM("\"Album A\"") "]") R"(]}})",
            R"({"success":true,"title":"Title","artist":"Artist","album":"Album A",
                      "coverart":"https://c/x.jpg"})"},
        MatchCase{"empty_track", R"({"track":{}})",
                  R"({"success":true,"title":"","artist":"","album":"","coverart":""})"},
        MatchCase{"present_nulls_pass",
                  R"({"track":{"title":null,"subtitle":null,"images":{"coverart":null}}})",
                  R"({"success":true,"title":null,"artist":null,"album":"","coverart":null})"},
        MatchCase{"other_values_pass_as_they_are",
                  R"({"track":{"title":7,"subtitle":[true,"x"],"images":{"coverart":{"u":1.5}},
                      "sections":[)" SONG("[" ALBUM("false") "]") R"(]}})",
                  R"({"success":true,"title":7,"artist":[true,"x"],"album":false,
                      "coverart":{"u":1.5}})"},
        MatchCase{"images_without_coverart", R"({"track":{"title":"T","images":{}}})",
                  R"({"success":true,"title":"T","artist":"","album":"","coverart":""})"},
        MatchCase{"album_from_second_song_section",
                  R"({"track":{"sections":[)" SONG(R"([{"title":"Label","text":"L"}])") R"(,
                      {"type":"LYRICS","metadata":[)" ALBUM("\"Not this\"") R"(]},)" SONG(
                      "[" ALBUM("\"Second\"") "]") R"(]}})",
                  R"({"success":true,"title":"","artist":"","album":"Second","coverart":""})"},
        MatchCase{"first_album_without_text_is_null",
                  R"({"track":{"sections":[)" SONG(R"([{"title":"Album"}])") "," SONG(
                      "[" ALBUM("\"Later\"") "]") R"(]}})",
                  R"({"success":true,"title":"","artist":"","album":null,"coverart":""})"},
        MatchCase{"album_text_null", R"({"track":{"sections":[)" SONG("[" ALBUM("null") "]") "]}}",
                  R"({"success":true,"title":"","artist":"","album":null,"coverart":""})"},
        MatchCase{
            "labels_and_types_compared_exactly",
            R"({"track":{"sections":[{"type":"song","metadata":[)" ALBUM("\"a\"") R"(]},)" SONG(
                R"([{"title":"album","text":"b"},{"title":"Album ","text":"c"}])") "]}}",
            R"({"success":true,"title":"","artist":"","album":"","coverart":""})"},
        MatchCase{"song_section_without_metadata",
                  R"({"track":{"sections":[{"type":"SONG"},)" SONG("[" ALBUM("\"x\"") "]") "]}}",
                  R"({"success":true,"title":"","artist":"","album":"x","coverart":""})"},
        MatchCase{"other_sections_are_not_read",
                  R"({"track":{"sections":[{"type":"VIDEO","metadata":5},)" SONG(
                      "[" ALBUM("\"x\"") "]") "]}}",
                  R"({"success":true,"title":"","artist":"","album":"x","coverart":""})"},
        MatchCase{
            "track_not_object", R"({"track":[]})",
            R"({"success":false,"message":"Unexpected recognition answer: \"track\" is not an object","reason":"service_error"})"},
        MatchCase{
            "images_not_object", R"({"track":{"images":"x"}})",
            R"({"success":false,"message":"Unexpected recognition answer: \"images\" is not an object","reason":"service_error"})"},
        MatchCase{
            "sections_not_list", R"({"track":{"sections":{}}})",
            R"({"success":false,"message":"Unexpected recognition answer: \"sections\" is not a list","reason":"service_error"})"},
        MatchCase{
            "section_not_object", R"({"track":{"sections":[1]}})",
            R"({"success":false,"message":"Unexpected recognition answer: a section is not an object","reason":"service_error"})"},
        MatchCase{
            "metadata_not_list", R"({"track":{"sections":[{"type":"SONG","metadata":{}}]}})",
            R"({"success":false,"message":"Unexpected recognition answer: \"metadata\" is not a list","reason":"service_error"})"},
        MatchCase{
            "entry_not_object", R"({"track":{"sections":[)" SONG("[null]") "]}}",
            R"({"success":false,"message":"Unexpected recognition answer: a metadata entry is not an object","reason":"service_error"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The pipeline with real ffmpeg ----

// WAV content (under an .mp3 name) so that ffprobe measures exactly the asked length.
void make_exact_audio(const fs::path& path, double seconds) {
    // "-f wav" is what keeps the content WAV, since ffmpeg would otherwise choose MP3 from the
    // file's extension. At 8000 samples a second, 20.7 s is exactly 165600 samples, so the length
    // is not rounded to whole MP3 frames. The path stands in single quotes and must not contain
    // one.
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=" +
        std::to_string(seconds) + " -f wav '" + path.string() + "'";
    // A failed ASSERT leaves only this helper; the calling test carries on and reports its own
    // failures as well.
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Nothing listens on port 9: recognition fails at once, which these tests do not mind.
std::shared_ptr<tunvera::audio_utils::Recognizer> unreachable_recognizer() {
    tunvera::audio_utils::RecognizerSettings settings;
    settings.base_url = "http://127.0.0.1:9";
    settings.min_interval = std::chrono::milliseconds(0);
    return tunvera::audio_utils::make_recognizer(settings);
}

// Gives "" when the message is absent or not a string, so a reply without a message also counts as
// different from failed_twice.
std::string message_of(const json::object& result) {
    const auto* message = result.if_contains("message");
    return message && message->is_string() ? std::string(message->get_string()) : "";
}

// Runs one identification to its end and returns the reply. co_spawn merely queues the coroutine;
// the work happens inside loop.run(), which is why the completion handler may refer to locals of
// this function.
json::object identify(const std::string& path, std::int64_t start, std::int64_t duration) {
    auto recognizer = unreachable_recognizer();
    asio::io_context loop;
    std::optional<json::object> result;
    std::exception_ptr error;
    tunvera::work::IdentifyAsk ask;
    ask.start_sec = start;
    ask.duration_sec = duration;
    ask.record = false;
    asio::co_spawn(loop, tunvera::work::identify_file({recognizer, nullptr, nullptr}, path, ask),
                   [&](std::exception_ptr e, const tunvera::Outcome<tunvera::Match>& r) {
                       // The handler stores both values even when the coroutine threw, so the
                       // error has to be looked at before the result is used.
                       error = std::move(e);
                       result = tunvera::app::identification_record(r);
                   });
    // Returns once no work is left on the loop, by which time the handler has run and the result
    // is set.
    loop.run();
    // Passed on to the caller, so that a test can expect an exception as if the call were a plain
    // one.
    if (error)
        std::rethrow_exception(error);
    return *result;
}

// The exact command expected for one cut; the tests compare the whole list, order included. A
// relative source is resolved against the current directory at the time of this call, so a test
// that changes directory must call it while the change is in force.
std::vector<std::string> cut_args(const std::string& source, const std::string& start,
                                  const std::string& duration) {
    // The clip's own file, made before ffmpeg runs, as its descriptor 3.
    const std::string absolute = fs::absolute(source).string();
    // With "file:" and an absolute path, a name like "-i" or "concat:x.mp3" can be read neither as
    // an option nor as a protocol. "-map 0:a:0" takes just the first audio stream, leaving out an
    // embedded cover picture. The format is named by "-f mp3" because "/dev/fd/3" has no extension
    // to tell it from.
    return {"-y",
            "-i",
            "file:" + absolute,
            "-ss",
            start,
            "-t",
            duration,
            "-map",
            "0:a:0",
            "-c:a",
            "libmp3lame",
            "-f",
            "mp3",
            "file:/dev/fd/3"};
}

// Works in `folder` until the end of the scope.
struct ScopedCwd {
    // Initialised before the constructor's body changes the folder, so it holds the old one.
    // Declare the guard after the TempDir it enters: it is then destroyed first, and the process
    // has left the folder before the TempDir ends.
    fs::path saved = fs::current_path();
    explicit ScopedCwd(const fs::path& folder) { fs::current_path(folder); }
    ~ScopedCwd() { fs::current_path(saved); }
};

// The reply's message when both cuts end in failure. Any other message after a failed reply means
// that the pipeline stopped elsewhere or got as far as recognition. AttemptCase has a flag of the
// same name, reached through the case object.
const std::string failed_twice = "Failed to extract audio snippet even from 0s.";

struct FitCase {
    // Length of the source that ffprobe will measure; fractions matter, as the fitted start is a
    // whole second.
    double seconds;
    std::int64_t start;
    std::int64_t duration;
    // The "-ss" value expected in the first cut, compared as text.
    std::string asked_start;
};

void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.seconds << " s, start " << c.start << ", length " << c.duration;
}

class ClipWindow : public ::testing::TestWithParam<FitCase> {};

// Follows the measured length from the single ffprobe call into the start given to ffmpeg.
TEST_P(ClipWindow, FfmpegIsAskedForTheFittedStart) {
    const auto& c = GetParam();
    TempDir dir;
    const auto source = (dir.path / "track.mp3").string();
    // Made before the recorder's folder is on PATH; otherwise this ffmpeg run would be logged too
    // and stand as the first cut.
    make_exact_audio(source, c.seconds);
    ToolRecorder tools;
    ScopedPath path(tools.bin, false);

    identify(source, c.start, c.duration);

    const auto probes = tools.calls_of("ffprobe");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].args,
              (std::vector<std::string>{"-v", "error", "-show_entries", "format=duration", "-of",
                                        "default=noprint_wrappers=1:nokey=1",
                                        "file:" + fs::absolute(source).string()}));
    const auto cuts = tools.calls_of("ffmpeg");
    // At least one, not exactly one: a first clip that turns out too small leads to a second cut,
    // and this table is about the first alone.
    ASSERT_GE(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].args, cut_args(source, c.asked_start, std::to_string(c.duration)));
    EXPECT_FALSE(fs::exists(source + ".temp_snippet.mp3"));
}

// A window running past the end is moved back to the whole seconds of the length minus the
// duration, but not below 0. For 20.7 s, 15 + 10 is too far, so the start is 20 - 10 = 10; 24.9 s
// gives 14, and 8 s gives 0 instead of -2. A window that ends in time keeps its start, as with
// exactly 25 s, and so does a negative start: -5 is passed on as it is.
INSTANTIATE_TEST_SUITE_P(Table, ClipWindow,
                         ::testing::Values(FitCase{20.7, 15, 10, "10"}, FitCase{24.9, 15, 10, "14"},
                                           FitCase{25, 15, 10, "15"}, FitCase{10, 15, 10, "0"},
                                           FitCase{8, 15, 10, "0"}, FitCase{200, 15, 10, "15"},
                                           FitCase{200, -5, 10, "-5"}, FitCase{30, 15, 0, "15"},
                                           FitCase{30, 25, 10, "20"}),
                         [](const auto& info) {
                             const FitCase& c = info.param;
                             std::ostringstream label;
                             // GoogleTest names may hold only letters, digits and underscores, so
                             // the sign is spelled out as a word: "200s from minus 5 for 10".
                             label << c.seconds << "s from " << (c.start < 0 ? "minus " : "")
                                   << std::abs(c.start) << " for " << c.duration;
                             return case_name(label.str());
                         });

// Without a length the start cannot be fitted, so 15 s is asked of an 8 s file; a working ffprobe
// would have led to 0 at once.
TEST(Identify, WithoutFfprobeTheRequestedStartIsUsedAndRetriedFromZero) {
    TempDir dir;
    const auto source = (dir.path / "short.mp3").string();
    tunvera::testing::make_mp3(source, 8);
    ToolRecorder tools(Tools{{"ffmpeg", ""}});
    // PATH becomes this folder alone, which is what makes ffprobe missing; merely putting the
    // folder first would let the installed one be found.
    ScopedPath path(tools.bin, true);

    identify(source, 15, 10);

    const auto cuts = tools.calls_of("ffmpeg");
    ASSERT_EQ(cuts.size(), 2u);  // from 15 s nothing is left: the clip is too short
    EXPECT_EQ(cuts[0].args, cut_args(source, "15", "10"));
    EXPECT_EQ(cuts[1].args, cut_args(source, "0", "10"));
    EXPECT_FALSE(fs::exists(source + ".temp_snippet.mp3"));
}

struct AttemptCase {
    const char* name;
    std::string ffmpeg_script;  // replaces ffmpeg; empty runs the real one
    // How many times ffmpeg is expected to run: 1 when the first clip is usable, 2 when it is cut
    // again from 0 s.
    std::size_t calls;
    // Whether the reply should be the error for two failed cuts, as opposed to one from the
    // recognition that follows.
    bool failed_twice;
};

void PrintTo(const AttemptCase& c, std::ostream* os) {
    *os << c.name;
}

class Attempts : public ::testing::TestWithParam<AttemptCase> {};

// A first cut is unusable when ffmpeg fails or its clip is too small. The 30 s source has room for
// the asked window, so a cut from 0 s can only be the second attempt.
TEST_P(Attempts, SecondCutOnlyWhenTheFirstIsUnusable) {
    const auto& c = GetParam();
    TempDir dir;
    const auto source = (dir.path / "a.mp3").string();
    tunvera::testing::make_mp3(source, 30);
    ToolRecorder tools(Tools{{"ffprobe", ""}, {"ffmpeg", c.ffmpeg_script}});
    ScopedPath path(tools.bin, false);

    auto result = identify(source, 15, 10);

    const auto cuts = tools.calls_of("ffmpeg");
    ASSERT_EQ(cuts.size(), c.calls);
    // Guards the index, as the one-call cases have no second entry.
    if (c.calls == 2) {
        EXPECT_EQ(cuts[1].args, cut_args(source, "0", "10"));
    }
    // False in every case, since even a good clip meets an unreachable recognizer; the message
    // tells the two outcomes apart.
    EXPECT_EQ(result.at("success"), false);
    if (c.failed_twice) {
        EXPECT_EQ(message_of(result), failed_twice);
        EXPECT_EQ(result.at("reason"), "tool_error");
    } else {
        EXPECT_NE(message_of(result), failed_twice);  // went on to recognition
    }
    EXPECT_FALSE(fs::exists(source + ".temp_snippet.mp3"));
}

// Builds a script whose first call leaves a clip of exactly this many zero bytes and succeeds,
// while later calls run the real ffmpeg. It needs the full path, because the bare name would find
// the wrapper again. The lookup happens while the cases are being built, before a test has changed
// PATH.
std::string first_clip_of(int bytes) {
    std::string script = "if [ \"$call\" = 1 ]; then head -c " + std::to_string(bytes) +
                         " /dev/zero > \"$clip\"; exit 0; fi\nexec '" +
                         tunvera::testing::find_on_path("ffmpeg").string() + "' \"$@\"";
    return script;
}

// 1024 bytes is the smallest usable first clip; 1023 leads to a second cut. The exit status
// outweighs the size: "[ $call = 2 ]" fails the first call, so its 5000 bytes are not used, and
// then lets the second succeed. The size matters for the first clip only, hence an empty second
// one still goes on. In the last case "$3" is the source argument, the script writes no clip, and
// both calls succeed with an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Attempts,
    ::testing::Values(AttemptCase{"real_cut", "", 1, false},
                      AttemptCase{"exactly_1024_bytes", first_clip_of(1024), 1, false},
                      AttemptCase{"1023_bytes", first_clip_of(1023), 2, false},
                      AttemptCase{"first_fails_with_a_clip",
                                  "head -c 5000 /dev/zero > \"$clip\"; [ $call = 2 ]", 2, false},
                      AttemptCase{"empty_second_clip_still_goes_on", ": > \"$clip\"", 2, false},
                      AttemptCase{"both_fail", "exit 1", 2, true},
                      AttemptCase{"both_fail_leaving_a_clip",
                                  "head -c 5000 /dev/zero > \"$clip\"; exit 1", 2, true},
                      // The clip is the file made for it, not whatever its name leads to.
                      AttemptCase{"name_removed_meanwhile", "rm -f \"${3#file:}.temp_snippet.mp3\"",
                                  2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A tool that cannot be started would fail from 0 s as well, so its own error is given at once and
// not the message for two failed cuts.
TEST(Identify, MissingFfmpegGivesItsErrorWithoutRetry) {
    TempDir dir;
    const auto source = (dir.path / "a.mp3").string();
    tunvera::testing::make_mp3(source, 30);
    ToolRecorder tools(Tools{{"ffprobe", ""}});
    ScopedPath path(tools.bin, true);

    auto result = identify(source, 15, 10);

    // The whole reply is compared as text, so neither an extra member nor another order would
    // pass.
    EXPECT_EQ(
        json::serialize(result),
        R"({"success":false,"message":"ffmpeg could not be started: No such file or directory",)"
        R"("reason":"tool_error"})");
    // The length was still measured: the missing ffmpeg shows only when the cut is due.
    EXPECT_EQ(tools.calls_of("ffprobe").size(), 1u);
    EXPECT_FALSE(fs::exists(source + ".temp_snippet.mp3"));
}

// The names look like an option, two protocol prefixes and two separate words. Each has to reach
// ffmpeg as one file, given by its absolute path.
TEST(Identify, OddFileNamesAreReadAsFiles) {
    TempDir dir;
    ScopedCwd cwd(dir.path);
    ToolRecorder tools;
    ScopedPath path(tools.bin, false);
    for (const std::string name : {"-i", "concat:x.mp3", "file:y.mp3", "with space.mp3"}) {
        SCOPED_TRACE(name);
        // Made under a plain name and renamed, so that making the file does not depend on the odd
        // name.
        tunvera::testing::make_mp3(dir.path / "plain.mp3", 30);
        fs::rename(dir.path / "plain.mp3", dir.path / name);
        // Counted after the file is made: the wrapped tools are already on PATH here, so making it
        // may add to the log.
        const auto before = tools.calls_of("ffmpeg").size();

        identify(name, 15, 10);  // relative: taken against the working directory

        const auto cuts = tools.calls_of("ffmpeg");
        ASSERT_EQ(cuts.size(), before + 1) << "the first cut should have read the file";
        // The log grows over the loop, so the newest entry belongs to this name. The 30 s file has
        // room for 15 + 10 and the start stays 15.
        EXPECT_EQ(cuts.back().args, cut_args(name, "15", "10"));
        EXPECT_FALSE(fs::exists(dir.path / (name + ".temp_snippet.mp3")));
    }
}

TEST(Identify, AClipAlreadyThereIsOverwrittenAndRemoved) {
    TempDir dir;
    const auto source = (dir.path / "song.mp3").string();
    tunvera::testing::make_mp3(source, 30);
    // The temporary stream is closed at the end of this statement, so the old content is on disk
    // before the identification begins.
    std::ofstream(source + ".temp_snippet.mp3") << "left from before";

    identify(source, 15, 10);

    EXPECT_FALSE(fs::exists(source + ".temp_snippet.mp3"));
    // Clearing up must take the clip alone, never the song beside it.
    EXPECT_TRUE(fs::exists(source));
}

TEST(Identify, AClipThatCannotBeRemovedEndsWithItsError) {
    TempDir dir;
    const auto source = (dir.path / "song.mp3").string();
    tunvera::testing::make_mp3(source, 30);
    // A folder in the clip's place: ffmpeg cannot write it and unlinking it fails.
    const auto clip = source + ".temp_snippet.mp3";
    // The inner folder keeps the clip's place from being empty, so a plain directory removal would
    // fail as well.
    fs::create_directories(fs::path(clip) / "inside");

    // The failure to clear up comes out as an exception from the coroutine, not as an error reply;
    // identify() rethrows it.
    EXPECT_THROW(identify(source, 15, 10), std::system_error);
    EXPECT_TRUE(fs::is_directory(fs::path(clip) / "inside"));

    // The file is free again for the next identification.
    fs::remove_all(clip);
    auto result = identify(source, 15, 10);
    // Any other message shows that the cut worked this time and the run went on to recognition.
    EXPECT_NE(message_of(result), failed_twice);
    EXPECT_FALSE(fs::exists(clip));
}

// All three coroutines are queued before the loop runs, so they compete for the same file. Without
// turns, their ffmpeg runs would overlap and write to the same clip name.
TEST(Identify, SameFileIdentificationsTakeTurns) {
    TempDir dir;
    const auto source = dir.path / "same.mp3";
    tunvera::testing::make_mp3(source, 30);
    const auto overlaps = dir.path / "overlaps";
    const auto lock = dir.path / "lock";
    // Looked up before PATH changes, for the script must call the real program and not itself. The
    // script uses mkdir as its test, since creating a folder either succeeds or fails in one step:
    // a failure means another ffmpeg still holds the lock, and a line goes into "overlaps". The
    // exit status is saved first so that rmdir does not replace it.
    const std::string real = tunvera::testing::find_on_path("ffmpeg").string();
    // Notes any ffmpeg that starts while another one of this file is running.
    ToolRecorder tools(
        {{"ffprobe", ""},
         {"ffmpeg", "mkdir '" + lock.string() + "' 2>/dev/null || echo x >> '" + overlaps.string() +
                        "'\n'" + real + "' \"$@\"; status=$?; rmdir '" + lock.string() +
                        "'; exit $status"}});
    ScopedPath path(tools.bin, false);
    // Needed for the bare "same.mp3" among the spellings.
    ScopedCwd cwd(dir.path);

    auto recognizer = unreachable_recognizer();
    asio::io_context loop;
    std::vector<json::object> results;
    // Three spellings of one file: they share one clip.
    for (const std::string& spelling :
         {source.string(), std::string("same.mp3"), (dir.path / "." / "same.mp3").string()}) {
        tunvera::work::IdentifyAsk ask;
        ask.record = false;
        asio::co_spawn(loop,
                       tunvera::work::identify_file({recognizer, nullptr, nullptr}, spelling, ask),
                       [&](const std::exception_ptr& e, const tunvera::Outcome<tunvera::Match>& r) {
                           // Leaves only this handler when it fails; the result is then not added
                           // and the count after the loop falls short too.
                           ASSERT_FALSE(e);
                           results.push_back(tunvera::app::identification_record(r));
                       });
    }
    loop.run();

    EXPECT_EQ(results.size(), 3u);
    // One cut for each request: none was retried, and none was spared by using another's clip.
    EXPECT_EQ(tools.calls_of("ffmpeg").size(), 3u);
    EXPECT_FALSE(fs::exists(overlaps));
    EXPECT_FALSE(fs::exists(source.string() + ".temp_snippet.mp3"));
}

// A FIFO put in the source's place (after the route's check) never gives its bytes: the
// probe and the cut end at their time limits instead of holding the identification.
TEST(Identify, AFifoInTheSourcesPlaceEndsAtTheTimeLimits) {
    TempDir dir;
    const auto source = (dir.path / "song.mp3").string();
    // Opening a FIFO for reading waits for a writer, and none ever comes, so both tools hang until
    // they are stopped.
    ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
    const auto began = std::chrono::steady_clock::now();

    auto result = identify(source, 15, 10);

    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(result.at("success"), false);
    // A probe that runs out of time does not end the identification; the cut is still tried, and
    // its error is the one reported.
    EXPECT_EQ(message_of(result), "ffmpeg did not finish cutting the clip within 10 s");
    EXPECT_EQ(result.at("reason"), "tool_error");
    // The two limits add up to 20 s. A second cut would bring the total to 30 s and fail here, so
    // this also shows that a cut stopped by its limit is not repeated.
    EXPECT_LT(took, std::chrono::seconds(30));  // 10 s for the probe, 10 s for the one cut
    EXPECT_FALSE(fs::exists(source + ".temp_snippet.mp3"));
}

}  // namespace
