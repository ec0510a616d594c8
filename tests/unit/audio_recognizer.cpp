// The recognition client against the fake service over loopback: the request it sends,
// the answers it hands back, its retries and pacing, and its error texts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "audio_utils/pcm.hpp"
#include "audio_utils/recognizer.hpp"
#include "audio_utils/signature.hpp"
#include "core/http_client.hpp"
#include "tests/support/fake_recognition.hpp"

namespace tunvera::audio_utils {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeRecognition;
using testing::FakeReply;

// Drives the recognition client against a scripted local server and checks both sides: what the
// client returned and what the server received. A test queues replies on the fake, points the
// settings at it, runs recognitions through recognize and then reads the recorded requests with
// their arrival times. Queued replies are used up in order, after which the fake falls back to a
// default answer. The Recognizer carries its pause and its request gap from one call to the next,
// so tests that reuse one depend on the calls before. Time checks keep close lower bounds and wide
// upper ones, as a busy machine can only add delay.
const std::string RATE_LIMITED =
    "The recognition service is rate-limiting requests; try again later";

// Makes an 8 s tone clip in a folder of its own and deletes the folder at the end. It is shorter
// than the 12 s window, so the signatures sent cover a zero-padded end.
struct Clip {
    fs::path dir = fs::temp_directory_path() /
                   ("tunvera-recognizer-" + std::to_string(std::random_device{}()));
    // Built from dir, which must therefore stay declared before it.
    fs::path mp3 = dir / "clip.mp3";
    Clip() {
        fs::create_directories(dir);
        testing::make_lavfi_mp3(
            mp3, "aevalsrc=0.3*sin(2*PI*(440+110*floor(t))*t)+0.2*sin(2*PI*1800*t):s=44100:d=8");
    }
    ~Clip() { fs::remove_all(dir); }
};

// Short waits that keep the tests quick. Two retries mean at most three requests for a bounded
// recognition, and a gap of 0 turns pacing off unless a test sets its own.
RecognizerSettings test_settings(const FakeRecognition& fake) {
    RecognizerSettings s;
    s.base_url = fake.base_url() + "/";  // a trailing slash is tolerated
    s.min_interval = 0ms;
    s.max_interval = 2000ms;
    s.backoff = 50ms;
    s.max_retries = 2;
    s.timeout = 3000ms;
    return s;
}

// Runs `count` recognitions of the clip at the same time on one loop.
std::vector<Outcome<json::object>> recognize(Recognizer& recognizer, const fs::path& clip,
                                             int count = 1, Patience patience = Patience::bounded) {
    boost::asio::io_context io;
    // Sized before any work starts: each completion handler holds a reference to its slot, and a
    // vector that grew would leave those dangling.
    std::vector<Outcome<json::object>> results(static_cast<std::size_t>(count));
    for (auto& slot : results) {
        boost::asio::co_spawn(io, recognize_clip(recognizer, clip.string(), patience),
                              [&slot](const std::exception_ptr& e, Outcome<json::object> r) {
                                  // Rethrown inside the handler, an exception leaves through
                                  // io.run() and fails the test instead of being lost.
                                  if (e)
                                      std::rethrow_exception(e);
                                  slot = std::move(r);
                              });
    }
    // Returns once every recognition has finished, so all slots are filled. The loop is new for
    // each call while the recognizer is not, which lets its pause and gap carry over.
    io.run();
    return results;
}

TEST(Recognizer, SendsTheRecognitionRequestAndReturnsTheRecordWhole) {
    Clip clip;
    FakeRecognition fake;
    const FakeReply match = testing::match_reply();
    fake.push(match);
    auto recognizer = make_recognizer(test_settings(fake));
    const auto before = std::chrono::system_clock::now();
    // Two at once with one queued reply: the first one started is expected to get the match, the
    // second the default.
    const auto results = recognize(*recognizer, clip.mp3, 2);
    ASSERT_TRUE(results[0].ok()) << results[0].error;
    EXPECT_EQ(*results[0].value, json::parse(match.body).as_object());
    ASSERT_TRUE(results[1].ok()) << results[1].error;
    EXPECT_FALSE(results[1].value->contains("track"));  // the fake's default: no match

    const auto got = fake.received();
    ASSERT_EQ(got.size(), 2u);
    // The path carries two random version 4 UUIDs, the first in upper case and the second in lower
    // case; the 4 and the [89AB] are the fixed version and variant digits.
    const std::regex path(
        "/discovery/v5/en/US/android/-/tag/"
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}/"
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
        "\\?sync=true&webv3=true&sampling=true&connected=&shazamapiversion=v3&sharehub=true&"
        "video=v3");
    // The expected signature comes from running the same steps here, so the comparison below
    // relies on equal audio giving equal signatures.
    const auto local = make_signature(clip_window(*decode_mp3_mono_16k(clip.mp3.string()).value));
    for (const auto& r : got) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(std::regex_match(r.target, path)) << r.target;
        EXPECT_EQ(r.signature_problem, "");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Content-Language"), "en_US");
        EXPECT_TRUE(r.header("User-Agent").starts_with("Dalvik/")) << r.header("User-Agent");

