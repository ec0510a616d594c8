// POST /api/save organising a library, on a real server with real files: folders from the
// template, originals replaced or removed with the folders they leave empty, read-only
// sources, failures that leave nothing, and a target that already holds the result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "tests/support/id3_frames.hpp"
#include "tests/support/server_harness.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tunvera::testing;

namespace {

// A request of the specified fields, then `extra` on top.
json::object body(const fs::path& source, const json::object& extra = {}) {
    // These defaults ask for a plain copy beside the source: an empty format_str selects the
    // built-in template, a null output_dir names no other folder, and an empty coverart_url asks
    // for no cover.
    json::object b{{"file_path", source.string()}, {"title", "Song"},
                   {"artist", "Artist"},           {"album", "Album"},
                   {"coverart_url", ""},           {"format_str", ""},
                   {"output_dir", nullptr},        {"delete_original", false}};
    // Assigning through operator[] replaces a default in place and appends an unknown key, so an
    // override such as {"title", accents} never leaves the request with two members of that name.
    for (const auto& [key, value] : extra)
        b[key] = value;
    return b;
}

// Every file below `root`, as paths relative to it, hidden ones included.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // The iterator does not descend into linked folders, while is_directory() does follow the
    // link. A link to a folder is therefore listed as "L/" with nothing below it. A root that does
    // not exist throws, so callers need the folder to be there.
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert(e.path().lexically_relative(root).string() + (e.is_directory() ? "/" : ""));
    return out;
}

// Tag values as another program reads them.
std::string ffprobe_tags(const fs::path& file) {
    // The output format drops the section wrappers and keeps the key names, so a title comes back
    // as the line "TAG:title=Song", which is what the tests search for.
    auto run = tunvera::process::run_blocking(
        "ffprobe", {"-v", "error", "-show_entries", "format_tags=title,artist,album", "-of",
                    "default=nw=1", file.string()});
    // A run that did not succeed gives an empty string. Callers look for a tag line in the result,
    // so their expectation then fails instead of passing unnoticed.
    return run.ok() ? run.value->out : "";
}

