// Batches run by a real server over loopback, with real ffmpeg and the fake recognition
// service: requests counted, pause, resume, cancel, a 429 storm, an unreachable service,
// the event stream, saving confident matches only, checking doubtful ones, a restart after
// kill -9 and SIGTERM with a stream open.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_recognition.hpp"
#include "server_harness.hpp"

namespace tunvera::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// A match whose first entry places the clip at `offset` s of the recording.
FakeReply match_at(double offset, const json::object& track = sample_track()) {
    // The reply must carry a matches array with at least one entry, since index 0 is taken
    // unchecked. Parsing the ready-made body and changing one field keeps the rest of the reply as
    // match_reply built it.
    FakeReply reply = match_reply(track);
    auto body = json::parse(reply.body).as_object();
    body["matches"].as_array()[0].as_object()["offset"] = offset;
    reply.body = json::serialize(body);
    return reply;
}

// The check test relies on this to let two replies name the same track (First, 111) or different
// ones (111 against 222).
json::object track_keyed(const std::string& title, const std::string& key) {
    auto track = sample_track(title);
    track["key"] = key;
    return track;
}

// The status check does not stop the caller: a refused body gives an empty id. A test that builds
// further paths from the id can assert that it is not empty first.
std::string start(unsigned port, const json::object& body) {
    const auto reply = post_json(port, "/api/batches", body);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.status == 200 ? std::string(reply.json().at("id").as_string()) : "";
}

// Gives a snapshot: files can move on right after it is taken, so the tests call this from inside
// a polling loop when they wait for a change.
json::object state_of(unsigned port, const std::string& id) {
    const auto reply = get(port, "/api/batches/" + id);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json().as_object();
}

// Gives a JSON string without its quotes, so the string done compares equal to done. Serialising
// it would keep the quotes; other values do go through the serialiser, so null becomes the text
// null.
std::string text(const json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

// Polls state_of until the batch reads done or cancelled. A cancelled batch counts as finished
// although files under way may still be working, so a test that needs those settled has to wait
// for them as well. On a time-out the check fails but the last state seen is still returned.
json::object wait_finished(unsigned port, const std::string& id,
                           std::chrono::milliseconds limit = 60s) {
    // Declared outside the lambda so that the last polled state is left over for the failure
    // message and the return value.
    json::object state;
    EXPECT_TRUE(eventually(
        [&] {
            state = state_of(port, id);
            const auto s = text(state.at("state"));
            return s == "done" || s == "cancelled";
        },
        limit))
        << json::serialize(state);
    return state;
}

// Keeps the order of the state's files array, so index i is the i-th file listed there.
std::vector<std::string> file_states(const json::object& state) {
    std::vector<std::string> out;
    for (const auto& f : state.at("files").as_array())
        out.push_back(text(f.at("state")));
    return out;
}

int count_of(const std::vector<std::string>& states, const std::string& which) {
    return static_cast<int>(std::count(states.begin(), states.end(), which));
}

// Builds the plain form of a files list, bare path strings. A save batch also takes objects that
// hold a path with values of its own.
json::array paths_of(const std::vector<fs::path>& files) {
    json::array out;
    for (const auto& f : files)
        out.emplace_back(f.string());
    return out;
}

// 45 s files: the second position (30 s) is another clip than the first (0 s).
std::vector<fs::path> make_songs(const fs::path& dir, int n, double seconds = 45) {
    std::vector<fs::path> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(dir / ("song" + std::to_string(i) + ".mp3"));
        // The last argument differs from file to file, 300, 340 and 380 for the first three, so
        // the songs of one test are not copies of one another.
        make_mp3(out.back(), seconds, 300 + 40 * i);
    }
    return out;
}

// Points the server at the fake service. An interval of 0 lets a batch run straight through; tests
// that must catch one midway pass 50 to 400 ms so that files are still queued when they act.
ServerOptions options_for(const FakeRecognition& fake, int interval_ms = 0) {
    ServerOptions options;
    options.recognition_url = fake.base_url();
    options.recognition_interval_ms = interval_ms;
    // The first pause after a refusal. Pauses double from here, so this short start keeps the
    // refusal test within its time limit.
    options.recognition_backoff_ms = 50;
    return options;
}