        const auto body = json::parse(r.body).as_object();
        // Compared as text, this also fixes the order of the members and that the numbers are sent
        // as integers.
        EXPECT_EQ(json::serialize(body.at("geolocation")),
                  R"({"altitude":300,"latitude":45,"longitude":2})");
        EXPECT_EQ(body.at("timezone"), "Europe/Paris");
        const auto& signature = body.at("signature").as_object();
        // The length of the whole padded window, 192000 samples / 16000 per second = 12000 ms, and
        // not the clip's own 8 s.
        EXPECT_EQ(signature.at("samplems"), 12000);
        EXPECT_EQ(signature.at("timestamp"), body.at("timestamp"));
        const auto sent_ms = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(body.at("timestamp").as_int64()));
        // The second of slack on either side covers the cut to whole milliseconds and small clock
        // steps.
        EXPECT_GE(sent_ms, before - 1s);
        EXPECT_LE(sent_ms, std::chrono::system_clock::now() + 1s);
        EXPECT_EQ(std::string(signature.at("uri").as_string()), signature_data_uri(local));
    }
    EXPECT_NE(got[0].target, got[1].target);  // fresh identifiers for every request
}

// A script of replies and what must come of it. The request count includes the first attempt, so a
// retry too many shows up even when the final result is right.
struct AnswerCase {
    const char* name;
    std::vector<FakeReply> replies;
    std::string error;  // empty: a record comes back
    std::size_t requests;
    FailureKind kind = FailureKind::service_error;  // of the failure, when there is one
};

class RecognizerAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(RecognizerAnswers, RetriesWhereItHelpsAndExplainsFailures) {
    const auto& c = GetParam();
    Clip clip;
    FakeRecognition fake;
    for (const auto& r : c.replies)
        fake.push(r);
    auto settings = test_settings(fake);
    // Short enough for the slow case to end soon, and quoted in that case's error text, so the two
    // must change together.
    settings.timeout = 500ms;
    auto recognizer = make_recognizer(settings);
    const auto result = recognize(*recognizer, clip.mp3)[0];
    if (c.error.empty()) {
        ASSERT_TRUE(result.ok()) << result.error;
        // The last scripted reply decides the outcome, so its body tells whether a track is
        // expected.
        EXPECT_EQ(result.value->contains("track"),
                  c.replies.back().body.find("track") != std::string::npos);
    } else {
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.error, c.error);
        // Compared by name so that a mismatch prints readable text.
        EXPECT_EQ(reason_name(result.kind), reason_name(c.kind));
    }
    const auto got = fake.received();
    EXPECT_EQ(got.size(), c.requests);
    // Retries are checked too: each must carry a sound signature again.
    for (const auto& r : got)
        EXPECT_EQ(r.signature_problem, "");
}