// Fixture that shares one server and two prepared songs across the suite, since starting a server
// and encoding audio for each test would be slow. What a test writes goes into its own folder, so
// tests stay independent although the server is the same.
class SaveOrganise : public ::testing::Test {
  protected:
    // Runs once before the first test. The songs are read into memory, so a test can write a fresh
    // source as often as it likes without touching the files made here.
    static void SetUpTestSuite() {
        server_ = start_server().release();
        static TempDir made;
        // The differing last argument gives the two songs different audio. The tests on duplicates
        // depend on that: with equal audio, "other audio" would be taken for the song already
        // there.
        make_mp3(made.path / "a.mp3", 1.0, 440);
        make_mp3(made.path / "b.mp3", 1.0, 660);
        mp3_ = new std::string(read_bytes(made.path / "a.mp3"));
        other_ = new std::string(read_bytes(made.path / "b.mp3"));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Status 200 is expected for failed saves too, because the outcome is in the "success" member
    // and callers must check that themselves. EXPECT is used since ASSERT cannot stand in a
    // function that returns a value.
    static json::object save(const json::object& b) {
        auto reply = post_json(server_->port, "/api/save", b);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return reply.json().as_object();
    }
    // Returns the body unparsed, for tests that compare the exact bytes of the reply, member order
    // included. Unlike save, it does not check the status.
    static std::string save_raw(const json::object& b) {
        return post_json(server_->port, "/api/save", b).body;
    }
    static const std::string& mp3() { return *mp3_; }
    static const std::string& other() { return *other_; }

    // Writes a source below the test's own folder, making the folders on the way, and returns its
    // full path for the request.
    fs::path put(const std::string& relative, const std::string& bytes) const {
        fs::path p = dir.path / relative;
        fs::create_directories(p.parent_path());
        write_bytes(p, bytes);
        return p;
    }

    // A fresh folder for each test, as the framework builds a new fixture object for each one.
    // Tests that loop over cases either use distinct names in it or make a TempDir for each round.
    TempDir dir;

  private:
    // The suite's state is static because the set-up and tear-down functions are. It is private,
    // so test bodies, which are subclasses, reach it only through the functions above.
    static inline Server* server_ = nullptr;
    static inline std::string* mp3_ = nullptr;
    static inline std::string* other_ = nullptr;
};

// Throws when the member is missing, so callers check "success" first and get the server's reply
// in the failure message.
std::string new_path(const json::object& reply) {
    return std::string(reply.at("new_path").as_string());
}

TEST_F(SaveOrganise, WithoutLayoutTheReplyAndTheFileAreAsBeforeByteForByte) {
    struct Case {
        const char* what;
        std::string format_str;
    };
    // Each template here would give another result with layout on. Without it a slash makes no
    // folder, and {year}, {genre} and {track} are not replaced.
    const std::vector<Case> cases = {
        {"built-in template", ""},
        {"a slash joins the parts", "{album}/{title}"},
        {"new placeholders are plain words", "{year} {genre} {track} {title}"},
        {"only slashes", "///"},
    };
    // Year, genre and label are written as frames when given, so they stay empty here.
    const json::object new_fields{{"year", ""},
                                  {"genre", ""},
                                  {"label", ""},
                                  {"track", "3"},
                                  {"layout", false},
                                  {"replace_original", false},
                                  {"remove_empty_folders_below", nullptr}};
    // Each template is saved twice from equal bytes, once with the basic fields only and once with
    // the newer ones added at their neutral values. The sources lie in separate folders under the
    // same name, so the two results can be compared without one save getting in the way of the
    // other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path plain = put(std::string("plain/") + c.what + "/in.mp3", mp3());
        fs::path extra = put(std::string("extra/") + c.what + "/in.mp3", mp3());
        std::string a = save_raw(body(plain, {{"format_str", c.format_str}}));
        // Only "track" carries a value among the added fields. The plain request has no track at
        // all, so equal file names and equal bytes show that it reaches neither the name nor the
        // tag.
        json::object with = new_fields;
        with["format_str"] = c.format_str;
        std::string b = save_raw(body(extra, with));
        std::string a_path = std::string(json::parse(a).at("new_path").as_string());
        std::string b_path = std::string(json::parse(b).at("new_path").as_string());
        // Only the file names are compared, because the folders differ by "plain" and "extra".
        EXPECT_EQ(fs::path(a_path).filename(), fs::path(b_path).filename());
        // The reply is rebuilt from its own path with just these two members. Equality with the
        // raw text rules out an additional member, another order and other spacing.
        EXPECT_EQ(json::serialize(json::object{{"success", true}, {"new_path", b_path}}), b);
        EXPECT_EQ(read_bytes(a_path), read_bytes(b_path));
        EXPECT_EQ(tree(plain.parent_path()), tree(extra.parent_path()));
    }
}

