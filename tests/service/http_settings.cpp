// The settings file through GET /api/config and POST /api/save-settings.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

const char* const kDefaultFile =
    "{\n    \"workflow_mode\": \"manual\",\n    \"rename_format\": \"\",\n"
    "    \"save_dest_type\": \"inplace\",\n    \"snippet_start\": 15,\n"
    "    \"snippet_duration\": 10\n}";

class Settings : public ::testing::Test {
  protected:
    void SetUp() override { server_ = start_server(); }
    fs::path file() const { return server_->home / ".config" / "Tunvera" / "config.json"; }
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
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

const json::object kPosted{{"workflow_mode", "auto"},
                           {"rename_format", "{title} – Ⅻ"},
                           {"save_dest_type", "folder"},
                           {"snippet_start", -5},
                           {"snippet_duration", 12}};

TEST_F(Settings, FirstReadCreatesTheDefaultFile) {
    json::object c = config();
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
    EXPECT_EQ(keys, (std::vector<std::string>{"snippet_start", "workflow_mode", "rename_format",
                                              "save_dest_type", "snippet_duration"}));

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
    EXPECT_EQ(read().substr(0, nested.size()), nested);
    EXPECT_EQ(json::parse(read()).at("snippet_start"), -5);
}

TEST_F(Settings, MalformedFilesAreReplacedByTheDefaults) {
    for (std::string bad : {std::string("[1, 2]"), std::string("{\"a\": "), std::string(""),
                            std::string("\xef\xbb\xbf{\"snippet_start\": 1}"),
                            std::string("{\"a\": \"\xc3\"}"), std::string("{} {}")}) {
        write(bad);
        EXPECT_EQ(config(), json::parse(kDefaultFile).as_object()) << bad;
        EXPECT_EQ(read(), kDefaultFile) << bad;
    }
}

TEST_F(Settings, BadSaveRequestsLeaveTheFileAlone) {
    save(kPosted);
    std::string before = read();
    json::object missing = kPosted;
    missing.erase("snippet_duration");
    json::object wrong = kPosted;
    wrong["snippet_start"] = "15";
    EXPECT_EQ(save(missing).status, 422u);
    EXPECT_EQ(save(wrong).status, 422u);
    EXPECT_EQ(read(), before);
}

TEST_F(Settings, AnUnwritableFolderIsAServerError) {
    fs::create_directories(file());  // a folder where the file should be
    Reply r = get(server_->port, "/api/config");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.content_type.substr(0, 10), "text/plain");
    EXPECT_NE(server_->read_stderr().find("Traceback"), std::string::npos);
}

}  // namespace
}  // namespace tunvera::testing