// A 429 or a 5xx is tried again, up to three requests in all. A 404, an answer that is not a JSON
// object, a timeout, or a requested wait of 3600 s ends the recognition after one.
INSTANTIATE_TEST_SUITE_P(
    Answers, RecognizerAnswers,
    ::testing::Values(
        AnswerCase{"match", {testing::match_reply()}, "", 1},
        AnswerCase{"no_match", {testing::no_match_reply()}, "", 1},
        AnswerCase{"rate_limited_then_match",
                   {testing::rate_limited_reply(), testing::match_reply()},
                   "",
                   2},
        AnswerCase{"server_error_then_match",
                   {testing::server_error_reply(503), testing::match_reply()},
                   "",
                   2},
        AnswerCase{"rate_limited_until_the_limit",
                   {testing::rate_limited_reply(), testing::rate_limited_reply(),
                    testing::rate_limited_reply()},
                   RATE_LIMITED,
                   3,
                   FailureKind::rate_limited},
        AnswerCase{"rate_limited_for_longer_than_the_cap",
                   {testing::rate_limited_reply("3600")},
                   RATE_LIMITED,
                   1,
                   FailureKind::rate_limited},
        AnswerCase{"server_errors_until_the_limit",
                   {testing::server_error_reply(), testing::server_error_reply(),
                    testing::server_error_reply()},
                   "The recognition service failed (HTTP 500); try again later",
                   3},
        AnswerCase{"not_found",
                   {FakeReply{404, "text/html", "<html>no</html>", {}, {}}},
                   "The recognition service failed (HTTP 404); try again later",
                   1},
        AnswerCase{"web_page",
                   {testing::html_reply()},
                   "The recognition service gave an answer that is not JSON (text/html; "
                   "charset=utf-8)",
                   1},
        AnswerCase{"json_array",
                   {FakeReply{200, "application/json", "[1,2]", {}, {}}},
                   "The recognition service gave an answer that is not a JSON object",
                   1},
        AnswerCase{"broken_json",
                   {FakeReply{200, "application/json; charset=utf-8", "{\"matches\":", {}, {}}},
                   "The recognition service gave an answer that is not a JSON object",
                   1},
        AnswerCase{"slow",
                   {testing::slow_reply(5s)},
                   "Could not reach the recognition service: 127.0.0.1 did not answer within "
                   "500 ms",
                   1,
                   FailureKind::network_error}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recognizer, HonoursRetryAfterAndPacesRequestStarts) {
    Clip clip;
    FakeRecognition fake;
    // Asks for a wait of one second, well above both the 50 ms back-off and the 300 ms gap, so
    // only honouring it explains the time measured below.
    fake.push(testing::rate_limited_reply("1"));
    fake.push(testing::match_reply());
    auto settings = test_settings(fake);
    settings.min_interval = 300ms;
    auto recognizer = make_recognizer(settings);
    ASSERT_TRUE(recognize(*recognizer, clip.mp3)[0].ok());
    auto got = fake.received();
    ASSERT_EQ(got.size(), 2u);
    // Arrival times trail the request starts by a connection set-up each: allow for that.
    EXPECT_GE(got[1].arrived - got[0].arrived, 900ms);

    // Three at once: one request in flight at a time, starts at least the gap apart.
    for (int i = 0; i < 3; ++i)
        fake.push(testing::slow_reply(100ms));
    const auto results = recognize(*recognizer, clip.mp3, 3);
    for (const auto& r : results)
        EXPECT_TRUE(r.ok()) << r.error;
    got = fake.received();
    ASSERT_EQ(got.size(), 5u);
    // Each reply takes 100 ms, so requests sent side by side would overlap and be counted here.
    EXPECT_EQ(fake.most_in_flight(), 1);
    // The list still holds the two earlier requests. The three new ones are at 2, 3 and 4, which
    // makes 3 the first index with a new predecessor.
    for (std::size_t i = 3; i < got.size(); ++i) {
        // The configured gap is 300 ms; the 50 ms less allows for uneven connection set-up.
        EXPECT_GE(got[i].arrived - got[i - 1].arrived, 250ms);
    }
}

// The fake's own signature check must accept every sound signature, whatever its base64
// padding (none, one or two "=" here), and refuse damaged ones; otherwise the request tests
// above prove nothing.
TEST(FakeRecognitionCheck, AcceptsSoundSignaturesOnly) {
    FakeRecognition fake;
    auto body_with = [](const std::string& uri, std::uint32_t samplems) {
        return json::serialize(json::object{{"signature", {{"uri", uri}, {"samplems", samplems}}},
                                            {"timestamp", 1},
                                            {"timezone", "Europe/Paris"}});
    };
    std::vector<std::string> bodies;
    std::vector<bool> sound;
    // The encoded lengths are 56 bytes without peaks, 72 with one and 76 with two. Modulo 3 that
    // leaves 2, 0 and 1, so the base64 ends in one, no and two "=".
    for (std::uint32_t samples : {0u, 16000u, 16016u, 32032u}) {  // no, one, one, two peaks
        Signature s;
        s.number_samples = samples;
        for (std::uint32_t i = 0; i < samples / 16000; ++i)
            s.bands[1].push_back({i, 30000, 5000});
        const std::string uri = signature_data_uri(s);
        bodies.push_back(body_with(uri, signature_duration_ms(s)));
        sound.push_back(true);
        std::string damaged = uri;
        // Swaps one character for another valid one, so the text still decodes but to different
        // bytes. In the shortest uri, 109 characters long, this is index 74: past the 33-character
        // prefix and before the padding.
        damaged[damaged.size() / 2 + 20] = damaged[damaged.size() / 2 + 20] == 'A' ? 'B' : 'A';
        bodies.push_back(body_with(damaged, signature_duration_ms(s)));
        sound.push_back(false);
    }
    boost::asio::io_context io;
    for (const auto& body : bodies) {
        // The reply is dropped, since only the fake's verdict on the request matters here.
        boost::asio::co_spawn(
            io, http_client::fetch({"POST", fake.base_url() + "/discovery/v5/x", {}, body}),
            boost::asio::detached);
        // Running the loop dry for each body keeps the requests in the order of the sound list. A
        // loop that has run out of work stays stopped until restart, so the next run would do
        // nothing without it.
        io.run();
        io.restart();
    }
    const auto got = fake.received();
    ASSERT_EQ(got.size(), bodies.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].signature_problem.empty(), sound[i])
            << i << ": " << got[i].signature_problem;
    }
}

