// POST /api/identify against a real server over loopback, with real ffmpeg and the fake
// recognition service.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "fake_recognition.hpp"
#include "id3_frames.hpp"
#include "identify_reply.hpp"
#include "server_harness.hpp"
#include "tool_recorder.hpp"

namespace tunvera::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Gives an empty string when the body is no object or has no text under "message", so a comparison
// fails plainly instead of throwing. The body is held in a local because the pointer leads into
// it.
std::string message_of(const Reply& reply) {
    const auto body = reply.json();
    const auto* message = body.is_object() ? body.as_object().if_contains("message") : nullptr;
    return message && message->is_string() ? std::string(message->get_string()) : "";
}

// The tests of this fixture share one server, one fake service and one music folder. Replies are
// queued on the shared fake with push, so a test should queue what its own requests use up. A test
// that needs other server options, or would pause the client, starts a server of its own.
class IdentifyRoute : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The fake comes first because its address goes into the server's options. An interval of
        // 0 takes out the spacing between recognition requests.
        fake_ = new FakeRecognition();
        ServerOptions options;
        options.recognition_url = fake_->base_url();
        options.recognition_interval_ms = 0;
        server_ = start_server(options).release();
        music_ = new TempDir();
        make_mp3(music_->path / "song.mp3", 30);
    }
    static void TearDownTestSuite() {
        // The server goes before the fake it talks to and before the folder it reads.
        delete server_;
        delete fake_;
        delete music_;
    }
    static std::string song() { return (music_->path / "song.mp3").string(); }
    // The clip lies beside its source, under the source's full name plus this suffix. The tests
    // look for exactly this path to see whether anything was left.
    static std::string clip() { return song() + ".temp_snippet.mp3"; }
    // Sends the path alone, so the default window applies: 10 seconds from second 15.
    static Reply identify(const std::string& path) {
        return post_json(server_->port, "/api/identify", {{"file_path", path}});
    }

    void TearDown() override {
        // Runs after each test of the fixture, so even one that says nothing about clips fails if
        // song.mp3 still has one beside it. The clip's name must not show up in the server's
        // output either.
        EXPECT_FALSE(fs::exists(clip())) << "the clip was left behind";
        EXPECT_EQ(server_->read_stdout().find("temp_snippet"), std::string::npos);
    }

    static Server* server_;
    static FakeRecognition* fake_;
    static TempDir* music_;
};
Server* IdentifyRoute::server_ = nullptr;
FakeRecognition* IdentifyRoute::fake_ = nullptr;
TempDir* IdentifyRoute::music_ = nullptr;

json::object song_section(json::array metadata) {
    return {{"type", "SONG"}, {"metadata", std::move(metadata)}};
}

// The smallest track that still counts as a match. It has no images, which is why the cases built
// on it expect an empty coverart.
json::object track_with_sections(json::array sections) {
    return {{"title", "T"}, {"subtitle", "A"}, {"sections", std::move(sections)}};
}