TEST_F(SaveOrganise, WithLayoutFoldersAreMadeBelowTheTargetAndNothingEscapesIt) {
    struct Case {
        const char* what;
        std::string format_str;
        json::object values;
        std::string expected;  // below out/
    };
    // The expected paths show the rules. Track "4/9" becomes "04": the part before the slash,
    // padded to two digits. Template parts that are only dots or punctuation vanish, as does the
    // empty part before a leading slash. A value with nothing usable left, such as "..", "/" or
    // "&&", becomes Unknown_Artist or Unknown_Album, while "../x" only loses its slash and gives
    // "..x".
    const std::vector<Case> cases = {
        {"artist, album, track",
         "{artist}/{album}/{track} {title}",
         {{"track", "4/9"}},
         "Artist/Album/04 Song.mp3"},
        {"year, genre, label",
         "{genre}/{label}/{year} {title}",
         {{"year", "1999"}, {"genre", "Rock"}, {"label", "Label"}},
         "Rock/Label/1999 Song.mp3"},
        {"hostile literal parts", "../../{artist}/./{title}", {}, "Artist/Song.mp3"},
        {"hostile values",
         "{artist}/{album}/{title}",
         {{"artist", ".."}, {"album", "/"}, {"title", "../x"}},
         "Unknown_Artist/Unknown_Album/..x.mp3"},
        {"only punctuation",
         "?!/{artist}/***/{title}",
         {{"artist", "&&"}},
         "Unknown_Artist/Song.mp3"},
        {"leading slash", "/{title}", {}, "Song.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for this case alone, so that the exact listing of its top level below is not
        // disturbed by other cases.
        TempDir lib;
        fs::path source = lib.path / "in.mp3";
        write_bytes(source, mp3());
        json::object extra = c.values;
        extra["format_str"] = c.format_str;
        extra["layout"] = true;
        extra["output_dir"] = (lib.path / "out").string();
        auto reply = save(body(source, extra));
        ASSERT_TRUE(reply.at("success").as_bool()) << json::serialize(reply);
        EXPECT_EQ(new_path(reply), (lib.path / "out" / c.expected).string());
        // The tag is rewritten by the save, so only the bytes after it can be compared with the
        // source. They must be identical.
        EXPECT_EQ(after_id3(read_bytes(new_path(reply))), after_id3(mp3()));
        // Nothing beside the source but the target folder.
        std::set<std::string> top;
        // Looks at the top level only. A template part ".." that was honoured once would put a
        // folder such as Artist here, beside "out".
        for (const auto& e : fs::directory_iterator(lib.path))
            top.insert(e.path().filename().string());
        EXPECT_EQ(top, (std::set<std::string>{"in.mp3", "out"}));
    }
}

// In a shared target with the sticky bit, another account (a second uid, through setpriv)
// plants a link to its own folder where a folder of the layout goes: the move fails naming
// it, nothing lands where it leads, and the original stays.
TEST_F(SaveOrganise, ALinkPlantedWhereALayoutFolderGoesIsNeverFollowed) {
    constexpr unsigned other_uid = 4242;
    // Acting as another user needs privileges and tools that a machine may lack. The helper
    // returns the reason in that case, and the test is skipped with it rather than failed.
    if (auto missing = second_account_missing(other_uid))
        GTEST_SKIP() << *missing;
    const std::string other = std::to_string(other_uid);
    // Runs a command under the other user and group id with no supplementary groups, so it has
    // none of the test's own rights. The "--" ends setpriv's options, which keeps those of the
    // command, like "-s", from being read as its own. Success needs both a started process and
    // exit code 0.
    auto as_other = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--reuid=" + other, "--regid=" + other, "--clear-groups", "--"});
        auto run = tunvera::process::run_blocking("/usr/bin/setpriv", args);
        return run.ok() && run.value->exit_code == 0;
    };
    struct Case {
        const char* what;
        std::string planted;  // below the target folder
    };
    // The other account must be able to pass through the test's folder to reach the target below
    // it.
    fs::permissions(dir.path, fs::perms(0755));
    int n = 0;
    for (const auto& c : std::vector<Case>{
             {"the artist's folder", "Artist"},
             {"the album's folder", "Artist/Album"},
         }) {
        SCOPED_TRACE(c.what);
        // Both rounds share the test's folder, so the number keeps their targets, foreign folders
        // and sources apart.
        const std::string k = std::to_string(n++);
        const fs::path target = dir.path / ("target" + k);
        const fs::path theirs = dir.path / ("theirs" + k);
        fs::create_directories(target);
        // Mode 01777 lets any account create entries, while the sticky bit restricts who may
        // remove or rename them. It is set separately because the mode given to a newly made
        // folder is cut down by the umask.
        fs::permissions(target, fs::perms(01777));
        // To plant "Artist/Album", a real Artist folder must already exist and be writable for the
        // other account. To plant "Artist" itself, that name must still be free for the link.
        if (c.planted != "Artist") {
            fs::create_directories(target / "Artist");
            fs::permissions(target / "Artist", fs::perms(01777));
        }
        // The foreign folder already holds an Album. If the Artist link were followed, the save
        // would find the next folder ready and could put the song there, which the tree check
        // below would show.
        fs::create_directories(theirs / "Album");
        for (const auto& folder : {theirs, theirs / "Album"})
            ASSERT_EQ(::chown(folder.c_str(), other_uid, other_uid), 0);
        // The link is made by the other account, not by the test, so that it belongs to that
        // account as it would in a really shared folder.
        ASSERT_TRUE(as_other({"ln", "-s", theirs.string(), (target / c.planted).string()}));
        fs::path source = put("lib" + k + "/in.mp3", mp3());
        auto reply = save(body(source, {{"format_str", "{artist}/{album}/{title}"},
                                        {"layout", true},
                                        {"output_dir", target.string()},
                                        {"delete_original", true}}));
        ASSERT_FALSE(reply.at("success").as_bool()) << json::serialize(reply);
        // The text after the path is the system's message for ELOOP. The path must be that of the
        // link itself, so the user learns which entry stands in the way.
        EXPECT_EQ(std::string(reply.at("message").as_string()),
                  (target / c.planted).string() + ": Too many levels of symbolic links");
        EXPECT_EQ(tree(theirs), std::set<std::string>{"Album/"});
        // The request had delete_original set, so this also checks that a source is not removed
        // when its move fails.
        EXPECT_EQ(read_bytes(source), mp3()) << "the original stays";
    }
}

