// The settings file through GET /api/config and POST /api/save-settings, and the preferences
// kept in the same file through GET /api/preferences and POST /api/save-preferences.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The exact bytes of a new settings file: four spaces of indent, this order of members and no
// newline at the end. Tests compare it as text, so a change in the writer's layout shows up here.
const char* const kDefaultFile =
    "{\n    \"workflow_mode\": \"manual\",\n    \"rename_format\": \"\",\n"
    "    \"save_dest_type\": \"inplace\",\n    \"snippet_start\": 15,\n"
    "    \"snippet_duration\": 10\n}";

// Each test has its own server and home folder. Tests change the file while the server runs and
// expect the next reply to follow it, so the service cannot answer from values remembered from an
// earlier request.
class Settings : public ::testing::Test {
  protected:
    void SetUp() override { server_ = start_server(); }
    fs::path file() const { return server_->home / ".config" / "Tunvera" / "config.json"; }
    // Makes the folder first because a test may write before any request has led the service to
    // create it. An existing file is truncated.
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // Gives the raw bytes, or an empty string when the file cannot be opened, so a missing file
    // fails a text comparison instead of throwing.
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    json::object config() {
        Reply r = get(server_->port, "/api/config");
        EXPECT_EQ(r.status, 200u);
        return r.json().as_object();
    }
    Reply save(const json::object& values) {
        return post_json(server_->port, "/api/save-settings", values);
    }
    std::unique_ptr<Server> server_;
};

// Every value differs from its default, so a member that was not saved cannot pass by chance. The
// rename format has characters outside ASCII, and the negative start must be stored as posted.
const json::object kPosted{{"workflow_mode", "auto"},
                           {"rename_format", "{title} – Ⅻ"},
                           {"save_dest_type", "folder"},
                           {"snippet_start", -5},
                           {"snippet_duration", 12}};

// Settings files a user may really have: deeply nested members the store keeps, a link
// from a dotfiles folder, a private mode. Each keeps what it holds across a save.
TEST_F(Settings, ValidFilesAreKeptAndWrittenInPlace) {
    // The 40 lists lie deeper than the 32 levels boost::json::parse accepts by default, so the
    // saved text is searched below and not parsed.
    const std::string deep = std::string(40, '[') + "1" + std::string(40, ']');
    write(R"({"snippet_start": 30, "deep": )" + deep + "}");
    EXPECT_EQ(config().at("snippet_start"), 30) << "a 40-level file was taken for broken";
    ASSERT_EQ(save(kPosted).status, 200u);
    EXPECT_NE(read().find("\"deep\": ["), std::string::npos) << read();

    // A link to a file elsewhere: the file it points to changes, the link stays.
    TempDir dotfiles;
    const fs::path target = dotfiles.path / "tunvera.json";
    std::ofstream(target) << R"({"snippet_start": 7})";
    fs::remove(file());
    fs::create_symlink(target, file());
    EXPECT_EQ(config().at("snippet_start"), 7);
    ASSERT_EQ(save(kPosted).status, 200u);
    EXPECT_TRUE(fs::is_symlink(file()));
    // Read back through the link, then checked in the target itself, so a service that wrote to
    // some other place would be noticed.
    EXPECT_EQ(config().at("snippet_start"), -5);
    std::ifstream in(target);
    // The extra parentheses around the first iterator keep the compiler from reading this line as
    // a function declaration.
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(written.find("\"snippet_start\": -5"), std::string::npos) << written;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        EXPECT_EQ(e.path(), file()) << "a temporary file beside the link";

    // A file only its owner may read stays so.
    fs::remove(file());
    // The link was removed just before. Had it stayed, this write would have gone through it into
    // the dotfiles folder instead of making a regular file.
    write(R"({"snippet_start": 3})");
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(save(kPosted).status, 200u);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}

// What is no settings file at all never holds the service: a FIFO, a link to a device that
// never ends, a file too large. Each counts as unreadable and is replaced by the defaults.
TEST_F(Settings, WhatCannotBeASettingsFileIsReplacedWithoutWaiting) {
    // Each case puts something else under the settings file's name. An ASSERT inside such a
    // function leaves that function alone, not the whole test.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"two megabytes",
         [](const fs::path& f) {
             // 2u << 20 is 2,097,152 letters, which with the 9 characters around them makes
             // 2,097,161 bytes. The text is valid JSON, so its size is the one ground for turning
             // it down.
             std::ofstream(f) << R"({"x": ")" << std::string(2u << 20, 'a') << R"("})";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(file().parent_path());
        fs::remove(file());
        c.make(file());
        // Opening a FIFO for reading waits for a writer that never comes, and /dev/zero has no
        // end. The limit of five seconds turns such a hang into a failure.
        auto before = std::chrono::steady_clock::now();
        Reply r = get(server_->port, "/api/config");
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.json().at("snippet_start"), 15);
        // symlink_status looks at the name itself and does not follow it, so the link to the
        // device must have been replaced by a real file, not written through.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
        EXPECT_EQ(read(), kDefaultFile);
    }
    EXPECT_TRUE(fs::exists("/dev/zero") && !fs::is_regular_file("/dev/zero"));
}

