// Files the scan left out for names that are not UTF-8, renamed to UTF-8 over the real
// service: the offer in the scan reply, the rename, and what it refuses or never replaces.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Parent folders are made on demand, so a test can write into "sub" or "outside" without creating
// it first. The name reaches the file system as raw bytes, which lets a test create names that are
// not UTF-8.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
}

// A file that cannot be opened reads as an empty string, so comparing with the non-empty text a
// test wrote also proves that the file is still there.
std::string content_of(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned because a signed 0xE9 would be negative and index before the
    // table. Here 0xE9 gives 14 and 9, so "e9".
    for (unsigned char b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0xF];
    }
    return out;
}

// Every test gets a fresh folder and its own server. Members are destroyed in reverse order, so
// server_ goes before dir_, the folder it works in.
class RenameToUtf8 : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = start_server();
        root_ = dir_.path / "Music";
        fs::create_directories(root_);
    }
    // The name is relative to root_ and travels as hex, since a JSON string cannot hold bytes that
    // are not UTF-8. The reply is returned unchecked, so callers can expect a refusal as well as a
    // success.
    Reply rename(const std::string& name_hex) {
        return post_json(server_->port, "/api/rename-to-utf8",
                         json::object{{"folder_path", root_.string()}, {"name_hex", name_hex}});
    }
    TempDir dir_;
    fs::path root_;
    std::unique_ptr<Server> server_;
};

// The scan offers each file it left out with the name it would get; that offer, sent back,
// renames the file, and the next scan lists it.
TEST_F(RenameToUtf8, TheScansOfferRenamesTheFileAndItIsListedAfterwards) {
    write(root_ / "caf\xe9.mp3", "one");
    // The bytes 0x80, 0x93 and 0x94 tell Windows-1252 from Latin-1: the first reads them as the
    // euro sign and curly quotes, the second as control characters.
    write(root_ / "sub" / "Bj\xf6rk \x80 \x93Hits\x94.mp3", "two");
    fs::create_directories(root_ / "Mot\xf6rhead");  // a folder: named, not offered
    const std::string root = root_.string();
    Reply scanned = post_json(server_->port, "/api/scan",
                              json::object{{"folder_path", root}, {"include_subfolders", true}});
    ASSERT_EQ(scanned.status, 200u) << scanned.body;
    const json::value reply = scanned.json();
    // The two files and the folder make three names here, but only the two files appear among the
    // offers below.
    EXPECT_EQ(reply.at("not_utf8").as_array().size(), 3u) << scanned.body;
    const auto& offers = reply.at("not_utf8_files").as_array();
    ASSERT_EQ(offers.size(), 2u) << scanned.body;
    // Keys are the names as shown, with one U+FFFD for each byte that could not be decoded, so
    // four in the second name. Values are the full paths after the rename.
    std::map<std::string, std::string> expected = {
        {root + "/caf\uFFFD.mp3", root + "/caf\u00e9.mp3"},
        {root + "/sub/Bj\uFFFDrk \uFFFD \uFFFDHits\uFFFD.mp3",
         root + "/sub/Bj\u00f6rk \u20ac \u201cHits\u201d.mp3"}};
    for (const auto& offer : offers) {
        const std::string shown(offer.at("shown").as_string());
        // This has to stop the test on an unknown name, because expected[shown] below would
        // otherwise insert an empty path and change the map that the last check relies on.
        ASSERT_TRUE(expected.contains(shown)) << shown;
        EXPECT_EQ(offer.at("new_path").as_string(), expected[shown]);
        Reply r = rename(std::string(offer.at("name_hex").as_string()));
        ASSERT_EQ(r.status, 200u) << r.body;
        // The extra parentheses keep the macro from splitting the braced value at its commas.
        EXPECT_EQ(r.json(), (json::value{{"success", true}, {"new_path", expected[shown]}}));
        EXPECT_TRUE(fs::exists(expected[shown]));
    }
    EXPECT_EQ(content_of(root_ / "caf\u00e9.mp3"), "one");
    EXPECT_FALSE(fs::exists(root_ / "caf\xe9.mp3"));
    Reply again = post_json(server_->port, "/api/scan",
                            json::object{{"folder_path", root}, {"include_subfolders", true}});
    std::set<std::string> listed;
    // The parsed reply is kept in a variable so that it outlives the loop, which walks a reference
    // into its array.
    const json::value listing = again.json();
    for (const auto& f : listing.at("files").as_array())
        listed.emplace(f.as_string());
    // A set makes the order of the listing irrelevant. The two values of the map must be all that
    // is listed.
    EXPECT_EQ(listed, (std::set<std::string>{expected.begin()->second,
                                             std::next(expected.begin())->second}));
}

