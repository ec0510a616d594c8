#pragma once
// A stand-in for the recognition service on 127.0.0.1 (optionally over TLS), on its own
// thread. It answers with replies the test queues, checks the signature of every POST under
// /discovery/ and records what it received. Also makes a throw-away CA and server
// certificate for TLS tests.
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunvera::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeReply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    FakeHeaders headers;                 // further headers (Retry-After, Location, ...)
    std::chrono::milliseconds delay{0};  // waited before answering
};

// A track as the service describes one: title, artist, cover and an album section.
boost::json::object sample_track(const std::string& title = "Song Title",
                                 const std::string& artist = "Some Artist",
                                 const std::string& album = "Some Album");
FakeReply match_reply(const boost::json::object& track = sample_track());
FakeReply no_match_reply();
FakeReply rate_limited_reply(const std::string& retry_after = "");  // 429 with an HTML body
FakeReply server_error_reply(unsigned status = 500);
FakeReply html_reply();  // 200 with a web page, as a wrong host or path gives
FakeReply slow_reply(std::chrono::milliseconds delay, FakeReply reply = no_match_reply());

struct Received {
    std::string method;
    std::string target;
    FakeHeaders headers;
    std::string body;
    std::string signature_problem;  // POST under /discovery/: empty when the signature is sound
    std::chrono::steady_clock::time_point arrived;
    std::string header(std::string_view name) const;  // first of that name, or empty
};

struct TlsFiles {
    std::string certificate_file;  // PEM
    std::string key_file;          // PEM
};

struct TestPki {
    std::string ca_file;  // PEM of the CA that signed `server`
    TlsFiles server;
};

// A new CA and a server certificate it signed, for `dns_name` only, written below `dir`.
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& dns_name = "localhost");

// Encodes an ffmpeg filter source (lavfi, e.g. "sine=f=440:d=5") to an MP3 file with LAME.
// Throws when ffmpeg fails.
void make_lavfi_mp3(const std::filesystem::path& path, const std::string& source);

class FakeRecognition {
  public:
    // On `port` when given (a service that comes back where it was), else on a free one.
    explicit FakeRecognition(std::optional<TlsFiles> tls = std::nullopt, unsigned port = 0);
    ~FakeRecognition();
    FakeRecognition(const FakeRecognition&) = delete;
    FakeRecognition& operator=(const FakeRecognition&) = delete;

    unsigned port() const;
    // http://127.0.0.1:PORT, or https://localhost:PORT with TLS.
    std::string base_url() const;

    // Queued replies answer the next requests in order. With none queued, a POST under
    // /discovery/ gets no match and anything else 404.
    void push(FakeReply reply);
    std::vector<Received> received() const;
    int most_in_flight() const;  // largest number of requests seen at the same time

    // With nothing queued, POSTs under /discovery/ meet a limit like the real service's: a
    // token bucket of one request per `per`, no burst, a 429 with an HTML body beyond it.
    // Of the clips let through, `unrecognised_percent` get no match (chosen by the
    // signature, so a clip always gets the same answer); the others match.
    void limit_rate(std::chrono::milliseconds per, int unrecognised_percent = 20);
    // Every such POST gets a 429 (no Retry-After) until `until`.
    void storm_until(std::chrono::steady_clock::time_point until);
    // The next `count` such POSTs get a 429 (no Retry-After), however long they take to come:
    // a storm that a loaded machine cannot make shorter than a test needs.
    void refuse_next(int count);
    int refused() const;            // 429s given by the limit, a storm or refuse_next
    int recognition_posts() const;  // POSTs under /discovery/ received, answered or not

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tunvera::testing