// Three queued matches serve four files, so three files cost one request and the fourth costs two,
// one for either position: 3 + 2 = 5. Which file goes without a match is not fixed, so the test
// counts states and does not look at positions in the list.
TEST(Batch, IdentifiesEveryFileAtOneRequestEachAndTwoForAFileNotRecognised) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 4);
    FakeRecognition fake;
    for (int i = 0; i < 3; ++i)
        fake.push(match_reply(sample_track("Song " + std::to_string(i))));
    // The fourth request and the file's second clip find nothing.
    auto server = start_server(options_for(fake));
    const auto id = start(server->port, {{"kind", "identify"}, {"files", paths_of(songs)}});
    const auto state = wait_finished(server->port, id);
    const auto states = file_states(state);
    EXPECT_EQ(count_of(states, "identified"), 3) << json::serialize(state);
    EXPECT_EQ(count_of(states, "not_recognised"), 1) << json::serialize(state);
    // The server's own count and the number of posts the fake received are checked separately, so
    // a wrong count in the state cannot pass unnoticed.
    EXPECT_EQ(state.at("requests"), 5);
    EXPECT_EQ(fake.recognition_posts(), 5);
    EXPECT_EQ(state.at("kind"), "identify");
    EXPECT_TRUE(state.at("waiting").is_null());
    for (const auto& f : state.at("files").as_array()) {
        const auto& outcome = f.at("outcome").as_object();
        if (f.at("state") == "identified") {
            EXPECT_EQ(outcome.at("success"), true);
            EXPECT_TRUE(outcome.contains("confidence"));
        } else {
            // The spelling differs by place: the file's state is not_recognised, while the
            // outcome's reason and the library record say not_recognized. Clients compare these
            // strings, so neither can be changed alone.
            EXPECT_EQ(outcome.at("reason"), "not_recognized");
        }
    }
    // Recorded in the library memory as the single route records it.
    const auto records =
        post_json(server->port, "/api/library-records", {{"files", paths_of(songs)}})
            .json()
            .at("records")
            .as_array();
    // An assertion, because the counts below mean nothing if a record is missing. The records are
    // gathered in a multiset since the unmatched song can be at any index.
    ASSERT_EQ(records.size(), songs.size());
    std::multiset<std::string> outcomes;
    for (const auto& r : records)
        outcomes.insert(text(r.at("identification").at("outcome")));
    EXPECT_EQ(outcomes.count("identified"), 3u);
    EXPECT_EQ(outcomes.count("not_recognized"), 1u);

    // Held by value: the reply it is read from is a temporary that is gone after this statement,
    // so a reference into it would dangle.
    const auto list = get(server->port, "/api/batches").json().at("batches").as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(text(list[0].at("id")), id);
    EXPECT_EQ(list[0].at("state"), "done");
    EXPECT_EQ(list[0].at("total"), 4);
    // A file that found no match counts as done too: 3 identified + 1 not recognised = 4.
    EXPECT_EQ(list[0].at("done"), 4);
    // The suffix goes after the full file name, so for song0.mp3 the clip looked for is
    // song0.mp3.temp_snippet.mp3, in the song's own folder.
    for (const auto& f : songs)
        EXPECT_FALSE(fs::exists(f.string() + ".temp_snippet.mp3"));
}

// Fewer files than the batch works on at once: the batch still ends, and the server with it.
TEST(Batch, ABatchOfNoneOrOneFileFinishes) {
    for (int n : {0, 1}) {
        SCOPED_TRACE(std::to_string(n) + " files");
        TempDir dir;
        const auto songs = make_songs(dir.path, n);
        // A new fake and server in both rounds: the round with no files leaves its queued match
        // unused, and a shared fake would carry that match into the next round.
        FakeRecognition fake;
        fake.push(match_reply(sample_track("Only")));
        auto server = start_server(options_for(fake));
        const auto id = start(server->port, {{"kind", "identify"}, {"files", paths_of(songs)}});
        const auto state = wait_finished(server->port, id);
        EXPECT_EQ(state.at("state"), "done") << json::serialize(state);
        EXPECT_EQ(count_of(file_states(state), "identified"), n);
        // With n = 0 nothing is asked; with n = 1 the queued match answers the first clip, so no
        // second position is tried.
        EXPECT_EQ(state.at("requests"), n);
        EXPECT_EQ(get(server->port, "/api/config").status, 200u);  // the loop still answers
    }
}

TEST(Batch, RefusesABadBodyNamingTheFieldAndAnUnknownId) {
    FakeRecognition fake;
    auto server = start_server(options_for(fake));
    // Each body with where its fault lies, as POST "/api/save" names a field.
    const std::pair<json::object, json::array> bad[] = {
        {{{"kind", "rename"}, {"files", json::array{}}}, {"body", "kind"}},
        {{{"kind", "identify"}}, {"body", "files"}},
        {{{"kind", "identify"}, {"files", json::array{1}}}, {"body", "files", 0}},
        {{{"kind", "identify"}, {"files", json::array{""}}}, {"body", "files", 0}},
        {{{"kind", "identify"}, {"files", json::array{"/a.mp3"}}, {"options", 3}},
         {"body", "options"}},
        {{{"kind", "identify"},
          {"files", json::array{"/a.mp3"}},
          {"options", {{"duration_seconds", "long"}}}},
         {"body", "options", "duration_seconds"}},
        {{{"kind", "identify"},
          {"files", json::array{"/a.mp3"}},
          {"options", {{"save", {{"layout", "yes"}}}}}},
         {"body", "options", "save", "layout"}},
        {{{"kind", "save"}, {"files", json::array{json::object{{"path", "/a.mp3"}, {"title", 5}}}}},
         {"body", "files", 0, "title"}},
    };
    // A location is the path from the body down to the faulty value, through keys and array
    // indexes: body, files, 0, title is the title of the first entry. A fault in the list itself
    // stops at files, with no index.
    for (const auto& [body, loc] : bad) {
        const auto reply = post_json(server->port, "/api/batches", body);
        EXPECT_EQ(reply.status, 422u) << json::serialize(body);
        const auto detail = reply.json().at("detail");
        // Checked before front() is called, which needs a non-empty array; is_array() comes first
        // because as_array() on another type would throw.
        ASSERT_TRUE(detail.is_array() && !detail.as_array().empty()) << reply.body;
        EXPECT_EQ(detail.as_array().front().at("loc"), loc) << reply.body;
    }
    // An unknown id is a 404 for the state and for an action, but the event route answers 200 and
    // reports the problem inside the stream.
    EXPECT_EQ(get(server->port, "/api/batches/nope").status, 404u);
    EXPECT_EQ(post_json(server->port, "/api/batches/nope/pause", json::object{}).status, 404u);
    EXPECT_EQ(get(server->port, "/api/batches/nope/events").status, 200u);  // says so, then ends
}

