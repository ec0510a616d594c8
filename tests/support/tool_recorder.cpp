/*
 * Puts small shell scripts in front of external tools, so that a test can see which were called
 * and with what arguments. ToolRecorder writes one wrapper per tool into its own folder;
 * ScopedPath puts a folder on PATH for as long as it lives; each wrapper run appends a record to a
 * shared log, which calls() parses. The recorder owns the folder, so it must outlive the processes
 * that use the wrappers.
 */
#include "tests/support/tool_recorder.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tunvera::testing {

namespace fs = std::filesystem;

namespace {

// Single quotes keep the shell from expanding anything; a quote inside closes the string, adds an
// escaped one and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

fs::path log_file(const TempDir& dir) {
    return dir.path / "calls.log";
}

}  // namespace

fs::path find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        fs::path candidate = fs::path(folder) / program;
        // access alone would accept a folder, since folders carry execute permission too.
        if (fs::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

ToolRecorder::ToolRecorder(const std::map<std::string, std::string>& tools) {
    bin = dir.path / "bin";
    fs::create_directory(bin);
    for (const auto& [tool, script] : tools) {
        // The full path is fixed now, so a wrapper put first on PATH later does not find and call
        // itself.
        const fs::path real = find_on_path(tool);
        if (real.empty() && script.empty()) {
            throw std::runtime_error(tool + " is not installed");
        }
        const fs::path counter = dir.path / (tool + ".count");
        // Only shell built-ins here: PATH may hold nothing but this folder. Fields end with
        // \037, calls with \036, so arguments may hold any other character.
        std::ofstream wrapper(bin / tool);
        // printf repeats its format for each argument, so every field gets its own end mark. The
        // counter leaves 1 in `call` on the first run, 2 on the second. The `for` loop ends with
        // the last argument in `clip`, less any "file:" in front; a given script can use both
        // variables.
        wrapper << "#!/bin/sh\n"
                << "{ printf '%s\\037' " << quoted(tool) << R"( "$@"; printf '\036'; } >> )"
                << quoted(log_file(dir).string()) << "\n"
                << "call=0; [ -f " << quoted(counter.string()) << " ] && read call < "
                << quoted(counter.string()) << "\n"
                << "call=$((call + 1)); echo \"$call\" > " << quoted(counter.string()) << "\n"
                << "for clip; do :; done; clip=${clip#file:}\n";
        if (script.empty()) {
            // exec replaces the shell, so the caller gets the real tool's exit status and signals
            // reach the tool.
            wrapper << "exec " << quoted(real.string()) << " \"$@\"\n";
        } else {
            wrapper << script << "\n";
        }
        // Closed before use, as the text may still sit in the buffer and a file open for writing
        // may not be executed.
        wrapper.close();
        fs::permissions(bin / tool, fs::perms::owner_all);
    }
}

std::vector<ToolCall> ToolRecorder::calls() const {
    std::ifstream in(log_file(dir), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<ToolCall> calls;
    std::string record;
    while (std::getline(all, record, '\036')) {
        std::vector<std::string> fields;
        std::stringstream parts(record);
        std::string field;
        // Fields are ended, not separated, by \037, so an empty argument survives and no extra one
        // appears at the end.
        while (std::getline(parts, field, '\037')) {
            fields.push_back(field);
        }
        if (fields.empty()) {
            continue;
        }
        calls.push_back({fields.front(), {fields.begin() + 1, fields.end()}});
    }
    return calls;
}

std::vector<ToolCall> ToolRecorder::calls_of(const std::string& tool) const {
    std::vector<ToolCall> matching;
    for (auto& call : calls()) {
        if (call.tool == tool) {
            matching.push_back(std::move(call));
        }
    }
    return matching;
}

ScopedPath::ScopedPath(const fs::path& folder, bool only) {
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as empty, and the destructor then sets it to empty.
    saved = path ? path : "";
    const std::string value = only ? folder.string() : folder.string() + ":" + saved;
    ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() {
    ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace tunvera::testing
