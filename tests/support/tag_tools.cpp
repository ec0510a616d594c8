/*
 * Runs external tag readers on a file and turns their output into JSON objects, text fields or
 * collected complaints. A test first asks whether a reader is present, an answer kept for the rest
 * of the process, and then calls the matching function. The JSON readers throw when their program
 * fails, while the two warning collectors return text for the test to compare. The programs
 * themselves are started through process::run_blocking.
 */
#include "tag_tools.hpp"

#include <boost/json.hpp>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/process.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace tunvera::testing {

namespace {

// Throws only when run_blocking itself reports an error; a non-zero exit code is returned, and
// each caller decides what it means.
process::Finished run(const std::string& program, const std::vector<std::string>& args) {
    auto finished = process::run_blocking(program, args);
    if (!finished.ok())
        throw std::runtime_error(finished.error);
    return *finished.value;
}

// The quiet counterpart of run for probing: an error from run_blocking and a non-zero exit both
// give false.
bool starts(const std::string& program, const std::vector<std::string>& args) {
    auto finished = process::run_blocking(program, args);
    return finished.ok() && finished.value->exit_code == 0;
}

// Debian's mutagen belongs to the system's Python, which may not be the first on PATH.
const std::string& mutagen_python() {
    // Searched once, on first use; an empty string records that neither interpreter can import
    // mutagen.
    static const std::string found = [] {
        for (const char* python : {"/usr/bin/python3", "python3"}) {
            if (starts(python, {"-c", "import mutagen"}))
                return std::string(python);
        }
        return std::string();
    }();
    return found;
}

std::string view_script() {
    return std::string(TUNVERA_SOURCE_DIR) + "/tests/support/tag_view.py";
}

}  // namespace

std::optional<std::string> tag_reader_missing(const std::string& reader) {
    static std::map<std::string, bool> present;
    // Each reader is probed at its first request only. An unknown name throws rather than counting
    // as absent, so a misspelt name cannot pass for a skipped test.
    if (!present.contains(reader)) {
        if (reader == "mutagen")
            present[reader] = !mutagen_python().empty();
        else if (reader == "ffprobe")
            present[reader] = starts("ffprobe", {"-version"});
        else if (reader == "exiftool")
            present[reader] = starts("exiftool", {"-ver"});
        else if (reader == "eyeD3")
            present[reader] = starts("eyeD3", {"--version"});
        else
            throw std::invalid_argument("no such reader: " + reader);
    }
    if (present[reader])
        return std::nullopt;
    return reader + " is not installed (scripts/install-deps installs it)";
}

json::object mutagen_view(const fs::path& file) {
    // Ask tag_reader_missing first: without mutagen the program name here is empty.
    auto done = run(mutagen_python(), {view_script(), file.string()});
    if (done.exit_code != 0)
        throw std::runtime_error("tag_view.py failed: " + done.err);
    return json::parse(done.out).as_object();
}

json::object ffprobe_tags(const fs::path& file) {
    auto done = run("ffprobe", {"-v", "error", "-show_entries", "format_tags", "-of", "json",
                                "file:" + file.string()});
    if (done.exit_code != 0)
        throw std::runtime_error("ffprobe failed: " + done.err);
    // A named copy, because `format` and `tags` point into it until the result has been copied
    // out.
    const json::object all = json::parse(done.out).as_object();
    const json::object& format = all.at("format").as_object();
    // A file without tags may have no "tags" member, which gives an empty object and not an error.
    if (const auto* tags = format.if_contains("tags"))
        return tags->as_object();
    return {};
}

ProbedAudio ffprobe_audio(const fs::path& file) {
    auto done =
        run("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                        "stream=duration,bit_rate", "-of", "json", "file:" + file.string()});
    if (done.exit_code != 0)
        throw std::runtime_error("ffprobe failed: " + done.err);
    const json::object all = json::parse(done.out).as_object();
    // at throws when the list is empty, so a file without an audio stream ends in an exception.
    // Both values have to be JSON strings, or as_string throws.
    const json::object& stream = all.at("streams").at(0).as_object();
    return {std::string(stream.at("duration").as_string()),
            std::string(stream.at("bit_rate").as_string())};
}

std::string exiftool_warnings(const fs::path& file) {
    // The exit code is not looked at; only the lines printed count.
    auto done = run("exiftool", {"-validate", "-warning", "-a", "-s", file.string()});
    std::istringstream lines(done.out + done.err);
    std::string line;
    std::string warnings;
    while (std::getline(lines, line)) {
        // rfind from position 0 tests for a prefix: "Warning" must start the line, while "Error"
        // may stand anywhere in it.
        if (line.rfind("Warning", 0) == 0 || line.find("Error") != std::string::npos)
            warnings += line + "\n";
    }
    return warnings;
}

std::string eyed3_warnings(const fs::path& file) {
    auto done = run("eyeD3", {"--no-color", file.string()});
    // Everything on standard error counts as a complaint, but of standard output only the lines
    // that mention a warning.
    std::string warnings = done.err;
    std::istringstream lines(done.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("WARNING") != std::string::npos || line.find("Warning") != std::string::npos)
            warnings += line + "\n";
    }
    // A failed run is reported as one more complaint, so a caller expecting an empty string
    // notices it.
    if (done.exit_code != 0)
        warnings += "eyeD3 exited with " + std::to_string(done.exit_code) + "\n";
    return warnings;
}

}  // namespace tunvera::testing