// A whole library in one batch: 20,000 files to save, with long paths and the lyrics a match
// brings, far more than any other request may carry.
TEST(Batch, TakesTheListOfAWholeLibrary) {
    FakeRecognition fake;
    auto server = start_server(options_for(fake));
    const std::string folder = "/nowhere/Music/Some Artist Name/Album Title (Deluxe Edition)/";
    std::string lyrics;
    // The line is 54 characters long, so the loop stops after 56 rounds with 3,024 characters.
    while (lyrics.size() < 3000)
        lyrics += "A line of the song that goes on, and on, and on again\n";
    json::array files;
    for (int i = 0; i < 20000; ++i)
        files.emplace_back(json::object{
            {"path", folder + std::to_string(i) + " - A Song Title Of Some Length.mp3"},
            {"title", "A Song Title Of Some Length"},
            {"artist", "Some Artist Name"},
            {"album", "Album Title (Deluxe Edition)"},
            {"cover_url", "https://images.example/thumb/Music/v4/aa/bb/cc/cover.jpg/400x400.jpg"},
            {"lyrics", lyrics}});
    // The list is moved in to spare a copy of tens of megabytes; files must not be read after
    // this.
    const json::object body{{"kind", "save"},
                            {"files", std::move(files)},
                            {"options", {{"save", {{"format_str", "{artist} - {title}"}}}}}};
    // Guards the size the test is about. 60 << 20 is 62,914,560 bytes. Serialised, each newline
    // takes two characters, so the lyrics come to 3,080 bytes a file, or 61,600,000 for 20,000
    // files, and the paths alone carry the sum over the limit.
    ASSERT_GT(json::serialize(body).size(), std::size_t{60} << 20);
    const auto id = start(server->port, body);
    // Stops here on a refusal, as an empty id would send the cancel to a path that names no batch.
    ASSERT_FALSE(id.empty());
    // Accepting the list is what counts, not saving it. The cancel has to arrive before the batch
    // has gone through its 20,000 files, or the state below would read done.
    post_json(server->port, "/api/batches/" + id + "/cancel", json::object{});
    const auto state = wait_finished(server->port, id);
    // Cancelling drops nothing from the list: the state still names the files that were not
    // reached.
    EXPECT_EQ(state.at("files").as_array().size(), 20000u);
    EXPECT_EQ(state.at("state"), "cancelled");
    // Other routes keep their own limit.
    const auto scan = post_json(server->port, "/api/scan",
                                {{"folder_path", "/"}, {"x", std::string(2u << 20, 'a')}});
    // The padding alone is 2 << 20 = 2,097,152 bytes, so a body of little more than 2 MiB is too
    // large here, while the batch route took over 60 MiB.
    EXPECT_EQ(scan.status, 413u);
    EXPECT_EQ(scan.json().at("detail"), "Request body too large");
}

TEST(Batch, SkipsWhatIsNotAudioAndTaggedFilesWhenAsked) {
    TempDir dir;
    auto songs = make_songs(dir.path, 1);
    const auto notes = dir.path / "notes.mp3";
    // The name ends in .mp3 but the content is plain text, so the file has to be judged by its
    // content to be skipped.
    std::ofstream(notes) << "not audio at all";
    FakeRecognition fake;
    auto server = start_server(options_for(fake));
    const auto id =
        start(server->port, {{"kind", "identify"}, {"files", paths_of({songs[0], notes})}});
    const auto state = wait_finished(server->port, id);
    // The state lists files in the order they were sent, which makes index 1 the text file.
    const auto& files = state.at("files").as_array();
    EXPECT_EQ(files[1].at("state"), "skipped");
    EXPECT_EQ(files[1].at("skipped"), "not_audio");
    // A skipped file has no outcome; the reason is in its own skipped field instead.
    EXPECT_TRUE(files[1].at("outcome").is_null());
    EXPECT_EQ(state.at("requests"), 2);  // the song, at both positions
}