TEST(Recognizer, FailsClearlyWithoutReachingTheService) {
    Clip clip;
    unsigned closed_port = 0;
    {
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port; closing the acceptor at the end of the block
        // leaves an address where nothing listens.
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    RecognizerSettings settings;
    settings.base_url = "http://127.0.0.1:" + std::to_string(closed_port);
    settings.min_interval = 0ms;
    auto recognizer = make_recognizer(settings);
    auto refused = recognize(*recognizer, clip.mp3)[0];
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error, "Could not reach the recognition service: Connection refused");
    EXPECT_EQ(reason_name(refused.kind), "network_error");

    // The same unreachable address is used on purpose: the decoding error must come back, not the
    // connection one, so the clip is read before the service is tried.
    const fs::path not_audio = clip.dir / "notes.mp3";
    std::ofstream(not_audio) << "not audio at all";
    auto undecodable = recognize(*recognizer, not_audio)[0];
    EXPECT_FALSE(undecodable.ok());
    EXPECT_TRUE(undecodable.error.starts_with("The clip " + not_audio.string() +
                                              " could not be decoded as MP3"))
        << undecodable.error;
}

TEST(Recognizer, TalksTlsWithCertificateChecks) {
    Clip clip;
    // The certificates are written into the clip's folder and are deleted along with it.
    const auto pki = testing::make_test_pki(clip.dir);
    FakeRecognition fake(pki.server);
    fake.push(testing::match_reply());
    auto settings = test_settings(fake);
    // The test server's certificate is signed by a private authority, which the client accepts
    // only when told of its file.
    settings.extra_ca_file = pki.ca_file;
    auto trusted = recognize(*make_recognizer(settings), clip.mp3)[0];
    ASSERT_TRUE(trusted.ok()) << trusted.error;
    EXPECT_TRUE(trusted.value->contains("track"));

    // Same server, but now without its authority: the client has to refuse it during the
    // handshake.
    settings.extra_ca_file.clear();
    auto untrusted = recognize(*make_recognizer(settings), clip.mp3)[0];
    EXPECT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error,
              "Could not reach the recognition service: TLS certificate check failed for "
              "localhost: unable to get local issuer certificate");
    // Still only the first request: nothing was sent over the connection that failed its check.
    EXPECT_EQ(fake.received().size(), 1u);
}