TEST_F(IdentifyRoute, RepliesWithTheReducedMatch) {
    // The album cases fix the search rule: sections of another type are passed over, and so is a
    // SONG section without an "Album" entry. The first "Album" entry decides, so one without text
    // gives null even though a later one says "B". With no such entry at all, the album is an
    // empty string.
    struct Case {
        const char* name;
        FakeReply reply;
        std::string expected;
    } cases[] = {
        {"match", match_reply(sample_track("Song Title", "Some Artist", "Some Album")),
         R"({"success":true,"title":"Song Title","artist":"Some Artist","album":"Some Album",)"
         R"("coverart":"https://images.example/400x400cc.jpg"})"},
        {"no match", no_match_reply(),
         R"({"success":false,"message":"Not recognized","reason":"not_recognized"})"},
        {"album without text",
         match_reply(track_with_sections({song_section({{{"title", "Album"}}}),
                                          song_section({{{"title", "Album"}, {"text", "B"}}})})),
         R"({"success":true,"title":"T","artist":"A","album":null,"coverart":""})"},
        {"album in the second SONG section",
         match_reply(track_with_sections(
             {song_section({{{"title", "Label"}, {"text", "L"}}}),
              json::object{{"type", "LYRICS"}, {"metadata", {{{"title", "Album"}, {"text", "X"}}}}},
              song_section({{{"title", "Album"}, {"text", "Second"}}})})),
         R"({"success":true,"title":"T","artist":"A","album":"Second","coverart":""})"},
        {"no album entry", match_reply(track_with_sections({})),
         R"({"success":true,"title":"T","artist":"A","album":"","coverart":""})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->push(c.reply);
        auto reply = identify(song());
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.content_type, "application/json");
        // Compared as text, so the order of the members counts; a match's further values
        // follow the specified members.
        const auto split = split_identify_reply(reply.json().as_object());
        // Parsing the expected text and writing it out again evens out the notation and keeps the
        // order of the members.
        EXPECT_EQ(split.specified, json::serialize(json::parse(c.expected)));
        EXPECT_EQ(split.further,
                  reply.json().at("success").as_bool() ? FURTHER_KEYS : std::vector<std::string>{});
        EXPECT_TRUE(split.further_all_text);
        const std::vector<std::string> judged = {"confidence", "match"};
        // The judgement belongs to a match alone; a reply without success must carry neither of
        // the two members.
        EXPECT_EQ(split.judged,
                  reply.json().at("success").as_bool() ? judged : std::vector<std::string>{});
        // Checked within the loop because TearDown sees only what remains after the last case.
        EXPECT_FALSE(fs::exists(clip()));
    }
}

TEST_F(IdentifyRoute, RecognitionFailuresAreOutcomesWithTheirTextAndKind) {
    // A 503 and a 429 are queued four times because the client asks again after them. The other
    // answers are queued once, since asking again would not be expected to help with a page or
    // JSON of the wrong form.
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;  // enough for the client's retries
        const char* reason;
    } cases[] = {
        {"server error", std::vector<FakeReply>(4, server_error_reply(503)), "service_error"},
        {"web page instead of an answer", {html_reply()}, "service_error"},
        {"not JSON", {FakeReply{200, "application/json", "{broken", {}, {}}}, "service_error"},
        {"unexpected shape",
         {FakeReply{200, "application/json", R"({"track":{"images":[1]}})", {}, {}}},
         "service_error"},
        {"rate-limited", std::vector<FakeReply>(4, rate_limited_reply()), "rate_limited"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& r : c.replies)
            fake_->push(r);
        auto reply = identify(song());
        // A failure of the recognition service is not a failure of this route: the status stays
        // 200, and the body tells what happened in exactly three members.
        EXPECT_EQ(reply.status, 200u);
        auto body = reply.json().as_object();
        EXPECT_EQ(body.at("success"), false);
        ASSERT_TRUE(body.at("message").is_string());
        EXPECT_FALSE(body.at("message").as_string().empty());
        EXPECT_EQ(body.at("reason"), c.reason);
        EXPECT_EQ(body.size(), 3u);
        EXPECT_FALSE(fs::exists(clip()));
    }
}