// Six files at 400 ms between requests take about 2 s at the least, which leaves room to pause,
// and later to cancel, while some are queued. Both halves first wait for one identified file so
// that the batch is known to be under way.
TEST(Batch, PausesAfterTheFileUnderWayResumesAndCancels) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 6);
    FakeRecognition fake;
    fake.limit_rate(1ms, 0);  // every clip matches
    auto server = start_server(options_for(fake, 400));
    const auto id = start(server->port, {{"kind", "identify"}, {"files", paths_of(songs)}});
    ASSERT_TRUE(eventually(
        [&] { return count_of(file_states(state_of(server->port, id)), "identified") >= 1; }, 30s));
    auto paused = post_json(server->port, "/api/batches/" + id + "/pause", json::object{});
    ASSERT_EQ(paused.status, 200u);
    EXPECT_EQ(paused.json().at("state"), "paused");
    // What was under way ends; nothing more starts.
    ASSERT_TRUE(eventually(
        [&] { return count_of(file_states(state_of(server->port, id)), "working") == 0; }, 30s));
    // Read after no file is working any more, since a file under way at the pause may still send
    // its request.
    const auto asked = fake.recognition_posts();
    // Three times the 400 ms interval: a batch that went on in spite of the pause would have sent
    // more requests by now.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(fake.recognition_posts(), asked);
    // Without queued files the unchanged count above would prove nothing, as the batch might
    // simply have run out of work.
    EXPECT_GT(count_of(file_states(state_of(server->port, id)), "queued"), 0);

    auto resumed = post_json(server->port, "/api/batches/" + id + "/resume", json::object{});
    EXPECT_EQ(resumed.json().at("state"), "running");
    const auto done = wait_finished(server->port, id);
    EXPECT_EQ(done.at("state"), "done");
    EXPECT_EQ(count_of(file_states(done), "identified"), 6);
    // Six requests for six files over the whole run, so pausing and resuming did not ask about a
    // file twice.
    EXPECT_EQ(fake.recognition_posts(), 6);

    const auto second = start(server->port, {{"kind", "identify"}, {"files", paths_of(songs)}});
    ASSERT_TRUE(eventually(
        [&] { return count_of(file_states(state_of(server->port, second)), "identified") >= 1; },
        30s));
    auto cancelled = post_json(server->port, "/api/batches/" + second + "/cancel", json::object{});
    EXPECT_EQ(cancelled.json().at("state"), "cancelled");
    EXPECT_FALSE(cancelled.json().as_object().contains("files"));  // they come by the stream
    // The files under way at the cancel end as they come out; the queued ones are cancelled.
    json::object end;
    ASSERT_TRUE(eventually(
        [&] {
            end = state_of(server->port, second);
            return count_of(file_states(end), "working") == 0;
        },
        30s));
    EXPECT_EQ(end.at("state"), "cancelled");
    const auto states = file_states(end);
    EXPECT_GT(count_of(states, "cancelled"), 0);
    // These are the two ways a file can end here, identified if it was under way at the cancel and
    // cancelled if it was queued. Together they must account for the six.
    EXPECT_EQ(count_of(states, "cancelled") + count_of(states, "identified"), 6);
    // Cancelled files are not asked about afterwards.
    std::this_thread::sleep_for(1000ms);
    // The first batch made 6 requests. The second adds one for each file it identified, so songs
    // already known are asked about afresh and the cancelled ones add nothing.
    EXPECT_EQ(fake.recognition_posts(),
              6 + count_of(file_states(state_of(server->port, second)), "identified"));
    // A finished batch stays as it ended.
    EXPECT_EQ(post_json(server->port, "/api/batches/" + second + "/resume", json::object{})
                  .json()
                  .at("state"),
              "cancelled");
}

// A refused request is sent again without counting against the file, so a storm longer than the
// re-send limit of one identification must still leave six identified files and no failed one.
TEST(Batch, AStormOfRefusalsSpendsNoFilesTries) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 6);
    FakeRecognition fake;
    fake.limit_rate(1ms, 0);
    auto server = start_server(options_for(fake, 50));
    const auto id = start(server->port, {{"kind", "identify"}, {"files", paths_of(songs)}});
    ASSERT_TRUE(eventually(
        [&] { return count_of(file_states(state_of(server->port, id)), "identified") >= 2; }, 30s));
    // More refusals in a row than one identification's re-sends (three), counted rather than
    // timed so that a loaded machine sees the same storm; the pauses double from 50 ms, so
    // the last one waits 1.6 s and is long enough to be seen.
    constexpr int kRefusals = 6;
    // Started once two files are through, so that it strikes in mid-batch. The pauses are 50, 100,
    // 200, 400, 800 and 1,600 ms, 3.15 s together, well inside the 30 s allowed for the batch to
    // end.
    fake.refuse_next(kRefusals);
    bool seen_waiting = false;
    json::object state;
    ASSERT_TRUE(eventually(
        [&] {
            state = state_of(server->port, id);
            // Waiting is a passing state that is gone again by the time the batch is done, so it
            // is noted during the polling and checked afterwards.
            if (state.at("state") == "waiting") {
                seen_waiting = true;
                EXPECT_EQ(state.at("waiting").at("reason"), "rate_limited");
                // Compared by its beginning, because the rest of the message tells the time left
                // and changes from poll to poll.
                EXPECT_TRUE(text(state.at("waiting").at("message"))
                                .starts_with("The recognition service is limiting requests; next "
                                             "try in "));
            }
            return state.at("state") == "done";
        },
        30s));
    EXPECT_TRUE(seen_waiting);
    EXPECT_EQ(count_of(file_states(state), "identified"), 6) << json::serialize(state);
    EXPECT_EQ(fake.refused(), kRefusals);
    // Every refused request was sent again for the same clip: one answer per file.
    EXPECT_EQ(fake.recognition_posts() - fake.refused(), 6);
    // Refused sends count as requests as well: 6 refused + 6 answered = 12 on both sides.
    EXPECT_EQ(state.at("requests"), fake.recognition_posts());
}

