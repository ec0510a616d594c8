// The folder dialog, with stand-in dialog programs placed first on the search path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // The stream above is a temporary, closed at the end of its statement, so the script is
    // complete before it becomes executable.
    fs::permissions(path, fs::perms::owner_all);
}

// The folder first on PATH, or (only) as PATH; a display named, for the stand-ins need none.
ServerOptions with_path(const std::string& folder, bool only) {
    ServerOptions options;
    (only ? options.path_override : options.path_prefix) = folder;
    options.env = {{"DISPLAY", ":99"}};
    return options;
}

TEST(FolderChooser, GivesTheChosenFolderOrNull) {
    TempDir bin;
    fs::path args_file = bin.path / "args.txt";
    struct Case {
        std::string script;
        std::string reply;
    } cases[] = {
        {R"(printf '%s\n' "$@" > )" + args_file.string() + "; printf '  /home/me/Music Ä/ \\n'",
         R"({"folder_path":"/home/me/Music Ä/"})"},
        {"exit 1", R"({"folder_path":null})"},
        {"echo 'Gtk-WARNING' >&2; printf '/m\\n'", R"({"folder_path":"/m"})"},
    };
    // Each pass rewrites the script, then starts its own server. The first row checks trimming:
    // the outer spaces and the newline go, while the inner space and the final slash stay. A
    // non-zero exit gives null with status 200, and text on stderr stays out of the path.
    for (const auto& c : cases) {
        write_script(bin.path / "zenity", c.script);
        auto server = start_server(with_path(bin.path.string(), false));
        Reply r = get(server->port, "/api/select-folder");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.reply);
    }
    // Only the first script records its arguments, one to a line, so the file still holds that
    // call after the later cases.
    std::ifstream in(args_file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "--file-selection\n--directory\n--title=Select Folder\n");
}

TEST(FolderChooser, MissingProgramOrBadOutputIsAServerError) {
    TempDir bin;
    // PATH is the empty temporary folder alone, so a zenity installed on the machine is not found.
    auto missing = start_server(with_path(bin.path.string(), true));
    Reply r = get(missing->port, "/api/select-folder");
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(r.body.find("zenity"), std::string::npos);
    EXPECT_NE(missing->read_stderr().find("zenity"), std::string::npos);

    // The shell's printf turns \377 into byte 0xFF, which never occurs in UTF-8, so a JSON reply
    // cannot carry this path as it is.
    write_script(bin.path / "zenity", "printf '/m/\\377\\n'");
    auto garbled = start_server(with_path(bin.path.string(), false));
    EXPECT_EQ(get(garbled->port, "/api/select-folder").status, 500u);

    // Without a display zenity would fail as a cancel does; the reply says why instead.
    write_script(bin.path / "zenity", "printf '/m\\n'");
    ServerOptions headless = with_path(bin.path.string(), false);
    // This replaces the :99 that with_path set. The script itself would succeed, so the 500 cannot
    // come from the dialog's exit status.
    headless.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    auto no_display = start_server(headless);
    Reply nd = get(no_display->port, "/api/select-folder");
    EXPECT_EQ(nd.status, 500u);
    EXPECT_NE(nd.body.find("no display"), std::string::npos) << nd.body;
}

}  // namespace
}  // namespace tunvera::testing