TEST_F(IdentifyRoute, UnreachableRecognitionIsAnOutcome) {
    ServerOptions options;
    // Nothing is expected to listen on this loopback port, so the connection is refused at once.
    // The address is fixed when a server starts, hence a separate one here.
    options.recognition_url = "http://127.0.0.1:9";
    auto server = start_server(options);
    auto reply = post_json(server->port, "/api/identify", {{"file_path", song()}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json().at("success"), false);
    EXPECT_FALSE(message_of(reply).empty());
    EXPECT_EQ(reply.json().at("reason"), "network_error");
}

// The reply judges a match by its skews and by where it places the clip (cut from 15 s of
// the 30 s song), or else by the file's own tag.
TEST_F(IdentifyRoute, JudgesTheMatch) {
    // Builds a match reply whose single match has the given offset and time skew; the frequency
    // skew stays the same throughout. The offset is a json::value so that a case can pass null.
    auto answer = [](json::value offset, double timeskew, const std::string& title) {
        auto reply = match_reply(sample_track(title, "Some Artist"));
        auto body = json::parse(reply.body).as_object();
        body["matches"] = json::array{json::object{
            {"id", "1"}, {"offset", offset}, {"timeskew", timeskew}, {"frequencyskew", -3e-5}}};
        reply.body = json::serialize(body);
        return reply;
    };
    const fs::path tagged = music_->path / "tagged.mp3";
    make_mp3(tagged, 30);
    // Adds a title and an artist without encoding the sound again. ffmpeg cannot write onto the
    // file it reads, so the result goes to a second file that then takes the first one's name.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + tagged.string() +
                           "' -c copy -id3v2_version 3 -metadata 'title=The Song!' -metadata "
                           "'artist=some artist' '" +
                           tagged.string() + ".tmp.mp3' && mv '" + tagged.string() + ".tmp.mp3' '" +
                           tagged.string() + "'")
                              .c_str()),
              0);
    // The clip starts at second 15. An offset of 27.5 still counts as the right place, 71.25 does
    // not and gives "probable", unless the file's own tag agrees. "The Song!" and "the song"
    // agree, so case and punctuation do not count. In the last case the offset is exactly 15 and
    // the tag agrees too, yet a time skew of 2e-2 makes the match doubtful.
    struct Case {
        const char* name;
        FakeReply reply;
        std::string file;
        std::string confidence;
        std::string match;
    } cases[] = {
        {"where the clip was cut", answer(27.5, 2e-4, "Song"), song(), "confident",
         R"({"offset":2.75E1,"timeskew":2E-4,"frequencyskew":-3E-5})"},
        {"elsewhere in the recording", answer(71.25, 2e-4, "Song"), song(), "probable",
         R"({"offset":7.125E1,"timeskew":2E-4,"frequencyskew":-3E-5})"},
        {"elsewhere, but the file's own title and artist", answer(71.25, 2e-4, "the song"),
         tagged.string(), "confident",
         R"({"offset":7.125E1,"timeskew":2E-4,"frequencyskew":-3E-5})"},
        {"no offset", answer(nullptr, -1e-3, "Song"), song(), "confident",
         R"({"offset":null,"timeskew":-1E-3,"frequencyskew":-3E-5})"},
        {"sped up", answer(15.0, 2e-2, "the song"), tagged.string(), "doubtful",
         R"({"offset":1.5E1,"timeskew":2E-2,"frequencyskew":-3E-5})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->push(c.reply);
        const auto reply = identify(c.file).json().as_object();
        ASSERT_EQ(reply.at("success"), true);
        EXPECT_EQ(reply.at("confidence"), json::value(c.confidence));
        // Boost.JSON writes doubles with an exponent, so 27.5 appears as 2.75E1. Comparing text
        // also fixes the order of the three members.
        EXPECT_EQ(json::serialize(reply.at("match")), c.match);
    }
}

// A refusal pauses the whole client; the status route tells the page for how long and why.
TEST_F(IdentifyRoute, RecognitionStatusShowsThePause) {
    // A fake and a server of their own: the pause set off below holds for the whole client and
    // would stop the tests that share the other server.
    FakeRecognition fake;
    ServerOptions options;
    options.recognition_url = fake.base_url();
    options.recognition_interval_ms = 40;
    auto server = start_server(options);
    auto before = get(server->port, "/api/recognition-status");
    EXPECT_EQ(before.status, 200u);
    EXPECT_EQ(json::serialize(before.json()), R"({"paused":false,"gap_ms":40,"requests":0})");

    fake.push(rate_limited_reply("600"));  // longer than a single identification waits
    auto reply = post_json(server->port, "/api/identify", {{"file_path", song()}});
    EXPECT_EQ(reply.json().at("reason"), "rate_limited");
    const auto status = get(server->port, "/api/recognition-status").json().as_object();
    EXPECT_EQ(status.at("paused"), true);
    EXPECT_EQ(status.at("reason"), "rate_limited");
    const auto left = status.at("retry_in_ms").as_int64();
    // The remaining time counts down from 600,000 ms. The lower bound leaves ten seconds for the
    // two requests on a slow machine.
    EXPECT_GT(left, 590000);
    EXPECT_LE(left, 600000);
    EXPECT_EQ(status.at("message"),
              "The recognition service is limiting requests; next try in 600 s");
    EXPECT_EQ(status.at("gap_ms"), 80);  // widened after the 429
    // One request and no retry, because the wait asked for is longer than an identification is
    // ready to take.
    EXPECT_EQ(status.at("requests"), 1);
}