// An unreachable service must put the whole batch on hold and not use up its files: none may be
// failed while it waits, and all three must be identified once the service answers.
TEST(Batch, WaitsForAnUnreachableServiceAndFinishesWhenItIsBack) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 3);
    unsigned port = 0;
    {
        // Lives just long enough to yield a port number. Once the block ends nothing listens
        // there, so the server's requests meet a closed port.
        FakeRecognition gone;
        port = gone.port();
    }
    // Filled in by hand because there is no live fake to take the address from. The interval and
    // backoff keep their defaults, which is why the last wait below gets 90 s.
    ServerOptions options;
    options.recognition_url = "http://127.0.0.1:" + std::to_string(port);
    auto server = start_server(options);
    const auto id = start(server->port, {{"kind", "identify"}, {"files", paths_of(songs)}});
    json::object state;
    ASSERT_TRUE(eventually(
        [&] {
            state = state_of(server->port, id);
            return state.at("state") == "waiting";
        },
        30s))
        << json::serialize(state);
    EXPECT_EQ(state.at("waiting").at("reason"), "unreachable");
    EXPECT_EQ(count_of(file_states(state), "failed"), 0);
    // Takes the same port again, as the server keeps the address it was started with.
    FakeRecognition back(std::nullopt, port);
    back.limit_rate(1ms, 0);
    state = wait_finished(server->port, id, 90s);
    EXPECT_EQ(count_of(file_states(state), "identified"), 3) << json::serialize(state);
}

// The events of a stream: each "event: NAME" with its data.
std::vector<std::pair<std::string, json::value>> events_in(const std::string& text) {
    // Splits the raw response text into events. It expects an unchunked body, one data line to an
    // event and data as the last field, since the JSON is read from there to the end of the block.
    std::vector<std::pair<std::string, json::value>> out;
    std::size_t at = text.find("\r\n\r\n");
    // Skips the response header; text without one is read from its start.
    at = at == std::string::npos ? 0 : at + 4;
    while (true) {
        const auto end = text.find("\n\n", at);
        // An event is complete once its blank line has come. A last piece cut off midway is
        // dropped here, so the JSON parser does not see half an object.
        if (end == std::string::npos)
            break;
        const std::string block = text.substr(at, end - at);
        at = end + 2;
        // Passes over blocks that are not named events, such as comment lines sent to keep the
        // stream open.
        if (!block.starts_with("event: "))
            continue;
        const auto nl = block.find('\n');
        const auto data = block.find("data: ");
        if (nl == std::string::npos || data == std::string::npos)
            continue;
        // The prefixes are 7 and 6 characters long. In a block that starts with event: batch the
        // newline is at 12, so the name is the 5 characters from 7 on; the data field starts at 13
        // and its JSON at 19.
        out.emplace_back(block.substr(7, nl - 7), json::parse(block.substr(data + 6)));
    }
    return out;
}

std::string events_request(unsigned port, const std::string& id) {
    return "GET /api/batches/" + id +
           "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAccept: text/event-stream\r\n\r\n";
}

struct Streamed {
    std::string received;
    bool closed = false;  // the server ended the stream
};

// Reads a batch's event stream until the server closes it, it stays silent for `silence`, or
// (when given) `until` has come.
Streamed read_events(unsigned port, const std::string& id, std::chrono::milliseconds silence,
                     std::string_view until = {}) {
    // If the connection fails, the result is empty text with closed still false, the same as a
    // stream that stayed silent.
    Streamed out;
    const int fd = connect_loopback(port);
    if (fd < 0)
        return out;
    const std::string request = events_request(port, id);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The time starts anew with each piece received, so it limits the gap between pieces and
        // not the whole read. Running out of time leaves closed false.
        if (::poll(&p, 1, static_cast<int>(silence.count())) <= 0)
            break;
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero is an orderly close and a negative value an error; both are taken as the end of the
        // stream.
        if (n <= 0) {
            out.closed = true;
            break;
        }
        out.received.append(chunk, static_cast<std::size_t>(n));
        // Searches the whole text so far and not just the new piece, because the marker may be
        // split over two reads.
        if (!until.empty() && out.received.find(until) != std::string::npos)
            break;
    }
    ::close(fd);
    return out;
}

