// The library memory over loopback: tags read from real files, outcomes of identify and
// save kept in a real SQLite file across a kill -9, the history, and the bad-database
// states, with the specified routes' replies unchanged.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <csignal>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fake_recognition.hpp"
#include "id3_frames.hpp"
#include "identify_reply.hpp"
#include "server_harness.hpp"
#include "tag_tools.hpp"

namespace tunvera::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns void because ASSERT_TRUE can only leave a void function. A failed save ends this helper
// alone; the calling test carries on with the file as it is.
void tag_v23(const fs::path& path, const std::string& title, const std::string& artist,
             bool cover) {
    TagLib::MPEG::File file(path.c_str());
    // Passing true creates the tag when the file has none, so the pointer can be used at once. The
    // file object owns the tag, so nothing here deletes it.
    auto* tag = file.ID3v2Tag(true);
    tag->setTitle(TagLib::String(title, TagLib::String::UTF8));
    tag->setArtist(TagLib::String(artist, TagLib::String::UTF8));
    tag->setAlbum("Album");
    tag->setTrack(7);
    if (cover) {
        // addFrame hands the picture over to the tag, which frees it, so the bare new needs no
        // matching delete.
        auto* picture = new TagLib::ID3v2::AttachedPictureFrame;
        picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        picture->setPicture(TagLib::ByteVector("\xff\xd8\xff", 3));
        tag->addFrame(picture);
    }
    // StripOthers leaves ID3v2 as the only kind of tag in the file, and v3 has it written as
    // ID3v2.3, the version the read-tags test expects to see reported.
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3));
}

// Keeps order and duplicates: the read-tags test matches entries to files by index and sends one
// path 300 times.
json::array paths_of(const std::vector<fs::path>& files) {
    json::array out;
    for (const auto& f : files)
        out.emplace_back(f.string());
    return out;
}