TEST_F(SaveOrganise, LongNamesAreCutToWhatTheFileSystemTakes) {
    std::string accents;
    // The letter takes two bytes in UTF-8, so the value is 600 bytes long, well over the 255 bytes
    // a name may have on common Linux file systems.
    for (int i = 0; i < 300; ++i)
        accents += "\u00e9";
    fs::path source = put("in.mp3", mp3());
    json::object extra{{"format_str", "{album}/{title}"},
                       {"title", accents},
                       {"album", accents},
                       {"layout", true},
                       {"output_dir", (dir.path / "out").string()}};
    auto first = save(body(source, extra));
    ASSERT_TRUE(first.at("success").as_bool()) << json::serialize(first);
    auto second = save(body(source, extra));
    ASSERT_TRUE(second.at("success").as_bool()) << json::serialize(second);
    // A cut must not split a two-byte letter. The folder gets 254 bytes, not 255. The file has 255
    // - 4 = 251 bytes left before ".mp3", so 250 are used. With "_1" as well, 249 are left and 248
    // are used.
    const std::string folder = accents.substr(0, 254);
    EXPECT_EQ(new_path(first), (dir.path / "out" / folder / (accents.substr(0, 250) + ".mp3")));
    // The tag differs from nothing: the same values, so the second is the first.
    EXPECT_EQ(new_path(second), new_path(first));
    EXPECT_TRUE(second.at("already_there").as_bool());

    // Another song under the same long name: the suffix fits as well.
    fs::path song_b = put("b.mp3", other());
    auto third = save(body(song_b, extra));
    ASSERT_TRUE(third.at("success").as_bool()) << json::serialize(third);
    EXPECT_EQ(fs::path(new_path(third)).filename().string(), accents.substr(0, 248) + "_1.mp3");

    // Without layout the same name still fails, as it always did, and makes nothing.
    auto flat = save(body(source, {{"format_str", "{title}"}, {"title", accents}}));
    // Only a save with layout shortens names. This one asks for the 600 bytes as they are, and the
    // file system refuses them.
    EXPECT_FALSE(flat.at("success").as_bool());
    EXPECT_EQ(tree(dir.path).count("in.mp3"), 1u);
}