// A reader on its own thread follows the batch while this one uses the other routes. The first
// event must be the full state and the later ones single changes, so the test replays the changes
// and compares where they end.
TEST(Batch, StreamsTheStateFirstThenEveryChangeAndTheStateAgainOnReconnect) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 3);
    FakeRecognition fake;
    fake.limit_rate(1ms, 0);
    auto server = start_server(options_for(fake, 300));
    const auto id = start(server->port, {{"kind", "identify"}, {"files", paths_of(songs)}});
    // Read until the batch's end has come (a loaded machine may be silent for seconds between
    // files).
    auto streamed = std::async(std::launch::async, [&] {
        // Matched as raw bytes, so it depends on state being the first key of a batch event's
        // data. If that order changes, the read goes on until the stream closes or is silent for
        // 30 s.
        return read_events(server->port, id, 30s, "event: batch\ndata: {\"state\":\"done\"");
    });
    // The loop answers other requests while the stream is open.
    EXPECT_EQ(get(server->port, "/api/config").status, 200u);
    wait_finished(server->port, id);
    const auto got = streamed.get();
    EXPECT_NE(got.received.find("Content-Type: text/event-stream"), std::string::npos)
        << got.received.substr(0, 300);
    const auto events = events_in(got.received);
    ASSERT_FALSE(events.empty()) << got.received;
    EXPECT_EQ(events.front().first, "state");
    EXPECT_EQ(text(events.front().second.at("id")), id);
    // Later events overwrite earlier ones for the same index, which leaves the final state of the
    // files that were reported. Event 0 is the full state and is left out of the loop.
    std::map<std::int64_t, std::string> last;
    std::string batch_state;
    for (std::size_t i = 1; i < events.size(); ++i) {
        const auto& [name, data] = events[i];
        if (name == "file") {
            last[data.at("index").as_int64()] = text(data.at("state"));
            EXPECT_TRUE(data.as_object().contains("outcome"));
            EXPECT_TRUE(data.as_object().contains("path"));
        } else if (name == "batch") {
            batch_state = text(data.at("state"));
            EXPECT_TRUE(data.as_object().contains("requests"));
        }
    }
    EXPECT_EQ(batch_state, "done");
    for (const auto& [index, state] : last)
        EXPECT_EQ(state, "identified") << index;
    // Two and not three: the stream opens after the batch has started, so a file may already be
    // finished in the first state and have no event of its own.
    EXPECT_GE(last.size(), 2u);

    // A reconnect starts again with the whole state.
    const auto again = read_events(server->port, id, 500ms);
    const auto second = events_in(again.received);
    // The batch is over, so after the full state there is no change left to send.
    ASSERT_EQ(second.size(), 1u) << again.received;
    EXPECT_EQ(second[0].first, "state");
    EXPECT_EQ(second[0].second.at("state"), "done");
    EXPECT_EQ(count_of(file_states(second[0].second.as_object()), "identified"), 3);
}

TEST(Batch, ASigtermWithAnEventStreamOpenExitsCleanly) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 3);
    FakeRecognition fake;
    // Holds a recognition request open for 20 s, so the signal arrives with a file under way as
    // well as a stream open.
    fake.push(slow_reply(20s));
    auto server = start_server(options_for(fake));
    const auto id = start(server->port, {{"kind", "identify"}, {"files", paths_of(songs)}});
    auto streamed =
        std::async(std::launch::async, [&] { return read_events(server->port, id, 20000ms); });
    ASSERT_TRUE(eventually([&] { return fake.recognition_posts() >= 1; }, 30s));
    // Gives the reader thread time to have its stream open before the signal is sent.
    std::this_thread::sleep_for(200ms);
    ::kill(server->pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(server->pid, &status, 0), server->pid);
    // The process has been reaped and its number may be given to another one, so it must not be
    // signalled or waited for again.
    server->pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    // The exit code has a meaning only after a normal exit; a death by signal is shown as -1 and
    // fails the comparison.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << server->read_stderr();
    const auto got = streamed.get();
    EXPECT_TRUE(got.closed);
    EXPECT_FALSE(events_in(got.received).empty());
}