// A file without a record simply has no key in the result, so callers test for "not remembered"
// with contains() or size(). Uses EXPECT rather than ASSERT because it returns a value.
json::object records_by_path(unsigned port, const std::vector<fs::path>& files) {
    auto reply = post_json(port, "/api/library-records", {{"files", paths_of(files)}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    json::object out;
    // Held in a local because as_array() gives a reference into it, which has to stay valid for
    // the whole loop.
    const auto body = reply.json();
    for (const auto& r : body.at("records").as_array())
        out[r.at("path").as_string()] = r;
    return out;
}

// The status route answers 200 even when the memory cannot be used; callers learn that from
// "available", not from the HTTP status.
json::object status_of(unsigned port) {
    auto reply = get(port, "/api/library-status");
    EXPECT_EQ(reply.status, 200u);
    return reply.json().as_object();
}

// A server whose library lives in `data` (XDG_DATA_HOME), so a second one can share it.
std::unique_ptr<Server> server_on(const fs::path& data, const std::string& recognition_url = "") {
    ServerOptions options;
    options.recognition_url = recognition_url;
    options.env = {{"XDG_DATA_HOME", data.string()}};
    return start_server(options);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and no
// database. Servers are locals of the test bodies and are therefore gone before the folder is.
class LibraryRoutes : public ::testing::Test {
  protected:
    // A real MP3 of 20 s at `path`.
    static fs::path song(const fs::path& path) { return put_mp3(path, 20.0); }
    // Must stay declared before data and db: members are initialized in declaration order, and
    // both paths are built from this one.
    TempDir dir;
    fs::path data = dir.path / "data";
    // Where the server is expected to keep its database under XDG_DATA_HOME. The tests that block
    // or damage the database put something at exactly this path before the server starts.
    fs::path db = data / "Tunvera" / "library.sqlite3";
};

// Asks about four files at once: tagged, without title or artist, missing, and not audio. One bad
// file does not fail the request; each gets its own entry, in the order asked.
TEST_F(LibraryRoutes, ReadTagsGivesWhatEachFileCarriesNow) {
    auto server = server_on(data);
    auto tagged = song(dir.path / "m" / "tagged.mp3");
    tag_v23(tagged, "Título", "Artist", true);
    auto plain = song(dir.path / "m" / "plain.mp3");
    write_bytes(dir.path / "m" / "notes.mp3", "not audio");

    auto reply = post_json(server->port, "/api/read-tags",
                           {{"files", paths_of({tagged, plain, dir.path / "m" / "gone.mp3",
                                                dir.path / "m" / "notes.mp3"})}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto files = reply.json().at("files").as_array();
    ASSERT_EQ(files.size(), 4u);
    auto first = files[0].as_object();
    // The length is measured, so it gets a tolerance and is then taken out, which lets all the
    // other members be compared exactly.
    EXPECT_NEAR(first.at("duration").to_number<double>(), 20.0, 0.2);
    first.erase("duration");
    // Comparing whole objects also catches a member that is added or dropped. Boost.JSON ignores
    // member order here; the next test checks the part of the order that matters.
    EXPECT_EQ(first, (json::object{{"path", tagged.string()},
                                   {"title", "Título"},
                                   {"artist", "Artist"},
                                   {"album", "Album"},
                                   {"track", "7"},
                                   {"front_cover", true},
                                   {"id3_version", "ID3v2.3"},
                                   {"usable", false},  // "Artist" is a stand-in name
                                   {"encoding", ""},
                                   {"audio", true},
                                   {"bitrate", 128},
                                   {"year", ""},
                                   {"genre", ""},
                                   {"label", ""},
                                   {"picture", true}}));
    EXPECT_EQ(files[1].at("title"), "");
    EXPECT_EQ(files[1].at("id3_version"), "ID3v2.4");  // ffmpeg's own tag, naming the encoder
    EXPECT_EQ(files[1].at("usable"), false);           // no title or artist
    // A file that could not be opened still says "audio": true. Only the one that was read and
    // held no MPEG audio, below, says false.
    EXPECT_EQ(files[2], (json::object{{"path", (dir.path / "m" / "gone.mp3").string()},
                                      {"error", "No such file or directory"},
                                      {"usable", false},
                                      {"encoding", ""},
                                      {"audio", true}}));
    EXPECT_EQ(files[3].at("error"), "No MPEG audio found in the file");
    EXPECT_EQ(files[3].at("audio"), false);

    // A chunk the size the page sends.
    std::vector<fs::path> many(300, plain);
    // The same path 300 times must give 300 entries: repeats are not folded together.
    reply = post_json(server->port, "/api/read-tags", {{"files", paths_of(many)}});
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json().at("files").as_array().size(), 300u);

    // No list, a string instead of a list, and a list with one number in it. A single wrong
    // element refuses the whole request with 422, unlike a file that cannot be read, which only
    // gets an error entry.
    for (const char* body : {R"({})", R"({"files": "a.mp3"})", R"({"files": ["a", 1]})"}) {
        auto refused = request(server->port, "POST", "/api/read-tags", body,
                               {{"Content-Type", "application/json"}});
        EXPECT_EQ(refused.status, 422u) << body;
    }
}

// What the page shows beside files that would be saved under one name: their length and
// bitrate, as ffprobe measures them too.
TEST_F(LibraryRoutes, ReadTagsGivesEachFilesLengthAndBitrate) {
    auto server = server_on(data);
    struct Case {
        double seconds;
        int kbps;
    };
    // Length and rate both differ from case to case, so values mixed up between files would show.
    // The rate also makes each file name unique, as in s64.mp3.
    const std::vector<Case> cases = {{3.0, 64}, {7.5, 128}, {12.0, 320}};
    std::vector<fs::path> files;
    for (const auto& c : cases) {
        files.push_back(dir.path / ("s" + std::to_string(c.kbps) + ".mp3"));
        make_mp3(files.back(), c.seconds, 440, c.kbps);
    }
    auto reply = post_json(server->port, "/api/read-tags", {{"files", paths_of(files)}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto got = reply.json().at("files").as_array();
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(files[i].string());
        const auto& entry = got[i].as_object();
        // TagLib's average over the file's frames: within a kbit/s of the encoder's rate.
        EXPECT_NEAR(entry.at("bitrate").to_number<double>(), cases[i].kbps, 2.0);
        EXPECT_NEAR(entry.at("duration").to_number<double>(), cases[i].seconds, 0.1);
        // The members come after the ones the page read before them (the year, genre, label
        // and picture follow it).
        const auto* audio = std::find_if(entry.begin(), entry.end(),
                                         [](const auto& kv) { return kv.key() == "audio"; });
        // Has to be fatal, since the next line steps on from this iterator. The order can be
        // checked because Boost.JSON keeps the members as they came in the reply.
        ASSERT_NE(audio, entry.end());
        EXPECT_EQ(std::next(audio)->key(), "bitrate");
        const auto probed = ffprobe_audio(files[i]);
        // ffprobe gives bits per second as text, so "128000" becomes 128 before it is compared
        // with the reply's kbit/s.
        EXPECT_NEAR(std::stod(probed.bit_rate) / 1000, entry.at("bitrate").to_number<double>(),
                    2.0);
        EXPECT_NEAR(std::stod(probed.duration), entry.at("duration").to_number<double>(), 0.1);
    }
}

// Follows one song from identification through an edit and a save to the history and its CSV. The
// steps build on each other: the copy's record, the history entry and the CSV row all come from
// the one save in the middle.
TEST_F(LibraryRoutes, IdentifyAndSaveAreRememberedWithTheirRepliesUnchanged) {
    FakeRecognition fake;
    auto server = server_on(data, fake.base_url());
    auto a = song(dir.path / "m" / "a.mp3");
    auto b = song(dir.path / "m" / "b.mp3");
    auto c = song(dir.path / "m" / "c.mp3");
    auto never = song(dir.path / "m" / "never.mp3");

    fake.push(match_reply(sample_track("Song A", "Artist A", "Album A")));
    auto reply = post_json(server->port, "/api/identify", {{"file_path", a.string()}});
    // Compared as text, so the order of the members counts as well as their values.
    EXPECT_EQ(split_identify_reply(reply.json().as_object()).specified,
              R"({"success":true,"title":"Song A","artist":"Artist A",)"
              R"("album":"Album A",)"
              R"("coverart":"https://images.example/400x400cc.jpg"})");
    fake.push(no_match_reply());
    reply = post_json(server->port, "/api/identify", {{"file_path", b.string()}});
    EXPECT_EQ(reply.json().at("message"), "Not recognized");
    fake.push(html_reply());
    reply = post_json(server->port, "/api/identify", {{"file_path", c.string()}});
    // Kept so that the stored failure can be compared with the very message and reason the caller
    // was given.
    const auto c_reply = reply.json().as_object();

    auto records = records_by_path(server->port, {a, b, c, never});
    // Four paths are asked about and three come back: never.mp3 was not identified, so it has no
    // record.
    EXPECT_EQ(records.size(), 3u);
    auto ia = records.at(a.string()).at("identification").as_object();
    EXPECT_EQ(ia.at("outcome"), "identified");
    EXPECT_EQ(ia.at("title"), "Song A");
    EXPECT_EQ(ia.at("artist"), "Artist A");
    EXPECT_EQ(ia.at("album"), "Album A");
    EXPECT_EQ(ia.at("coverart"), "https://images.example/400x400cc.jpg");
    EXPECT_EQ(records.at(b.string()).at("identification").at("outcome"), "not_recognized");
    auto ic = records.at(c.string()).at("identification").as_object();
    EXPECT_EQ(ic.at("outcome"), "failed");
    EXPECT_EQ(ic.at("message"), c_reply.at("message"));
    EXPECT_EQ(ic.at("reason"), c_reply.at("reason"));

    // The user's edit, then a save into another folder that deletes the original.
    auto edit = post_json(
        server->port, "/api/library-edit",
        {{"file_path", a.string()}, {"title", "My Title"}, {"artist", "Artist A"}, {"album", ""}});
    EXPECT_EQ(edit.body, R"({"success":true})");
    // The edit is stored beside the identification and does not overwrite it. After the save the
    // copy still has "Song A" as identified and "My Title" as edited.
    EXPECT_EQ(records_by_path(server->port, {a}).at(a.string()).at("edit").at("title"), "My Title");
    auto out = dir.path / "out";
    reply = post_json(server->port, "/api/save",
                      {{"file_path", a.string()},
                       {"title", "My Title"},
                       {"artist", "Artist A"},
                       {"album", ""},
                       {"coverart_url", ""},
                       {"format_str", ""},
                       {"output_dir", out.string()},
                       {"delete_original", true}});
    // The name comes from the artist and title sent with the save, not from what was recognized.
    auto saved = out / "Artist A - My Title.mp3";
    EXPECT_EQ(reply.body,
              json::serialize(json::object{
                  {"success", true}, {"new_path", saved.string()}, {"original", "trashed"}}));
    // What is known about the song follows it to its new path: the copy was never identified or
    // edited itself, yet it has both records, and tagged_from leads back to the source.
    auto copy = records_by_path(server->port, {saved}).at(saved.string()).as_object();
    EXPECT_EQ(copy.at("tagged_from").at("source"), json::value(a.string()));
    EXPECT_EQ(copy.at("identification").at("title"), "Song A");
    EXPECT_EQ(copy.at("edit").at("title"), "My Title");

    auto history = get(server->port, "/api/library-history").json().as_object();
    EXPECT_EQ(history.at("available"), true);
    ASSERT_EQ(history.at("saves").as_array().size(), 1u);
    auto entry = history.at("saves").as_array()[0].as_object();
    EXPECT_EQ(entry.at("source"), json::value(a.string()));
    EXPECT_EQ(entry.at("new_path"), json::value(saved.string()));
    EXPECT_EQ(entry.at("target_folder"), json::value(out.string()));
    // True although the save reply said "trashed": the history counts an original sent to the
    // Trash as deleted.
    EXPECT_EQ(entry.at("original_deleted"), true);
    EXPECT_TRUE(history.at("next").is_null());  // one page holds it
    // Older pages come by POST, before the last page's "next".
    auto older = post_json(server->port, "/api/library-history", {{"before", 1000000}});
    // The bound 1000000 lies above the only save, so the page still holds it. A bound that is not
    // a number is refused with 422.
    EXPECT_EQ(older.json().at("saves").as_array().size(), 1u) << older.body;
    EXPECT_EQ(post_json(server->port, "/api/library-history", {{"before", "x"}}).status, 422u);

    auto csv = get(server->port, "/api/library-history-csv");
    EXPECT_EQ(csv.status, 200u);
    EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
    // The match begins at the comma before the source, leaving out whatever the row has ahead of
    // it. The comma right before the line end closes an empty last field.
    EXPECT_NE(csv.body.find("," + a.string() + "," + saved.string() + "," + out.string() +
                            ",yes,My Title,Artist A,\r\n"),
              std::string::npos)
        << csv.body;

    // Edits are refused for what is not a file, and when the record does not fit.
    EXPECT_EQ(post_json(server->port, "/api/library-edit",
                        {{"file_path", (dir.path / "nothing.mp3").string()},
                         {"title", ""},
                         {"artist", ""},
                         {"album", ""}})
                  .status,
              400u);
    // b.mp3 exists, so this refusal is about the missing title, artist and album. The request
    // above is complete but names no file, hence 400 there and 422 here.
    EXPECT_EQ(post_json(server->port, "/api/library-edit", {{"file_path", b.string()}}).status,
              422u);
}

TEST_F(LibraryRoutes, ABatchKilledWithSigkillResumesWithEveryIdentificationKept) {
    FakeRecognition fake;
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(song(dir.path / "m" / ("track" + std::to_string(i) + ".mp3")));
    {
        auto server = server_on(data, fake.base_url());
        for (int i = 0; i < 3; ++i) {
            fake.push(match_reply(sample_track("Title " + std::to_string(i), "Artist", "Album")));
            auto reply =
                post_json(server->port, "/api/identify", {{"file_path", files[i].string()}});
            ASSERT_EQ(reply.json().at("success"), true) << reply.body;
        }
        // The fourth is under way when the process is killed.
        fake.push(slow_reply(10s, match_reply(sample_track("Too late", "Artist", "Album"))));
        // post_json blocks until the reply, so it needs its own thread for the kill to come
        // meanwhile. The exception from the broken connection is expected. If the ASSERT below
        // leaves early, the future's destructor waits for this call while the server still exists.
        auto in_flight = std::async(std::launch::async, [&] {
            try {
                post_json(server->port, "/api/identify", {{"file_path", files[3].string()}});
            } catch (...) {
            }
        });
        // Three requests are done and the fourth has reached the recognition service, whose answer
        // takes 10 s. The kill therefore falls while that identification is waiting.
        eventually([&] { return fake.received().size() >= 4; }, 20s);
        ASSERT_EQ(fake.received().size(), 4u);
        // SIGKILL cannot be caught, so the server gets no chance to flush or close anything: only
        // what is already in the database can survive.
        kill(server->pid, SIGKILL);
        // Waits until the process is really gone, so that it no longer holds the database when the
        // next server opens it.
        waitpid(server->pid, nullptr, 0);
        // Once reaped, the number no longer belongs to this child and the system may reuse it, so
        // it must not stay in the Server object.
        server->pid = -1;
        in_flight.wait();
    }

    auto again = server_on(data, fake.base_url());
    EXPECT_EQ(status_of(again->port).at("available"), true);
    auto records = records_by_path(again->port, files);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(records.contains(files[i].string())) << i;
        auto id = records.at(files[i].string()).at("identification");
        EXPECT_EQ(id.at("outcome"), "identified") << i;
        EXPECT_EQ(id.at("title"), json::value("Title " + std::to_string(i))) << i;
        EXPECT_EQ(id.at("artist"), "Artist") << i;
    }
    // The fourth was asked for but never answered, and the last two were never sent. None of them
    // may have a record, not even a failed one.
    for (int i = 3; i < 6; ++i)
        EXPECT_FALSE(records.contains(files[i].string())) << i;
}

// The user saw the reply, so the outcome is kept: the server is killed the moment each
// reply has arrived, and the next start finds every identification and save of them.
TEST_F(LibraryRoutes, KilledTheMomentItRepliesItHasKeptWhatItReplied) {
    FakeRecognition fake;
    auto kill_now = [](std::unique_ptr<Server>& server) {
        kill(server->pid, SIGKILL);
        waitpid(server->pid, nullptr, 0);
        server->pid = -1;
    };
    constexpr int ROUNDS = 20;
    auto out = dir.path / "out";
    fs::create_directories(out);
    // Losses are counted instead of ending the test at the first one, so a failure tells how many
    // of the 20 rounds were affected.
    int identifications_lost = 0;
    int saves_lost = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        auto file = song(dir.path / "m" / ("track" + std::to_string(i) + ".mp3"));
        auto server = server_on(data, fake.base_url());
        fake.push(match_reply(sample_track("Title " + std::to_string(i), "Artist", "Album")));
        auto reply = post_json(server->port, "/api/identify", {{"file_path", file.string()}});
        // Killed before the reply is even checked, to leave the server as little time as possible
        // to finish a late write.
        kill_now(server);
        ASSERT_EQ(reply.json().at("success"), true) << reply.body;

        // The new server starts before the assignment destroys the old Server object. That works
        // only because kill_now has already reaped the old process; a live one would still hold
        // the database locked.
        server = server_on(data, fake.base_url());
        if (!records_by_path(server->port, {file}).contains(file.string()))
            ++identifications_lost;
        // A title of its own for each round lets the history check below tell this round's save
        // from those before it.
        const std::string title = "Saved " + std::to_string(i);
        reply = post_json(server->port, "/api/save",
                          {{"file_path", file.string()},
                           {"title", title},
                           {"artist", "Artist"},
                           {"album", ""},
                           {"coverart_url", ""},
                           {"format_str", ""},
                           {"output_dir", out.string()},
                           {"delete_original", false}});
        kill_now(server);
        ASSERT_EQ(reply.json().at("success"), true) << reply.body;

        server = server_on(data, fake.base_url());
        const auto saves = get(server->port, "/api/library-history").json().at("saves");
        // Relies on the newest save coming first. If the save of round 5 were lost, the first
        // entry would still read "Saved 4" and the round would count as lost.
        if (saves.as_array().empty() || saves.as_array()[0].at("title") != json::value(title))
            ++saves_lost;
    }
    EXPECT_EQ(identifications_lost, 0) << "of " << ROUNDS;
    EXPECT_EQ(saves_lost, 0) << "of " << ROUNDS;
}

TEST_F(LibraryRoutes, WithoutMemoryTheAppWorksAndSaysSo) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Server>()> before;  // what keeps the database from us
        const char* says;
    } cases[] = {
        {"unopenable",
         [&] {
             fs::create_directories(db);  // a folder where the file should be
             return nullptr;
         },
         "unable to open"},
        {"held by another instance", [&] { return server_on(data); }, "locked"},
    };
    for (const auto& c : cases) {
        // Clears what the case before left behind. The folder made in place of the database would
        // otherwise keep the second case's holder from opening it.
        fs::remove_all(data);
        // Has to run before the server under test starts, so that the obstacle is already there
        // when it opens the database.
        auto holder = c.before();
        FakeRecognition fake;
        auto server = server_on(data, fake.base_url());
        auto status = status_of(server->port);
        EXPECT_EQ(status.at("available"), false) << c.name;
        EXPECT_NE(std::string(status.at("message").as_string()).find(c.says), std::string::npos)
            << c.name << ": " << status.at("message");
        EXPECT_NE(server->read_stderr().find("Working without library memory"), std::string::npos)
            << c.name;
        // Null in the first case, where no process is involved. In the second, the instance that
        // came first must keep its memory when another one fails to get it.
        if (holder) {
            EXPECT_EQ(status_of(holder->port).at("available"), true) << c.name;
        }

        auto file = song(dir.path / "m" / "x.mp3");
        fake.push(match_reply());
        auto reply = post_json(server->port, "/api/identify", {{"file_path", file.string()}});
        EXPECT_EQ(reply.json().at("success"), true) << c.name;
        auto records =
            post_json(server->port, "/api/library-records", {{"files", paths_of({file})}});
        EXPECT_EQ(records.body, R"({"available":false,"records":[]})") << c.name;
        auto edit = post_json(
            server->port, "/api/library-edit",
            {{"file_path", file.string()}, {"title", "t"}, {"artist", "a"}, {"album", ""}});
        // With nowhere to keep the edit, the route says so instead of reporting a success that
        // would be lost.
        EXPECT_EQ(edit.json().at("success"), false) << c.name;
        EXPECT_EQ(get(server->port, "/api/library-history").body,
                  R"({"available":false,"saves":[],"next":null})")
            << c.name;
    }
}

TEST_F(LibraryRoutes, ADamagedDatabaseIsMovedAsideAndReplaced) {
    // No server has run yet, so the folder for the database has to be made by hand.
    fs::create_directories(db.parent_path());
    // A SQLite file starts with a fixed header text, which a run of one repeated byte cannot
    // match, so the file is not taken for a database.
    const std::string garbage(20000, '\x5a');
    write_bytes(db, garbage);
    FakeRecognition fake;
    auto server = server_on(data, fake.base_url());
    auto status = status_of(server->port);
    EXPECT_EQ(status.at("available"), true) << status;
    // Fatal, because the next line reads the value as a string and would throw on null.
    ASSERT_TRUE(status.at("moved_aside").is_string());
    fs::path aside(std::string(status.at("moved_aside").as_string()));
    EXPECT_EQ(aside.parent_path(), db.parent_path());
    // rfind from position 0 is a "starts with" test; the rest of the name is left open.
    EXPECT_EQ(aside.filename().string().rfind("library.sqlite3.broken-", 0), 0u);
    // The damaged file is moved, not rewritten or emptied: its bytes are still there under the new
    // name.
    EXPECT_EQ(read_bytes(aside), garbage);

    auto file = song(dir.path / "m" / "x.mp3");
    fake.push(match_reply());
    post_json(server->port, "/api/identify", {{"file_path", file.string()}});
    // Shows that the replacement takes writes and gives them back, not merely that it opened.
    EXPECT_EQ(records_by_path(server->port, {file}).size(), 1u);
}

}  // namespace
}  // namespace tunvera::testing