TEST_F(SaveOrganise, ReplaceOriginalBesideAndElsewhere) {
    struct Case {
        const char* what;
        json::object extra;
        std::string expected;  // relative to the test folder
        bool source_kept;
    };
    // Two cases are easily mistaken. With format_str "in" the result has the source's own name, so
    // the source still exists afterwards, now with the new tags. And delete_original alone removes
    // nothing when the result lies beside the source; replace_original is needed for that.
    const std::vector<Case> cases = {
        {"beside: a rename", {{"replace_original", true}}, "lib/Artist - Song.mp3", false},
        {"beside into folders",
         {{"replace_original", true}, {"layout", true}, {"format_str", "{artist}/{title}"}},
         "lib/Artist/Song.mp3",
         false},
        {"elsewhere without delete_original",
         {{"replace_original", true}, {"output_dir", "@out"}},
         "out/Artist - Song.mp3",
         false},
        {"its own name: tagged in place",
         {{"replace_original", true}, {"format_str", "in"}},
         "lib/in.mp3",
         true},
        {"beside, not asked", {{"replace_original", false}}, "lib/Artist - Song.mp3", true},
        {"beside with delete_original only",
         {{"delete_original", true}},
         "lib/Artist - Song.mp3",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        fs::create_directories(t.path / "lib");
        fs::path source = t.path / "lib" / "in.mp3";
        write_bytes(source, mp3());
        json::object extra = c.extra;
        // The table is built before the round's folder exists, so "@out" only marks that an output
        // folder is wanted. Its real path is filled in here.
        if (extra.contains("output_dir"))
            extra["output_dir"] = (t.path / "out").string();
        auto reply = save(body(source, extra));
        ASSERT_TRUE(reply.at("success").as_bool()) << json::serialize(reply);
        EXPECT_EQ(new_path(reply), (t.path / c.expected).string());
        EXPECT_EQ(fs::exists(source), c.source_kept);
        EXPECT_EQ(after_id3(read_bytes(new_path(reply))), after_id3(mp3()));
        // A separate program reads the tag, so a mistake shared by the writer and the test's own
        // reader would not go unseen.
        EXPECT_NE(ffprobe_tags(new_path(reply)).find("TAG:title=Song"), std::string::npos);
        // No temporary file left anywhere.
        for (const auto& name : tree(t.path))
            EXPECT_EQ(name.find(".tunvera-"), std::string::npos) << name;
    }
}

TEST_F(SaveOrganise, EmptiedFoldersGoUpToButNeverIncludingTheNamedFolder) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // below lib/; the first is saved
        std::string below;               // "@lib" stands for lib
        std::set<std::string> left;      // what stays below lib/
        // lib/<linked> is a link to the folder "elsewhere" beside lib, and what stays there
        std::string linked = {};
        // The defaults let cases without a link leave out the last two members.
        std::set<std::string> left_elsewhere = {};
    };
    // In the linked case the song really lies in elsewhere/sub. That is outside lib, so the
    // emptied "sub/" stays even though the path in the request starts with lib. In the case with
    // "A/B/C", the named folder lies below the original's folder, so neither A nor B counts as
    // being below it.
    const std::vector<Case> cases = {
        {"an original reached through a linked folder",
         {"L/sub/in.mp3"},
         "@lib",
         {"L/"},
         "L",
         {"sub/"}},
        {"nested folders emptied", {"A/B/in.mp3"}, "@lib", {}},
        {"the named folder itself stays", {"in.mp3"}, "@lib", {}},
        {"written differently", {"A/B/in.mp3"}, "@lib/./", {}},
        {"a hidden file keeps its folder", {"A/B/in.mp3", "A/.keep"}, "@lib", {"A/", "A/.keep"}},
        {"a sibling keeps its folder",
         {"A/B/in.mp3", "A/B/other.txt"},
         "@lib",
         {"A/", "A/B/", "A/B/other.txt"}},
        {"an original outside the named folder", {"A/B/in.mp3"}, "@lib/A/B/C", {"A/", "A/B/"}},
        {"null: nothing removed", {"A/B/in.mp3"}, "", {"A/", "A/B/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        fs::path lib = t.path / "lib";
        // The link must exist before the files are written: creating "L/sub" then goes through it
        // and makes the folder in "elsewhere". Without it, L would become an ordinary folder.
        if (!c.linked.empty()) {
            fs::create_directories(lib);
            fs::create_directories(t.path / "elsewhere");
            fs::create_directory_symlink(t.path / "elsewhere", lib / c.linked);
        }
        for (const auto& f : c.files) {
            fs::create_directories((lib / f).parent_path());
            write_bytes(lib / f, mp3());
        }
        // The output folder lies beside lib, so the saved song does not show up in the listing of
        // lib. The original has to go, or no folder would become empty.
        json::object extra{{"output_dir", (t.path / "out").string()}, {"delete_original", true}};
        if (c.below.empty()) {
            extra["remove_empty_folders_below"] = nullptr;
        } else {
            // Removes the four characters of "@lib" and puts the real path in their place:
            // "@lib/./" becomes lib's path followed by "/./", another spelling of the same folder.
            extra["remove_empty_folders_below"] = lib.string() + c.below.substr(4);
        }
        auto reply = save(body(lib / c.files.front(), extra));
        ASSERT_TRUE(reply.at("success").as_bool()) << json::serialize(reply);
        // Checked before the listing, which would throw if lib itself had been removed.
        ASSERT_TRUE(fs::is_directory(lib));
        EXPECT_EQ(tree(lib), c.left);
        if (!c.linked.empty()) {
            EXPECT_EQ(tree(t.path / "elsewhere"), c.left_elsewhere);
        }
        EXPECT_TRUE(fs::exists(t.path / "out" / "Artist - Song.mp3"));
    }
}

TEST_F(SaveOrganise, AReadOnlySourceIsSavedAndItsCopyKeepsItsBits) {
    fs::path source = put("lib/in.mp3", mp3());
    fs::permissions(source, fs::perms(0444));
    auto reply = save(body(source, {{"output_dir", (dir.path / "out").string()}}));
    ASSERT_TRUE(reply.at("success").as_bool()) << json::serialize(reply);
    struct stat st {};
    ASSERT_EQ(::stat(new_path(reply).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits. The copy must end up as 0444
    // although its tag had to be written, so the bits of the source may not block the save.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_NE(ffprobe_tags(new_path(reply)).find("TAG:album=Album"), std::string::npos);
    EXPECT_EQ(read_bytes(source), mp3());
}

TEST_F(SaveOrganise, AFailureAfterTheCopyLeavesNothingAndARetryTakesTheSameName) {
    // A tag header claiming far more bytes than the file holds: the tagged version would lose
    // the audio, so the save fails after the copy was made.
    std::string tag = make_id3v23({{"TIT2", std::string("\0Old", 4)}});
    // The size in an ID3v2 header is four bytes from offset 6 with seven bits used in each. A
    // value of 0x40 in the second one stands for 64 * 16384 = 1048576 bytes, far beyond this
    // one-second song.
    tag[6] = 0x00;
    tag[7] = 0x40;
    std::string broken = tag + after_id3(mp3());
    fs::path source = put("lib/in.mp3", broken);
    json::object extra{{"output_dir", (dir.path / "out").string()},
                       {"delete_original", true},
                       {"replace_original", true},
                       {"layout", true},
                       {"format_str", "{artist}/{title}"}};
    auto failed = save(body(source, extra));
    ASSERT_FALSE(failed.at("success").as_bool());
    // Both delete_original and replace_original were set, yet the source must keep its exact
    // bytes, because no finished result has taken its place.
    EXPECT_EQ(read_bytes(source), broken);
    EXPECT_TRUE(tree(dir.path / "out").empty()) << "neither a file nor a folder it made is left";

    write_bytes(source, mp3());
    // The same request now has a readable source. The plain name "Song.mp3", without a suffix,
    // shows that the failed attempt did not leave the name taken.
    auto retried = save(body(source, extra));
    ASSERT_TRUE(retried.at("success").as_bool()) << json::serialize(retried);
    EXPECT_EQ(new_path(retried), (dir.path / "out" / "Artist" / "Song.mp3").string());
}

TEST_F(SaveOrganise, ATargetHoldingTheSameAudioAndValuesIsNotDuplicated) {
    fs::path first = put("lib/one.mp3", mp3());
    fs::path second = put("lib/two.mp3", mp3());
    const std::string out = (dir.path / "out").string();
    auto a = save(body(first, {{"output_dir", out}}));
    ASSERT_TRUE(a.at("success").as_bool());
    // The member is absent from an ordinary reply, not present as false.
    EXPECT_FALSE(a.contains("already_there"));

    // The same song with the same values: the reply names the file already there.
    std::string raw = save_raw(body(second, {{"output_dir", out}, {"delete_original", true}}));
    // Compared as text, which fixes the order of the members. The source counts as moved even
    // though nothing was written, so "original" is reported as it is for a real move.
    EXPECT_EQ(raw, json::serialize(json::object{{"success", true},
                                                {"new_path", new_path(a)},
                                                {"original", "trashed"},
                                                {"already_there", true}}));
    EXPECT_EQ(tree(dir.path / "out"), std::set<std::string>{"Artist - Song.mp3"});
    EXPECT_FALSE(fs::exists(second)) << "the move removed the source";

    // Other values in a frame, or other audio, under the same name: a suffixed copy.
    struct Case {
        const char* what;
        std::string bytes;
        json::object extra;
    };
    // The album is not part of the built-in name, so both cases aim at "Artist - Song.mp3" again.
    // The first differs from it in a tag value only, the second in the audio only.
    const std::vector<Case> cases = {
        {"another album", mp3(), {{"album", "Other"}}},
        {"other audio", other(), {}},
    };
    // Both cases save into the same folder, so the suffixes add up: the first result is "_1", and
    // the second finds that name taken as well and becomes "_2". The order of the cases therefore
    // matters.
    unsigned counter = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path source = put(std::string("lib/") + c.what + ".mp3", c.bytes);
        json::object extra = c.extra;
        extra["output_dir"] = out;
        auto reply = save(body(source, extra));
        ASSERT_TRUE(reply.at("success").as_bool());
        EXPECT_FALSE(reply.contains("already_there"));
        EXPECT_EQ(new_path(reply), out + "/Artist - Song_" + std::to_string(++counter) + ".mp3");
    }
}

}  // namespace