// Both files are identified, but only the confident one is saved. Either song may get either
// reply, so the checks go by the state a file ended in and not by its place in the list.
TEST(Batch, TheAutoWorkflowSavesConfidentMatchesOnly) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 2);
    const auto out = dir.path / "out";
    fs::create_directories(out);
    FakeRecognition fake;
    fake.push(match_at(2, sample_track("Sure")));      // placed where the clip was cut: confident
    fake.push(match_at(100, sample_track("Unsure")));  // low skews alone: probable
    auto server = start_server(options_for(fake));
    const auto id =
        start(server->port,
              {{"kind", "identify_and_save"},
               {"files", paths_of(songs)},
               {"options",
                {{"save", {{"output_dir", out.string()}, {"format_str", "{artist} - {title}"}}}}}});
    const auto state = wait_finished(server->port, id);
    const auto states = file_states(state);
    EXPECT_EQ(count_of(states, "saved"), 1) << json::serialize(state);
    EXPECT_EQ(count_of(states, "identified"), 1) << json::serialize(state);
    for (const auto& f : state.at("files").as_array()) {
        const auto& outcome = f.at("outcome").as_object();
        ASSERT_TRUE(outcome.contains("identify"));
        if (f.at("state") == "saved") {
            EXPECT_EQ(outcome.at("identify").at("confidence"), "confident");
            EXPECT_EQ(outcome.at("save").at("success"), true);
            EXPECT_TRUE(fs::exists(text(outcome.at("save").at("new_path"))));
        } else {
            EXPECT_EQ(outcome.at("identify").at("confidence"), "probable");
            // A probable match ends as identified with its save left null, so the file is reported
            // but not written.
            EXPECT_TRUE(outcome.at("save").is_null());
        }
    }
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(out))
        made.push_back(e.path().filename().string());
    // Counting the folder's entries also catches a copy of the unsure match or a leftover
    // temporary file, which a look for the expected name would miss.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], "Some Artist - Sure.mp3");
    // One history entry for the batch, undone as one.
    const auto history = get(server->port, "/api/library-history").json();
    const auto saves = history.at("saves").as_array();
    ASSERT_EQ(saves.size(), 1u) << json::serialize(history);
    EXPECT_EQ(text(saves[0].at("id")), "batch:" + id);
}

// The first reply gets one file saved and the second keeps the other busy for 20 s, so there is
// something to undo while the batch is still running.
TEST(Batch, IsUndoneAsOneOnlyOnceItHasEnded) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 2);
    const auto out = dir.path / "out";
    fs::create_directories(out);
    FakeRecognition fake;
    fake.push(match_at(2, sample_track("Sure")));  // confident: saved at once
    fake.push(slow_reply(20s));                    // holds the batch under way
    auto server = start_server(options_for(fake));
    const auto id =
        start(server->port,
              {{"kind", "identify_and_save"},
               {"files", paths_of(songs)},
               {"options",
                {{"save", {{"output_dir", out.string()}, {"format_str", "{artist} - {title}"}}}}}});
    json::object state;
    ASSERT_TRUE(eventually(
        [&] {
            state = state_of(server->port, id);
            return count_of(file_states(state), "saved") == 1;
        },
        30s))
        << json::serialize(state);
    const json::object undo{{"id", "batch:" + id}};
    // An undo during the run conflicts with saves still to come, so it is refused as a whole with
    // 409 and the saved file stays.
    const auto refused = post_json(server->port, "/api/undo", undo);
    EXPECT_EQ(refused.status, 409u) << refused.body;
    EXPECT_TRUE(fs::exists(out / "Some Artist - Sure.mp3"));  // nothing was undone
    post_json(server->port, "/api/batches/" + id + "/cancel", json::object{});
    // Sent straight after the cancel, with no wait for the slow request, so a cancelled batch must
    // count as ended for the undo.
    const auto undone = post_json(server->port, "/api/undo", undo);
    EXPECT_EQ(undone.status, 200u) << undone.body;
    EXPECT_FALSE(fs::exists(out / "Some Artist - Sure.mp3"));
}

TEST(Batch, SavesWithTheEntrysValuesOverTheRememberedOnesAsOneHistoryEntry) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 2, 10);
    const auto out = dir.path / "out";
    fs::create_directories(out);
    FakeRecognition fake;
    fake.push(match_reply(sample_track("Remembered")));
    auto server = start_server(options_for(fake));
    // Makes the server remember a match for the first song. The batch sends that song as a bare
    // path, so its name must come from this memory, while the second song brings its own title and
    // artist.
    ASSERT_EQ(post_json(server->port, "/api/identify", {{"file_path", songs[0].string()}}).status,
              200u);
    const auto id =
        start(server->port,
              {{"kind", "save"},
               {"files", json::array{songs[0].string(), json::object{{"path", songs[1].string()},
                                                                     {"title", "Given"},
                                                                     {"artist", "Someone"}}}},
               {"options",
                {{"save", {{"output_dir", out.string()}, {"format_str", "{artist} - {title}"}}}}}});
    const auto state = wait_finished(server->port, id);
    EXPECT_EQ(file_states(state), (std::vector<std::string>{"saved", "saved"}))
        << json::serialize(state);
    EXPECT_TRUE(fs::exists(out / "Some Artist - Remembered.mp3"));
    EXPECT_TRUE(fs::exists(out / "Someone - Given.mp3"));
    // Saving asks the recognition service nothing, and the single identification made beforehand
    // does not belong to the batch.
    EXPECT_EQ(state.at("requests"), 0);
    // One history entry: both saves carry the batch's id, and one undo takes both back.
    const auto saves = get(server->port, "/api/library-history").json().at("saves").as_array();
    // The history lists two saves, one for each file, and the id they share is what makes them one
    // entry to undo.
    ASSERT_EQ(saves.size(), 2u);
    for (const auto& save : saves)
        EXPECT_EQ(text(save.at("id")), "batch:" + id);
    const auto undone = post_json(server->port, "/api/undo", {{"id", "batch:" + id}});
    EXPECT_EQ(undone.status, 200u) << undone.body;
    EXPECT_FALSE(fs::exists(out / "Someone - Given.mp3"));
    EXPECT_FALSE(fs::exists(out / "Some Artist - Remembered.mp3"));
}

