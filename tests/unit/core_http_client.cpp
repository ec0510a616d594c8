// The HTTP(S) client against a local server: requests as sent, answers as received, and a
// clear error text for every way of not getting an answer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <random>

#include "core/http_client.hpp"
#include "tests/support/fake_recognition.hpp"

namespace tunvera::http_client {
namespace {

using testing::FakeRecognition;
using testing::FakeReply;
namespace fs = std::filesystem;

// Runs one fetch to its end on an io_context of its own and hands back the outcome. run() returns
// only when no work is left, so the handler has filled `result` by then and its references to this
// frame stay valid. An exception from the coroutine is thrown again inside the handler and leaves
// through run(), so it fails the test instead of passing for an ordinary error outcome.
Outcome<Response> run_fetch(Request request, Options options = {}) {
    boost::asio::io_context io;
    std::optional<Outcome<Response>> result;
    boost::asio::co_spawn(io, fetch(std::move(request), std::move(options)),
                          [&](const std::exception_ptr& e, Outcome<Response> r) {
                              if (e)
                                  std::rethrow_exception(e);
                              result = std::move(r);
                          });
    io.run();
    return std::move(*result);
}

FakeReply text_reply(unsigned status, std::string body, testing::FakeHeaders headers = {}) {
    return FakeReply{status, "text/plain", std::move(body), std::move(headers), {}};
}

TEST(HttpClient, SendsTheRequestAndReturnsAnyStatus) {
    FakeRecognition server;
    // Replies are queued before any request and handed out in order, one per request, so the
    // pushes must match the fetches below.
    server.push(text_reply(200, "hello", {{"X-Answer", "42"}}));
    server.push(text_reply(404, "missing"));
    server.push(text_reply(503, "busy"));

    auto ok = run_fetch({"POST",
                         server.base_url() + "/some/path?q=1&empty=",
                         {{"Content-Type", "application/json"}, {"User-Agent", "tester"}},
                         R"({"a":1})"});
    ASSERT_TRUE(ok.ok()) << ok.error;
    EXPECT_EQ(ok.value->status, 200u);
    EXPECT_EQ(ok.value->body, "hello");
    // Header names are looked up without regard to case. An absent header reads as an empty
    // string, so the two cannot be told apart this way.
    EXPECT_EQ(ok.value->header("x-answer"), "42");
    EXPECT_EQ(ok.value->header("Content-Type"), "text/plain");
    EXPECT_EQ(ok.value->header("Absent"), "");

    for (unsigned status : {404u, 503u}) {
        auto r = run_fetch({"GET", server.base_url() + "/", {}, ""});
        // An error status is still an answer: the outcome is ok and the caller has to look at the
        // status. Only a failure to get an answer makes it not ok.
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.value->status, status);
    }

    const auto got = server.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/some/path?q=1&empty=");
    EXPECT_EQ(got[0].body, R"({"a":1})");
    // The caller gave neither Host nor Content-Length, so the client adds both. Host carries the
    // port because it is not the default one, and 7 is the length of {"a":1}.
    EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got[0].header("Content-Length"), "7");
    EXPECT_EQ(got[0].header("User-Agent"), "tester");
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_EQ(got[1].body, "");
}

TEST(HttpClient, FollowsRedirectsWithinTheLimit) {
    FakeRecognition server;
    // The first Location is only a path and must be resolved against the address just asked; the
    // second is a full address.
    server.push(text_reply(302, "", {{"Location", "/second"}}));
    server.push(text_reply(307, "", {{"Location", server.base_url() + "/third?x=1"}}));
    server.push(text_reply(200, "arrived"));
    auto r = run_fetch(
        {"POST", server.base_url() + "/first", {{"Content-Type", "text/plain"}}, "payload"});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value->body, "arrived");
    const auto got = server.received();
    ASSERT_EQ(got.size(), 3u);
    // A 302 after a POST continues as a GET without the body; a 307 keeps the method.
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_EQ(got[1].target, "/second");
    EXPECT_EQ(got[1].body, "");
    // The 307 keeps the method of the request it answers, and that was already a GET after the
    // 302, so the POST does not come back.
    EXPECT_EQ(got[2].method, "GET");
    EXPECT_EQ(got[2].target, "/third?x=1");

    // With a limit of 2 the first two redirects are followed, which makes three requests; the
    // third reply asks for one more and ends the fetch with an error.
    for (int i = 0; i < 3; ++i)
        server.push(text_reply(301, "", {{"Location", "/again"}}));
    Options two;
    two.max_redirects = 2;
    auto loop = run_fetch({"GET", server.base_url() + "/", {}, ""}, two);
    EXPECT_FALSE(loop.ok());
    EXPECT_EQ(loop.error, "Too many redirects from 127.0.0.1");
}