// Measured between arrivals at the fake and cut to whole milliseconds, which is one reason the
// callers leave a few milliseconds of slack.
std::chrono::milliseconds between(const testing::Received& a, const testing::Received& b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.arrived - a.arrived);
}

// A batch's recognition waits out whatever the service does and then sends the same clip
// again: no failure for 429s, 5xx or a service that does not answer, and pauses that double
// from the back-off (50 ms here) while they come in a row.
TEST(Recognizer, WaitsOutAPausedServiceWithoutGivingUp) {
    Clip clip;
    FakeRecognition fake;
    // Six failures of three kinds in a row, then a match: the pause must keep doubling across the
    // kinds and not start over at each.
    for (int i = 0; i < 4; ++i)
        fake.push(testing::rate_limited_reply());
    fake.push(testing::server_error_reply(503));
    fake.push(testing::slow_reply(2s));  // no answer within the timeout
    fake.push(testing::match_reply());
    auto settings = test_settings(fake);
    settings.timeout = 300ms;
    auto recognizer = make_recognizer(settings);
    const auto result = recognize(*recognizer, clip.mp3, 1, Patience::until_answered)[0];
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_TRUE(result.value->contains("track"));
    const auto got = fake.received();
    ASSERT_EQ(got.size(), 7u);
    for (std::size_t i = 1; i < got.size(); ++i) {
        // Gives 50, 100, 200, 400, 800 and 1600 ms for i from 1 to 6.
        auto pause = 50ms * (1 << (i - 1));
        // Request 5 is the one left unanswered, so its 300 ms timeout passes before the pause
        // begins.
        if (i == 6)
            pause += 300ms;  // the unanswered request's own timeout
        EXPECT_GE(between(got[i - 1], got[i]), pause - 5ms) << i;
        EXPECT_LT(between(got[i - 1], got[i]), pause + 400ms) << i;
    }
    const auto state = pause_state(*recognizer);
    EXPECT_FALSE(state.paused);
    // Counts each request sent, the refused and the unanswered ones included.
    EXPECT_EQ(state.requests, 7);

    // A single identification keeps its bounded budget: the first request and two more.
    for (int i = 0; i < 5; ++i)
        fake.push(testing::rate_limited_reply());
    const auto bounded = recognize(*recognizer, clip.mp3)[0];
    EXPECT_EQ(bounded.error, RATE_LIMITED);
    EXPECT_EQ(fake.received().size(), 10u);
}

// One refusal and the range its wait must fall in. The slack for timing is added in the test, not
// here.
struct AskedCase {
    const char* name;
    FakeReply refusal;
    std::chrono::milliseconds least;  // wait before the next request
    std::chrono::milliseconds most;
};

class RecognizerAskedWaits : public ::testing::TestWithParam<AskedCase> {};

// The wait the service asks for wins over the back-off, whether in a header or the body; and
// the pause holds the whole client, so the next recognition, of any clip, waits for it too.
TEST_P(RecognizerAskedWaits, PausesTheWholeClientForTheAskedWait) {
    const auto& c = GetParam();
    Clip clip;
    FakeRecognition fake;
    fake.push(c.refusal);
    auto settings = test_settings(fake);
    // With no retry the first recognition returns at once as a failure, leaving the pause in force
    // for pause_state and the next recognition to meet.
    settings.max_retries = 0;
    // Differs from every wait asked for in the cases, so the measured time tells which source was
    // used.
    settings.backoff = 400ms;
    auto recognizer = make_recognizer(settings);
    EXPECT_FALSE(recognize(*recognizer, clip.mp3)[0].ok());
    const auto state = pause_state(*recognizer);
    EXPECT_TRUE(state.paused);
    EXPECT_EQ(state.reason, c.refusal.status == 429 ? "rate_limited" : "service_error");
    const auto left = state.until - std::chrono::system_clock::now();
    // Some of the pause has already run by now, hence the room below; it can never have more left
    // than was asked for.
    EXPECT_GT(left, c.least - 100ms);
    EXPECT_LE(left, c.most);

    // The queue is empty, so the fake's default answer ends the pause.
    EXPECT_TRUE(recognize(*recognizer, clip.mp3)[0].ok());
    const auto got = fake.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GE(between(got[0], got[1]), c.least - 5ms);
    EXPECT_LT(between(got[0], got[1]), c.most + 300ms);
    EXPECT_FALSE(pause_state(*recognizer).paused);
}