TEST_F(Settings, FirstReadCreatesTheDefaultFile) {
    json::object c = config();
    // Compared as text because two json::object values are equal whatever the order of their
    // members.
    EXPECT_EQ(
        json::serialize(c),
        R"({"workflow_mode":"manual","rename_format":"","save_dest_type":"inplace","snippet_start":15,"snippet_duration":10})");
    EXPECT_EQ(read(), kDefaultFile);
    EXPECT_EQ(read().size(), 144u);
}

TEST_F(Settings, SaveWritesThePostedValuesInOrder) {
    Reply r = save(kPosted);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_EQ(config(), kPosted);
    EXPECT_EQ(read(),
              "{\n    \"workflow_mode\": \"auto\",\n    \"rename_format\": \"{title} \\u2013 "
              "\\u216b\",\n    \"save_dest_type\": \"folder\",\n    \"snippet_start\": -5,\n"
              "    \"snippet_duration\": 12\n}");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(Settings, PartialAndOddFilesKeepWhatTheyHold) {
    write(R"({"snippet_start": 30})");
    json::object c = config();
    EXPECT_EQ(c.at("snippet_start"), 30);
    EXPECT_EQ(c.at("workflow_mode"), "manual");
    EXPECT_EQ(read(), R"({"snippet_start": 30})");  // additions stay in memory until a save

    save(kPosted);
    json::value stored = json::parse(read());
    std::vector<std::string> keys;
    for (const auto& m : stored.as_object())
        keys.emplace_back(m.key());
    // A member already in the file keeps its place at the front; the four that were missing follow
    // in the order of the defaults.
    EXPECT_EQ(keys, (std::vector<std::string>{"snippet_start", "workflow_mode", "rename_format",
                                              "save_dest_type", "snippet_duration"}));

    // One file with three oddities: a member the service does not know, a null value and a
    // repeated name. The null is passed on as it is, the last of the repeated values (4) counts,
    // and zeta stays out of the reply.
    write(
        R"({"zeta": {"list": [1, "ü"], "e": {}}, "snippet_start": null, "snippet_duration": 3, "snippet_duration": 4})");
    c = config();
    EXPECT_TRUE(c.at("snippet_start").is_null());
    EXPECT_EQ(c.at("snippet_duration"), 4);
    EXPECT_FALSE(c.contains("zeta"));
    save(kPosted);
    const std::string nested =
        "{\n    \"zeta\": {\n        \"list\": [\n            1,\n            \"\\u00fc\"\n"
        "        ],\n        \"e\": {}\n    },\n";
    // The unknown member survives the save in its first place, laid out anew with the file's
    // indent. Comparing the beginning is enough, since the settings follow it.
    EXPECT_EQ(read().substr(0, nested.size()), nested);
    EXPECT_EQ(json::parse(read()).at("snippet_start"), -5);
}

TEST_F(Settings, MalformedFilesAreReplacedByTheDefaults) {
    // In turn: a list instead of an object, a text cut short, an empty file, a byte order mark
    // before valid JSON, a UTF-8 lead byte without its continuation, and two documents in one
    // file.
    for (const std::string& bad : {std::string("[1, 2]"), std::string("{\"a\": "), std::string(""),
                                   std::string("\xef\xbb\xbf{\"snippet_start\": 1}"),
                                   std::string("{\"a\": \"\xc3\"}"), std::string("{} {}")}) {
        write(bad);
        EXPECT_EQ(config(), json::parse(kDefaultFile).as_object()) << bad;
        EXPECT_EQ(read(), kDefaultFile) << bad;
    }
}

TEST_F(Settings, BadSaveRequestsLeaveTheFileAlone) {
    // Saves good values first, so the file holds something other than the defaults that a refused
    // request could spoil.
    save(kPosted);
    std::string before = read();
    json::object missing = kPosted;
    missing.erase("snippet_duration");
    json::object wrong = kPosted;
    // A number in quotes is not converted: the text "15" is refused just as a missing member is.
    wrong["snippet_start"] = "15";
    EXPECT_EQ(save(missing).status, 422u);
    EXPECT_EQ(save(wrong).status, 422u);
    EXPECT_EQ(read(), before);
}

TEST_F(Settings, AnUnwritableFileIsAServerError) {
    fs::create_directories(file());  // a folder where the file should be
    // The system's own wording for the failure must reach the reply and the log, together with the
    // full path.
    const std::string reason = "Cannot write settings: " + file().string() + ": Is a directory";
    struct Case {
        const char* route;
        std::function<Reply()> ask;
    } cases[] = {
        {"GET /api/config", [&] { return get(server_->port, "/api/config"); }},
        {"POST /api/save-settings", [&] { return save(kPosted); }},
        {"GET /api/preferences", [&] { return get(server_->port, "/api/preferences"); }},
        {"POST /api/save-preferences",
         [&] {
             return post_json(server_->port, "/api/save-preferences",
                              json::object{{"write_year", false}});
         }},
    };
    for (const auto& c : cases) {
        Reply r = c.ask();
        EXPECT_EQ(r.status, 500u) << c.route;
        // Ten characters are the length of "text/plain"; a charset after it would not matter.
        EXPECT_EQ(r.content_type.substr(0, 10), "text/plain") << c.route;
        EXPECT_EQ(r.body, "Internal Server Error: " + reason) << c.route;
        EXPECT_NE(server_->read_stderr().find(std::string("ERROR: ") + c.route + ": " + reason),
                  std::string::npos)
            << c.route;
    }
    EXPECT_TRUE(fs::is_directory(file()));
}

const char* const kDefaultPreferences =
    R"({"write_year":true,"write_genre":true,"write_label":true,"write_isrc":true,)"
    R"("write_lyrics":true,"cover_size":"standard","originals":"trash"})";

TEST_F(Settings, PreferencesAreExtraMembersThatLeaveTheSettingsAsTheyAre) {
    // Reading them writes nothing beyond the default settings file.
    Reply r = get(server_->port, "/api/preferences");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, kDefaultPreferences);
    EXPECT_EQ(read(), kDefaultFile);
    EXPECT_EQ(read().size(), 144u);

    r = post_json(
        server_->port, "/api/save-preferences",
        json::object{{"write_genre", false}, {"cover_size", "large"}, {"originals", "delete"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"success":true})");
    json::object expected = json::parse(kDefaultPreferences).as_object();
    expected["write_genre"] = false;
    expected["cover_size"] = "large";
    expected["originals"] = "delete";
    EXPECT_EQ(get(server_->port, "/api/preferences").json(), expected);
    // The default file has 144 bytes and its last two are the newline and the closing brace. The
    // first 142 therefore end after the last setting, and the three posted preferences follow.
    // Those not posted are not written.
    EXPECT_EQ(read(), std::string(kDefaultFile).substr(0, 142) +
                          ",\n    \"write_genre\": false,\n    \"cover_size\": \"large\",\n"
                          "    \"originals\": \"delete\"\n}");
    EXPECT_EQ(
        json::serialize(config()),
        R"({"workflow_mode":"manual","rename_format":"","save_dest_type":"inplace","snippet_start":15,"snippet_duration":10})");

    // Saving the settings keeps the preferences; a later partial save keeps the others.
    save(kPosted);
    EXPECT_EQ(config(), kPosted);
    // Posts a single preference. The large cover and the "delete" choice from the earlier save
    // must still be in the reply.
    post_json(server_->port, "/api/save-preferences", json::object{{"write_genre", true}});
    expected["write_genre"] = true;
    EXPECT_EQ(get(server_->port, "/api/preferences").json(), expected);
    EXPECT_EQ(config(), kPosted);
}

TEST_F(Settings, BadPreferencesAreRefusedAndOddStoredOnesReadAsDefaults) {
    post_json(server_->port, "/api/save-preferences", json::object{{"write_isrc", false}});
    const std::string before = read();
    // The last entry pairs a valid member with a size in the wrong case. The whole request must be
    // refused, so write_lyrics may not be stored either.
    for (const auto& bad : {json::object{{"write_year", "yes"}},
                            json::object{{"cover_size", "huge"}}, json::object{{"originals", 1}},
                            json::object{{"write_lyrics", false}, {"cover_size", "Large"}}}) {
        Reply r = post_json(server_->port, "/api/save-preferences", bad);
        EXPECT_EQ(r.status, 422u) << json::serialize(bad);
        EXPECT_EQ(read(), before) << json::serialize(bad);
    }
    // Stored values are judged one by one: "no" and 3 read as their defaults, while "delete" and
    // false beside them are kept.
    write(R"({"write_year": "no", "cover_size": 3, "originals": "delete", "write_label": false})");
    json::object expected = json::parse(kDefaultPreferences).as_object();
    expected["originals"] = "delete";
    expected["write_label"] = false;
    EXPECT_EQ(get(server_->port, "/api/preferences").json(), expected);
}

}  // namespace
}  // namespace tunvera::testing