// What is refused, and what is never replaced: each case leaves every file as it was.
TEST_F(RenameToUtf8, RefusesOrFailsWithoutTouchingAFile) {
    write(root_ / "caf\xe9.mp3", "latin");
    write(root_ / "taken\xe9.mp3", "old");
    // This is the name that taken\xe9.mp3 would be given, so that rename finds its target
    // occupied.
    write(root_ / "taken\u00e9.mp3", "new");
    // The file really exists, so the refusals that point at it cannot be down to a missing file.
    write(dir_.path / "outside" / "x\xe9.mp3", "outside");
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "dir\xe9");
    // A path through this link has no ".." and looks as if it were inside root_, yet it leads to
    // the folder beside it.
    fs::create_symlink(dir_.path / "outside", root_ / "link");
    struct Case {
        const char* what;
        std::string name_hex;
        unsigned status;
        std::string detail;  // the refusal's, or the start of the failure's message
    };
    // A taken target is a proper request that fails, so it gets 200 with success false; the other
    // rows are refused with 400. The path sub/../caf\xe9.mp3 would end up inside the folder and is
    // still refused. The name ".." is valid UTF-8 but is answered as outside, so that check takes
    // precedence. "zz" has an even length but bad digits, and "abc" has good digits but an odd
    // length.
    const std::vector<Case> cases = {
        {"target taken", hex("taken\xe9.mp3"), 200, "A file named \"taken\u00e9.mp3\""},
        {"outside by ..", hex("../outside/x\xe9.mp3"), 400,
         "The name is outside the scanned folder"},
        {".. inside the path", hex("sub/../caf\xe9.mp3"), 400,
         "The name is outside the scanned folder"},
        {"the name ..", hex(".."), 400, "The name is outside the scanned folder"},
        {"absolute", hex((dir_.path / "outside" / "x\xe9.mp3").string()), 400,
         "The name is outside the scanned folder"},
        {"through a link", hex("link/x\xe9.mp3"), 400, "The name is outside the scanned folder"},
        {"empty part", hex("sub//caf\xe9.mp3"), 400, "The name is outside the scanned folder"},
        {"valid UTF-8", hex("taken\u00e9.mp3"), 400, "The name is valid UTF-8 already"},
        {"missing", hex("gone\xe9.mp3"), 400, "File not found"},
        {"a folder", hex("dir\xe9"), 400, "File not found"},
        {"not hex", "zz", 400, "name_hex is not hex"},
        {"odd length", "abc", 400, "name_hex is not hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = rename(c.name_hex);
        ASSERT_EQ(r.status, c.status) << r.body;
        const json::value reply = r.json();
        // A refusal must match its detail exactly. For a failed rename only the start of the
        // message is compared, which leaves the rest of the wording free.
        if (c.status == 400) {
            EXPECT_EQ(reply.at("detail"), c.detail.c_str());
        } else {
            EXPECT_EQ(reply.at("success"), false);
            EXPECT_TRUE(std::string(reply.at("message").as_string()).starts_with(c.detail))
                << r.body;
        }
    }
    // The files are checked once, after all the cases, so a change made by any one of them shows
    // up here.
    EXPECT_EQ(content_of(root_ / "caf\xe9.mp3"), "latin");
    EXPECT_EQ(content_of(root_ / "taken\xe9.mp3"), "old");
    EXPECT_EQ(content_of(root_ / "taken\u00e9.mp3"), "new");
    EXPECT_EQ(content_of(dir_.path / "outside" / "x\xe9.mp3"), "outside");
    EXPECT_FALSE(fs::exists(dir_.path / "outside" / "x\u00e9.mp3"));
    // A folder that is not one is refused as the scan refuses it.
    Reply r = post_json(server_->port, "/api/rename-to-utf8",
                        json::object{{"folder_path", (dir_.path / "none").string()},
                                     {"name_hex", hex("caf\xe9.mp3")}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json().at("detail"), "Invalid directory path");
}

}  // namespace
}  // namespace tunvera::testing
