#pragma once
// Stand-ins for "ffprobe" and "ffmpeg" placed first on PATH: each call's arguments are
// written to a log, then the real tool runs (or a small script the test gives instead).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/server_harness.hpp"

namespace tunvera::testing {

struct ToolCall {
    std::string tool;               // "ffprobe" or "ffmpeg"
    std::vector<std::string> args;  // without the program name
};

struct ToolRecorder {
    TempDir dir;
    std::filesystem::path bin;  // the folder to put on PATH; holds only the wrapped tools

    // The tools to provide (a tool left out is missing when PATH is `bin` alone). A
    // non-empty script replaces the real tool: sh code that sees the arguments as "$@",
    // the clip path (the last argument without "file:") as $clip and the call's number
    // (1, 2, ...) as $call.
    explicit ToolRecorder(const std::map<std::string, std::string>& tools = {{"ffprobe", ""},
                                                                             {"ffmpeg", ""}});
    std::vector<ToolCall> calls() const;
    std::vector<ToolCall> calls_of(const std::string& tool) const;
};

// The program's full path, looked up on the current PATH (empty when missing).
std::filesystem::path find_on_path(const std::string& program);

// Puts a folder first on PATH (or makes PATH exactly it) until the end of the scope.
struct ScopedPath {
    std::string saved;
    ScopedPath(const std::filesystem::path& folder, bool only);
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;
};

}  // namespace tunvera::testing
