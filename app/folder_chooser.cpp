/*
 * Runs the platform's folder dialog as a child process and reads the chosen path from its standard
 * output. The program and its arguments are fixed at compile time; select_folder first checks that
 * a display can be expected, then waits for the program and tells a failed start from a cancelled
 * dialog and a choice.
 */
#include "app/folder_chooser.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>

#include "core/process.hpp"
#include "core/text.hpp"

namespace tunvera::app {

namespace {

#ifdef __APPLE__
const char* const kProgram = "osascript";
// The script is one argument of several lines. "POSIX path" gives the slash form; a bare alias
// would be printed with colons.
const std::vector<std::string> kArguments = {
    "-e",
    "tell application (path to frontmost application as text)\n"
    "set chosen to choose folder with prompt \"Select Folder\"\n"
    "return POSIX path of chosen\n"
    "end tell"};
#else
const char* const kProgram = "zenity";
const std::vector<std::string> kArguments = {"--file-selection", "--directory",
                                             "--title=Select Folder"};
#endif

// zenity without a display fails as a cancelled dialog does (exit code 1); the page could not
// tell the user why nothing opened.
bool has_display() {
#ifdef __APPLE__
    return true;
#else
    return std::ranges::any_of(std::initializer_list<const char*>{"DISPLAY", "WAYLAND_DISPLAY"},
                               [](const char* variable) {
                                   const char* value = std::getenv(variable);
                                   // A variable that is set but empty counts as unset; either of
                                   // the two is enough.
                                   return value && value[0] != '\0';
                               });
#endif
}

}  // namespace

std::optional<std::string> select_folder() {
    if (!has_display())
        throw std::runtime_error(
            "there is no display to show it on (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    // Standard error goes to ours: the dialog's own complaints are worth seeing there.
    auto finished = process::run_blocking(kProgram, kArguments,
                                          {process::Output::capture, process::Output::inherit});
    if (!finished.ok())
        throw std::runtime_error(std::string(kProgram) + " could not be started (" +
                                 finished.error + ")");
    // Checked before the output is read: a cancelled dialog has no path to give.
    if (finished.value->exit_code != 0)
        return std::nullopt;
    const std::string& out = finished.value->out;
    if (!text::is_valid_utf8(out))
        throw std::runtime_error(std::string(kProgram) + " printed a path that is not UTF-8");
    // The program ends the path with a line break, which is not part of it.
    return text::trim(out);
}

}  // namespace tunvera::app