TEST_F(IdentifyRoute, OnlyExistingRegularFilesAreWorkedOn) {
    fs::create_directory(music_->path / "folder.mp3");
    fs::create_symlink(music_->path / "song.mp3", music_->path / "link.mp3");
    fs::create_symlink(music_->path / "gone.mp3", music_->path / "dangling.mp3");
    // Taken before the refused requests: an unchanged count afterwards shows that none of them
    // reached the recognition service.
    const auto received_before = fake_->received().size();
    for (const auto& path : {music_->path / "missing.mp3", music_->path / "folder.mp3",
                             music_->path / "dangling.mp3", fs::path("")}) {
        SCOPED_TRACE(path.string());
        auto reply = identify(path.string());
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(json::serialize(reply.json()), R"({"detail":"File not found"})");
    }
    EXPECT_EQ(fake_->received().size(), received_before);
    EXPECT_FALSE(fs::exists(music_->path / "missing.mp3.temp_snippet.mp3"));

    // A link to a file is followed; its clip lies beside the link.
    fake_->push(no_match_reply());
    auto reply = identify((music_->path / "link.mp3").string());
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(message_of(reply), "Not recognized");
    EXPECT_FALSE(fs::exists(music_->path / "link.mp3.temp_snippet.mp3"));
}

TEST_F(IdentifyRoute, AClipAlreadyThereIsReplacedAndRemoved) {
    // Stands for a clip left by an earlier run. The stream is a temporary, so the text is written
    // and the file closed by the end of this line.
    std::ofstream(clip()) << "an old clip";
    const auto received_before = fake_->received().size();
    fake_->push(no_match_reply());
    auto reply = identify(song());
    EXPECT_EQ(message_of(reply), "Not recognized");
    // The service heard the song's own clip (a sound signature), not the old file's bytes.
    const auto received = fake_->received();
    ASSERT_EQ(received.size(), received_before + 1);
    // An empty text means that the fake found nothing wrong with the signature it was sent.
    EXPECT_EQ(received.back().signature_problem, "");
    EXPECT_FALSE(fs::exists(clip())) << "the clip was left behind";
}

TEST_F(IdentifyRoute, AClipThatCannotBeRemovedIsAServerError) {
    const auto source = music_->path / "stuck.mp3";
    // A copy with its own clip name, because the folder made below would otherwise stand in the
    // way of song.mp3 and make TearDown fail.
    fs::copy_file(song(), source);
    const auto stuck = fs::path(source.string() + ".temp_snippet.mp3");
    // The inner folder matters as well: with something inside, rmdir fails just as unlink does.
    fs::create_directories(stuck / "inside");  // nothing can unlink a folder
    auto reply = identify(source.string());
    EXPECT_EQ(reply.status, 500u);
    EXPECT_NE(reply.content_type, "application/json");
    // The service must not clear the folder away with its contents to make room for the clip.
    EXPECT_TRUE(fs::is_directory(stuck / "inside"));
    fs::remove_all(stuck);

    // The service goes on serving, that file included.
    fake_->push(no_match_reply());
    reply = identify(source.string());
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(fs::exists(stuck));
}

TEST_F(IdentifyRoute, OtherRequestsAreAnsweredWhileRecognitionIsSlow) {
    // Long enough that the config request below is certainly answered first.
    fake_->push(slow_reply(std::chrono::seconds(4), match_reply()));
    // Set by the thread that identifies and read by the test's own thread, hence atomic.
    std::atomic<bool> identified{false};
    auto pending = std::async(std::launch::async, [&] {
        auto reply = identify(song());
        identified = true;
        return reply;
    });
    const auto before = fake_->received().size();
    while (fake_->received().size() == before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto config = get(server_->port, "/api/config");
    EXPECT_EQ(config.status, 200u);
    // Still false here means that the settings came back while the identification was under way,
    // not after it.
    EXPECT_FALSE(identified) << "the settings waited for the identification";
    // Waits for the slow reply, so the thread has finished with the locals it refers to before
    // they go out of scope.
    auto reply = pending.get();
    EXPECT_EQ(reply.json().at("success"), true);
}

TEST_F(IdentifyRoute, SameFileIdentificationsInFlightBothSucceed) {
    // The slow reply keeps one identification going while the other works on the same file and
    // thus the same clip name. Neither may take the other's clip away. Which thread gets the slow
    // reply is open, so both are checked in the same way.
    fake_->push(slow_reply(std::chrono::milliseconds(500), match_reply()));
    fake_->push(match_reply());
    auto first = std::async(std::launch::async, [&] { return identify(song()); });
    auto second = std::async(std::launch::async, [&] { return identify(song()); });
    for (auto* pending : {&first, &second}) {
        auto reply = pending->get();
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.json().at("success"), true) << reply.body;
    }
}

