// The route table, the refusals and the guards, against a real server over loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// One server is started for the whole suite and shared by its tests, so settings saved by one test
// would be seen by the others. RefusedSettingsChangeNothing expects the workflow mode still to be
// "manual", so no test here may save another.
class Routes : public ::testing::Test {
  protected:
    // The pointer is static and outlives each fixture object, so ownership is released here and
    // ended by the delete in TearDownTestSuite.
    static void SetUpTestSuite() { server_ = start_server().release(); }
    static void TearDownTestSuite() { delete server_; }
    static unsigned port() { return server_->port; }
    static Server* server_;
};
Server* Routes::server_ = nullptr;

// The query string takes no part in the match. A GET with no route is a 404, even for /api/scan,
// which exists for POST, while the wrong method on /api/config, /api/save or / is a 405. Bodies
// that are malformed, incomplete or of the wrong type give 422, including an escaped NUL in a path
// and a 20-digit number, which is too large for 64 bits. The last row is well formed but names a
// file that does not exist, hence 400.
TEST_F(Routes, MatchOnMethodAndExactPath) {
    struct Case {
        std::string method, target, body;
        unsigned status;
    } cases[] = {
        {"GET", "/", "", 200},
        {"HEAD", "/", "", 200},
        {"GET", "/index.html", "", 200},
        {"GET", "/api/config", "", 200},
        {"GET", "/api/config?x=1", "", 200},
        {"POST", "/api/config", "{}", 405},
        {"PUT", "/api/save", "{}", 405},
        {"DELETE", "/", "", 405},
        {"GET", "/api/scan", "", 404},
        {"GET", "/api/nothing", "", 404},
        {"GET", "/no-such-file.js", "", 404},
        {"POST", "/api/scan", "", 422},
        {"POST", "/api/scan", "{}", 422},
        {"POST", "/api/scan", "[1]", 422},
        {"POST", "/api/scan", "{not json", 422},
        {"POST", "/api/scan", R"({"folder_path": 7})", 422},
        {"POST", "/api/scan", R"({"folder_path": "/", "include_subfolders": "yes"})", 422},
        {"POST", "/api/identify", R"({"file_path": "a\u0000b"})", 422},
        {"POST", "/api/identify", R"({"file_path": "/x", "start_sec": 1.5})", 422},
        {"POST", "/api/identify", R"({"file_path": "/x", "start_sec": 99999999999999999999})", 422},
        {"POST", "/api/save", R"({"file_path": "/x"})", 422},
        {"POST", "/api/identify", R"({"file_path": "/no/such.mp3"})", 400},
    };
    for (const auto& c : cases) {
        Reply r = request(port(), c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
        // Successful replies have no detail to look for, and a reply to HEAD carries no body to
        // parse.
        if (c.status != 200 && c.method != "HEAD") {
            EXPECT_TRUE(r.json().as_object().contains("detail"));
        }
    }
}

// Four fields have the wrong type (file_path, artist, output_dir and delete_original, where 0 does
// not pass for false) and three are absent. The good title and the unknown "extra" must not be
// reported.
TEST_F(Routes, FaultListNamesEveryBadField) {
    Reply r = request(port(), "POST", "/api/save",
                      R"({"file_path": 1, "title": "t", "artist": null, "output_dir": 5,
                          "delete_original": 0, "extra": {}})");
    ASSERT_EQ(r.status, 422u);
    std::set<std::string> named;
    json::value reply = r.json();
    // The last element of loc is the field's name. Collecting the names in a set ignores the order
    // of the faults.
    for (const auto& entry : reply.at("detail").as_array())
        named.insert(json::value_to<std::string>(entry.at("loc").as_array().back()));
    EXPECT_EQ(named, (std::set<std::string>{"file_path", "artist", "album", "coverart_url",
                                            "format_str", "output_dir", "delete_original"}));
}

TEST_F(Routes, ServesFrontEndFilesWithTheirTypesAndNothingOutside) {
    Reply index = get(port(), "/");
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(index.body, get(port(), "/index.html").body);
    // These try to climb out both plainly and percent-encoded, where %2e is a dot and %2f a slash.
    // %00 decodes to a NUL and %zz is not a valid escape. Each gets the same 404 as a file that
    // does not exist.
    for (const char* target : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/..%2fREADME.md",
                               "/static/../../etc/passwd", "/%00", "/%zz"}) {
        EXPECT_EQ(get(port(), target).status, 404u) << target;
    }
}

TEST_F(Routes, RefusesOtherOriginsAndNonJsonBodies) {
    TempDir dir;
    // The folder is real and empty, so this body scans with 200 and any other status comes from
    // the headers sent with it.
    std::string scan = json::serialize(json::object{{"folder_path", dir.path.string()}});
    // Host has to include the port, and Origin has to match the server's own port, so port 1 on
    // the same address is refused. Even same-site gets 403, while same-origin passes. A charset
    // parameter on the JSON type is accepted. The body of spaces is 2 x 1,048,576 = 2,097,152
    // bytes and is refused for its size with 413, not as bad JSON with 422.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned status;
    } cases[] = {
        {{{"Host", "evil.example:8123"}}, scan, 403},
        {{{"Host", "127.0.0.1"}}, scan, 403},
        {{{"Origin", "http://evil.example"}}, scan, 403},
        {{{"Origin", "http://127.0.0.1:1"}}, scan, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, scan, 403},
        {{{"Sec-Fetch-Site", "same-site"}}, scan, 403},
        {{{"Content-Type", "text/plain"}}, scan, 422},
        {{{"Content-Type", "application/x-www-form-urlencoded"}}, scan, 422},
        {{}, std::string(2u << 20, ' '), 413},
        {{{"Host", "localhost:" + std::to_string(port())}, {"Sec-Fetch-Site", "same-origin"}},
         scan,
         200},
        {{{"Origin", "http://127.0.0.1:" + std::to_string(port())},
          {"Content-Type", "application/json; charset=utf-8"}},
         scan,
         200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(port(), "POST", "/api/scan", c.body, c.headers).status, c.status)
            << c.headers.front().first << ": " << c.headers.front().second;
    }
}

TEST_F(Routes, RefusedSettingsChangeNothing) {
    fs::path file = server_->home / ".config" / "Tunvera" / "config.json";
    get(port(), "/api/config");
    // The config request has to come first: last_write_time throws if the file is missing, so it
    // must be on disk by now.
    auto before = fs::last_write_time(file);
    // The mode "auto" differs from the "manual" expected at the end, so a save that slipped
    // through would show.
    std::string body =
        R"({"workflow_mode": "auto", "rename_format": "x", "save_dest_type": "folder",
                           "snippet_start": 1, "snippet_duration": 2})";
    EXPECT_EQ(
        request(port(), "POST", "/api/save-settings", body, {{"Origin", "http://evil.example"}})
            .status,
        403u);
    EXPECT_EQ(request(port(), "POST", "/api/save-settings", body, {{"Content-Type", "text/plain"}})
                  .status,
              422u);
    // The time shows that the file was not rewritten, and the request after it that the running
    // server still reports the old mode.
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_EQ(get(port(), "/api/config").json().at("workflow_mode"), "manual");
}

}  // namespace
}  // namespace tunvera::testing