// Replaces only the type and the body. Status and headers stay, so a Retry-After set on the reply
// is still sent.
FakeReply with_body(FakeReply reply, std::string type, std::string body) {
    reply.content_type = std::move(type);
    reply.body = std::move(body);
    return reply;
}

// A header of 1 s wins over a body asking for 100 ms. A retryms that is text counts as nothing
// asked, which leaves the 400 ms back-off.
INSTANTIATE_TEST_SUITE_P(
    Asked, RecognizerAskedWaits,
    ::testing::Values(AskedCase{"retry_after_header", testing::rate_limited_reply("1"), 1000ms,
                                1000ms},
                      AskedCase{"retryms_in_the_body",
                                with_body(testing::server_error_reply(503), "application/json",
                                          R"({"retryms": 700})"),
                                700ms, 700ms},
                      AskedCase{"header_before_body",
                                with_body(testing::rate_limited_reply("1"), "application/json",
                                          R"({"retryms": 100})"),
                                1000ms, 1000ms},
                      AskedCase{"nothing_asked", testing::rate_limited_reply(), 400ms, 400ms},
                      AskedCase{"unreadable_retryms",
                                with_body(testing::server_error_reply(), "application/json",
                                          R"({"retryms": "soon"})"),
                                400ms, 400ms}),
    [](const auto& info) { return std::string(info.param.name); });

// The gap doubles on a 429 and comes down by a 128th an answer, never below the configured gap.
TEST(Recognizer, WidensTheGapAfterA429AndNarrowsItSlowly) {
    Clip clip;
    FakeRecognition fake;
    // A wait of zero, so that the change in the gap is what this test sees.
    fake.push(testing::rate_limited_reply("0"));
    auto settings = test_settings(fake);
    settings.min_interval = 20ms;
    auto recognizer = make_recognizer(settings);
    ASSERT_TRUE(recognize(*recognizer, clip.mp3)[0].ok());
    auto gap = pause_state(*recognizer).gap;
    // The 429 takes 20 ms to 40, and the answer that follows already lowers it a little: 40 - 40 /
    // 128 is about 39.7.
    EXPECT_GE(gap, 38ms);
    EXPECT_LE(gap, 40ms);
    // These 40 answers must bring the gap all the way down to the configured 20 ms, without a rise
    // or a step below it on the way.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(recognize(*recognizer, clip.mp3)[0].ok());
        const auto now = pause_state(*recognizer).gap;
        EXPECT_LE(now, gap);
        EXPECT_GE(now, 20ms);
        gap = now;
    }
    EXPECT_EQ(gap, 20ms);
}

// Against a service that lets one request through every 200 ms, a batch paced at 70 ms
// finds the slower pace after a few refusals and then keeps to it.
TEST(Recognizer, FindsTheServicesPace) {
    Clip clip;
    FakeRecognition fake;
    fake.limit_rate(200ms, 0);
    auto settings = test_settings(fake);
    // Doubling gives 140 and then 280 ms, which clears the 200 ms the service needs, so two
    // refusals should do and the third allowed below is slack.
    settings.min_interval = 70ms;
    auto recognizer = make_recognizer(settings);
    for (int i = 0; i < 24; ++i) {
        const auto r = recognize(*recognizer, clip.mp3, 1, Patience::until_answered)[0];
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_TRUE(r.value->contains("track"));
    }
    EXPECT_LE(fake.refused(), 3);
    // Every refusal costs one extra request and nothing else does: 24 answers plus the refusals
    // make up the total.
    EXPECT_EQ(static_cast<int>(fake.received().size()), 24 + fake.refused());
}

}  // namespace
}  // namespace tunvera::audio_utils