// Both songs start with a probable match named First. The check asks once more per file: the same
// track again raises the match to confident, another track leaves it as it was.
TEST(Batch, ACheckUpgradesAMatchWhenTheSecondPositionNamesTheSameTrack) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 2);
    FakeRecognition fake;
    auto server = start_server(options_for(fake));
    for (const auto& s : songs) {
        // Queued right before the request that uses it, so both songs get the same first match
        // whatever the order of later replies.
        fake.push(match_at(100, track_keyed("First", "111")));  // probable
        ASSERT_EQ(post_json(server->port, "/api/identify", {{"file_path", s.string()}}).status,
                  200u);
    }
    fake.push(match_at(100, track_keyed("First", "111")));  // the same track again
    fake.push(match_at(100, track_keyed("Other", "222")));
    const auto id = start(server->port, {{"kind", "check"}, {"files", paths_of(songs)}});
    const auto state = wait_finished(server->port, id);
    EXPECT_EQ(state.at("requests"), 2);
    std::map<std::string, bool> upgraded;
    for (const auto& f : state.at("files").as_array()) {
        EXPECT_EQ(f.at("state"), "identified");
        const auto& outcome = f.at("outcome").as_object();
        // Keyed by title because either file may get either reply. The outcome carries the title
        // of the second answer, so the file that disagreed appears as Other here while its library
        // record keeps First.
        upgraded[text(outcome.at("title"))] = outcome.at("upgraded").as_bool();
        if (outcome.at("upgraded").as_bool()) {
            EXPECT_EQ(outcome.at("confidence"), "confident");
        }
    }
    EXPECT_EQ(upgraded, (std::map<std::string, bool>{{"First", true}, {"Other", false}}));
    // The second clip was cut from two thirds of the file.
    const auto records =
        post_json(server->port, "/api/library-records", {{"files", paths_of(songs)}})
            .json()
            .at("records")
            .as_array();
    for (const auto& r : records)
        EXPECT_EQ(r.at("identification").at("title"), "First");  // the match under review stays
}

// SIGKILL leaves the server no chance to save anything, so whatever the second run knows must have
// been written while the batch was running.
TEST(Batch, GoesOnAfterTheServerIsKilledWithoutAskingDoneFilesAgain) {
    TempDir dir;
    const auto songs = make_songs(dir.path, 6);
    TempDir data;
    FakeRecognition fake;
    fake.limit_rate(1ms, 0);
    auto options = options_for(fake, 300);
    // Both runs get the same data folder through these options; with separate folders the second
    // server would not find the batch.
    options.env.emplace_back("XDG_DATA_HOME", data.path.string());
    auto server = start_server(options);
    const auto id = start(server->port, {{"kind", "identify"}, {"files", paths_of(songs)}});
    ASSERT_TRUE(eventually(
        [&] { return count_of(file_states(state_of(server->port, id)), "identified") >= 2; }, 30s));
    ::kill(server->pid, SIGKILL);
    ::waitpid(server->pid, nullptr, 0);
    server->pid = -1;
    // Read once the server is gone, so that the requests of the two runs can be told apart.
    const auto asked_before = fake.recognition_posts();

    auto restarted = start_server(options);
    const auto list = get(restarted->port, "/api/batches").json().at("batches").as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(text(list[0].at("id")), id);
    // After a restart the batch waits to be resumed and does not go on by itself.
    EXPECT_EQ(list[0].at("state"), "paused");
    const auto left = state_of(restarted->port, id);
    const int done_before = count_of(file_states(left), "identified");
    EXPECT_GE(done_before, 2);
    // The file that was under way at the kill must not stay marked as working, since no one is
    // working on it any more.
    EXPECT_EQ(count_of(file_states(left), "working"), 0);
    const auto resumed =
        post_json(restarted->port, "/api/batches/" + id + "/resume", json::object{});
    EXPECT_EQ(resumed.status, 200u);
    const auto state = wait_finished(restarted->port, id);
    EXPECT_EQ(count_of(file_states(state), "identified"), 6) << json::serialize(state);
    // Only the files not done were asked about (the one under way at the kill maybe twice).
    const int asked_after = fake.recognition_posts() - asked_before;
    // With 2 files done before the kill, 6 - 2 = 4 requests are needed and 5 are allowed.
    EXPECT_LE(asked_after, 6 - done_before + 1);
    EXPECT_GE(asked_after, 6 - done_before);
    // Every file whole, no clip left over from the killed run.
    for (const auto& s : songs) {
        EXPECT_FALSE(fs::exists(s.string() + ".temp_snippet.mp3")) << s;
        const auto tags =
            post_json(restarted->port, "/api/read-tags", {{"files", json::array{s.string()}}})
                .json();
        // Reading the tags back shows that the song is still taken for audio after the kill.
        EXPECT_EQ(tags.at("files").at(0).at("audio"), true) << json::serialize(tags);
    }
}

}  // namespace
}  // namespace tunvera::testing