TEST(HttpClient, EveryFailureHasAClearText) {
    FakeRecognition server;
    // A port that was free a moment ago: nothing listens there.
    unsigned closed_port = 0;
    {
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
        // a later connection to that port is refused.
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    struct Case {
        const char* name;
        // Empty where no request reaches the server. A reply queued for such a case would stay in
        // line and be given to a later one.
        std::optional<FakeReply> reply;
        std::string url;
        Options options;
        std::string error;
    };
    // The reply is 2000 bytes against a limit of 1000, and the slow one takes 3 s against a
    // timeout of 300 ms, so neither case is a close call.
    Options small;
    small.max_body_bytes = 1000;
    Options quick;
    quick.timeout = std::chrono::milliseconds(300);
    const Options plain;
    const std::vector<Case> cases = {
        {"too large", text_reply(200, std::string(2000, 'x')), server.base_url() + "/", small,
         "The answer from 127.0.0.1 is larger than 1000 bytes"},
        {"slow", testing::slow_reply(std::chrono::seconds(3)), server.base_url() + "/", quick,
         "127.0.0.1 did not answer within 300 ms"},
        {"refused",
         {},
         "http://127.0.0.1:" + std::to_string(closed_port) + "/",
         plain,
         "Could not reach 127.0.0.1: Connection refused"},
        {"scheme",
         {},
         "ftp://127.0.0.1/x",
         plain,
         "Not an http or https address: ftp://127.0.0.1/x"},
        {"not a url", {}, "no address", plain, "Not a valid web address: no address"},
    };
    for (const auto& c : cases) {
        if (c.reply)
            server.push(*c.reply);
        auto r = run_fetch({"GET", c.url, {}, ""}, c.options);
        EXPECT_FALSE(r.ok()) << c.name;
        // The text is compared in full: it names the host, and the limit or timeout that applied.
        // For an address that cannot be used it repeats the address as given.
        EXPECT_EQ(r.error, c.error) << c.name;
    }
}

TEST(HttpClient, VerifiesCertificatesAndHostNames) {
    // The random suffix keeps test runs at the same time from sharing certificate files.
    const fs::path dir =
        fs::temp_directory_path() / ("tunvera-tls-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const auto pki = testing::make_test_pki(dir, "localhost");
    // A folder of its own, so the second set of keys and certificates does not overwrite the
    // first.
    fs::create_directories(dir / "other");
    const auto other = testing::make_test_pki(dir / "other", "other.example");
    FakeRecognition server(pki.server);
    FakeRecognition other_server(other.server);
    const std::string port = std::to_string(server.port());

    struct Case {
        const char* name;
        std::string url;
        std::string ca_file;
        std::string error;  // empty: the answer arrives
    };
    const std::vector<Case> cases = {
        {"trusted", "https://localhost:" + port + "/", pki.ca_file, ""},
        {"unknown CA", "https://localhost:" + port + "/", "",
         "TLS certificate check failed for localhost: unable to get local issuer certificate"},
        {"other CA", "https://localhost:" + port + "/", other.ca_file,
         "TLS certificate check failed for localhost: unable to get local issuer certificate"},
        {"address instead of name", "https://127.0.0.1:" + port + "/", pki.ca_file,
         "TLS certificate check failed for 127.0.0.1: IP address mismatch"},
        {"wrong name", "https://localhost:" + std::to_string(other_server.port()) + "/",
         other.ca_file, "TLS certificate check failed for localhost: hostname mismatch"},
        {"missing CA file", "https://localhost:" + port + "/", (dir / "none.pem").string(),
         "Could not load the certificate authority file " + (dir / "none.pem").string()},
    };
    for (const auto& c : cases) {
        // Queued for every case, though only the trusted one uses it. The replies are all alike,
        // so those left over change nothing.
        server.push(text_reply(200, "secure"));
        Options options;
        options.extra_ca_file = c.ca_file;
        auto r = run_fetch({"GET", c.url, {}, ""}, options);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error;
            EXPECT_EQ(r.value->body, "secure");
        } else {
            EXPECT_FALSE(r.ok()) << c.name;
            // Only the start is compared, so the client may add further detail after it. An error
            // shorter than expected still fails, because substr then returns the whole of it.
            EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << c.name << ": " << r.error;
        }
    }
    // A failed check must stop the fetch before the request is sent, not merely discard the
    // answer: otherwise headers and body would already have gone to an unverified server.
    EXPECT_EQ(server.received().size(), 1u);  // only the trusted exchange got through
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tunvera::http_client