// Nothing is pushed to the fake, which then answers that it knows no match. What counts is the
// command line the recorder notes when the server runs ffmpeg.
TEST(IdentifyTools, TheRouteAsksFfmpegForTheRequestedWindow) {
    FakeRecognition fake;
    ToolRecorder tools;
    ServerOptions options;
    options.recognition_url = fake.base_url();
    options.path_prefix = tools.bin.string();
    auto server = start_server(options);
    TempDir music;
    const auto source = (music.path / "long.mp3").string();
    make_mp3(source, 60);
    // The source lasts 60 seconds. The defaults end at 25 and the second window at 42, so both are
    // used as they stand. The third would end at 65, past the end of the song, so its start moves
    // back to 60 - 10 = 50 and the length is kept.
    struct Case {
        json::object request;
        std::string start, duration;
    } cases[] = {
        {{{"file_path", source}}, "15", "10"},  // the defaults
        {{{"file_path", source}, {"start_sec", 30}, {"duration_sec", 12}}, "30", "12"},
        {{{"file_path", source}, {"start_sec", 55}, {"duration_sec", 10}}, "50", "10"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(json::serialize(c.request));
        // The recorder keeps the calls of earlier cases, so the new one is found by the growth of
        // the list.
        const auto before = tools.calls_of("ffmpeg").size();
        auto reply = post_json(server->port, "/api/identify", c.request);
        EXPECT_EQ(message_of(reply), "Not recognized");
        const auto cuts = tools.calls_of("ffmpeg");
        ASSERT_EQ(cuts.size(), before + 1);
        // The "file:" prefix keeps ffmpeg from taking part of a path for a protocol name. "0:a:0"
        // picks the first audio stream, so a cover picture is not taken along. The output goes to
        // an open descriptor, so ffmpeg itself is never given the clip's path.
        EXPECT_EQ(cuts.back().args,
                  (std::vector<std::string>{"-y", "-i", "file:" + source, "-ss", c.start, "-t",
                                            c.duration, "-map", "0:a:0", "-c:a", "libmp3lame", "-f",
                                            "mp3", "file:/dev/fd/3"}));
    }
    EXPECT_FALSE(fs::exists(source + ".temp_snippet.mp3"));
}

// Every clip file left in the private clip folders below `tmp`.
std::vector<fs::path> private_clips(const fs::path& tmp) {
    // Counts the files and not the folders, so an empty "tunvera-clips-" folder may remain.
    std::vector<fs::path> clips;
    for (const auto& folder : fs::directory_iterator(tmp))
        if (folder.path().filename().string().rfind("tunvera-clips-", 0) == 0)
            for (const auto& file : fs::directory_iterator(folder.path()))
                clips.push_back(file.path());
    return clips;
}

// Makes `folder` read-only by binding it onto itself; undone at the end of the scope.
struct ReadOnlyMount {
    fs::path folder;
    bool mounted = false;
    explicit ReadOnlyMount(const fs::path& f) : folder(f) {
        // Two calls are needed because Linux ignores the read-only flag when it makes a bind
        // mount; the second call sets it. Without the right to mount, the first call fails and
        // mounted stays false. If the second fails, the bind is undone, so mounted is true just
        // for a folder that is really read-only.
        mounted = ::mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (mounted &&
            ::mount(nullptr, f.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(f.c_str(), MNT_DETACH);
            mounted = false;
        }
    }
    ~ReadOnlyMount() {
        if (mounted)
            ::umount2(folder.c_str(), MNT_DETACH);
    }
};

// Music that identification used to give up on: a read-only disk, a name too long for a
// clip beside it, a damaged cover picture. Each is identified, with nothing left behind.
TEST(IdentifyPlaces, SourcesThatCannotTakeAClipBesideThemAreIdentified) {
    FakeRecognition fake;
    TempDir tmp;
    ServerOptions options;
    options.recognition_url = fake.base_url();
    // Sends the server's temporary files to a folder of the test's own, where private_clips can
    // look for leftovers.
    options.env = {{"TMPDIR", tmp.path.string()}};
    auto server = start_server(options);
    TempDir music;
    make_mp3(music.path / "plain.mp3", 30);

    // A cover whose picture data is not a decodable JPEG, in front of real audio.
    const std::string damaged_cover =
        make_id3v23({{"APIC", std::string("\0image/jpeg\0\x03\0\xff\xd8\xff\xe0", 18) +
                                  std::string(3000, '\x5a')}}) +
        read_bytes(music.path / "plain.mp3");
    // The tag with the broken picture stands before the unchanged bytes of plain.mp3, so the sound
    // is the same as in the other cases.
    write_bytes(music.path / "cover.mp3", damaged_cover);
    // The name has 240 + 4 = 244 bytes and is valid. The clip suffix adds 17, and 261 bytes are
    // more than a file name may have.
    const std::string long_name = std::string(240, 'n') + ".mp3";  // clip name over 255 bytes
    fs::copy_file(music.path / "plain.mp3", music.path / long_name);
    fs::create_directories(music.path / "ro");
    fs::copy_file(music.path / "plain.mp3", music.path / "ro" / "song.mp3");
    // Declared after music, so it is destroyed first: the folder is unmounted before the temporary
    // folder is removed. The song must be copied in before this line, as nothing can be written
    // there afterwards.
    ReadOnlyMount read_only(music.path / "ro");

    struct Case {
        std::string name;
        fs::path source;
        // False where the case could not be set up; it is then reported as skipped while the
        // others still run.
        bool possible;
    } cases[] = {
        {"damaged cover picture", music.path / "cover.mp3", true},
        {"name too long for a clip beside it", music.path / long_name, true},
        {"read-only file system", music.path / "ro" / "song.mp3", read_only.mounted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.possible) {
            std::cout << "skipped (needs the right to mount): " << c.name << std::endl;
            continue;
        }
        fake.push(match_reply());
        auto reply = post_json(server->port, "/api/identify", {{"file_path", c.source.string()}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.json().at("success"), true) << reply.body;
        // For a name of 261 bytes the system reports an error. The overload of exists without an
        // error code would throw on it; this one returns false.
        std::error_code too_long;  // the long name's clip cannot even be asked about
        EXPECT_FALSE(fs::exists(c.source.string() + ".temp_snippet.mp3", too_long));
        EXPECT_TRUE(private_clips(tmp.path).empty());
    }
}

// Music the user may read but not write (another account's folder, a shared library).
TEST(IdentifyPlaces, AFolderTheUserCannotWriteIsIdentified) {
    constexpr unsigned NOBODY = 65534;
    // Holds a reason when the test cannot act as a second account here, and that reason becomes
    // the skip message.
    if (auto missing = second_account_missing(NOBODY))
        GTEST_SKIP() << *missing;
    FakeRecognition fake;
    TempDir tmp;
    TempDir music;
    // The server will run as this account and must be able to make its private clip folder in
    // here.
    ASSERT_EQ(::chown(tmp.path.c_str(), NOBODY, NOBODY), 0);
    // The owner keeps full access, others may read and enter but not write. The test still owns
    // the folder, so make_mp3 can put the song there afterwards.
    fs::permissions(music.path, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    make_mp3(music.path / "song.mp3", 30);
    ServerOptions options;
    options.recognition_url = fake.base_url();
    options.env = {{"TMPDIR", tmp.path.string()}};
    options.run_as_uid = NOBODY;
    auto server = start_server(options);

    fake.push(match_reply());
    const std::string source = (music.path / "song.mp3").string();
    // The request is made as the same account that the server runs under.
    auto reply = request_as(NOBODY, server->port, "POST", "/api/identify",
                            json::serialize(json::object{{"file_path", source}}));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_NE(reply.body.find(R"("success":true)"), std::string::npos) << reply.body;
    EXPECT_FALSE(fs::exists(source + ".temp_snippet.mp3"));
    EXPECT_TRUE(private_clips(tmp.path).empty());
}

// Another account that may write the music folder keeps re-making the clip's name as a
// link to one of the user's files while the user identifies: nothing is written through it.
TEST(IdentifyPlaces, ALinkRemadeInTheClipsPlaceWritesNothingThroughIt) {
    FakeRecognition fake;
    TempDir tmp;
    TempDir home;
    TempDir music;
    ServerOptions options;
    options.recognition_url = fake.base_url();
    options.env = {{"TMPDIR", tmp.path.string()}};
    auto server = start_server(options);
    const std::string source = (music.path / "song.mp3").string();
    make_mp3(source, 30);
    const std::string clip = source + ".temp_snippet.mp3";
    const fs::path secret = home.path / "private.txt";
    write_bytes(secret, "the user's own words");
    // Mode 0600 is set here and compared again after the runs, so a changed mode shows up as well
    // as changed content.
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);

    // The two targets show different effects: writing through the first link would change an
    // existing file, through the second it would create a new one.
    struct Case {
        const char* name;
        fs::path target;
    } cases[] = {
        {"link to a private file", secret},
        {"link to a file not there yet", home.path / "made-through-the-link.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        // Makes the link over and over for as long as the requests run. Either call may fail, for
        // instance when the server's own clip holds the name at that moment; the loop simply tries
        // again.
        std::thread other([&] {
            while (!stop) {
                ::unlink(clip.c_str());
                [[maybe_unused]] int made = ::symlink(c.target.c_str(), clip.c_str());
            }
        });
        // Several runs, because the moment at which the link changes differs from one to the next.
        // Each must still end in a match.
        for (int run = 0; run < 4; ++run) {
            fake.push(match_reply());
            auto reply = post_json(server->port, "/api/identify", {{"file_path", source}});
            EXPECT_EQ(reply.status, 200u) << reply.body;
            EXPECT_EQ(reply.json().at("success"), true) << reply.body;
        }
        // The thread must have ended before the name is removed for good, or it would make the
        // link once more. The joining also comes before the next case, which starts a thread with
        // another target.
        stop = true;
        other.join();
        ::unlink(clip.c_str());
        EXPECT_TRUE(read_bytes(secret) == "the user's own words") << "written through the link";
        EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(home.path / "made-through-the-link.txt"));
        EXPECT_TRUE(private_clips(tmp.path).empty());
    }
}

// The map names the tools that do exist. With ffmpeg alone the length of the song is unknown, yet
// the identification goes on; with ffprobe alone no clip can be cut, and the reply carries the
// system's reason.
TEST(IdentifyTools, MissingToolsThroughTheRoute) {
    FakeRecognition fake;
    TempDir music;
    const auto source = (music.path / "a.mp3").string();
    make_mp3(source, 30);
    struct Case {
        std::map<std::string, std::string> tools;
        std::string message;
        std::string reason;
    } cases[] = {
        // no ffprobe: no fitting, the work goes on
        {{{"ffmpeg", ""}}, "Not recognized", "not_recognized"},
        {{{"ffprobe", ""}}, "ffmpeg could not be started: No such file or directory", "tool_error"},
    };
    for (auto& c : cases) {
        ToolRecorder tools(c.tools);
        SCOPED_TRACE(c.message);
        ServerOptions options;
        options.recognition_url = fake.base_url();
        // Takes the place of the whole search path instead of standing before it, so a tool
        // installed on the machine cannot fill in for the absent one.
        options.path_override = tools.bin.string();
        auto server = start_server(options);
        auto reply = post_json(server->port, "/api/identify", {{"file_path", source}});
        // Even a missing ffmpeg is told within a normal reply, with "tool_error" as the reason,
        // and not as a server error.
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(message_of(reply), c.message);
        EXPECT_EQ(reply.json().at("reason").as_string(), c.reason);
        EXPECT_FALSE(fs::exists(source + ".temp_snippet.mp3"));
    }
}

}  // namespace
}  // namespace tunvera::testing
