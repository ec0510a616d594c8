/*
 * Plays a recognition service over HTTP or HTTPS on loopback, and makes the MP3 files and
 * certificates that tests of it can use. One thread runs the io_context: accept_loop spawns a
 * session per connection, and serve reads requests, has next_reply record them and choose a reply,
 * and writes it. The scripted behaviour (queued replies, refusals, storm, rate) and the counters
 * live in State under one mutex, shared by that thread and the test's calls. A problem found in a
 * posted signature is noted in the record and does not change the reply.
 */
#include "fake_recognition.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/crc.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tunvera::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- canned answers

json::object sample_track(const std::string& title, const std::string& artist,
                          const std::string& album) {
    // Boost.JSON reads a braced list of pairs that start with a string as an object, so
    // json::array is spelled out where a list is wanted, as for sections and metadata.
    return json::object{
        {"layout", "5"},
        {"type", "MUSIC"},
        {"key", "123456789"},
        {"title", title},
        {"subtitle", artist},
        {"images",
         {{"background", "https://images.example/bg.jpg"},
          {"coverart", "https://images.example/400x400cc.jpg"}}},
        {"sections", json::array{json::object{{"type", "SONG"},
                                              {"metadata",
                                               json::array{
                                                   {{"title", "Album"}, {"text", album}},
                                                   {{"title", "Released"}, {"text", "2001"}},
                                               }}},
                                 json::object{{"type", "LYRICS"}}}},
        {"genres", {{"primary", "Pop"}}},
    };
}

FakeReply match_reply(const json::object& track) {
    json::object answer{
        {"matches", json::array{{{"id", "123456789"},
                                 {"offset", 71.25},
                                 {"timeskew", 1.2e-4},
                                 {"frequencyskew", -3e-5}}}},
        {"location", {{"accuracy", 0.01}}},
        {"timestamp", 1700000000000},
        {"timezone", "Europe/Paris"},
        {"tagid", "2D1E8B3A-54F1-4C7E-9B8A-0F8D2C3B4A59"},
        {"track", track},
    };
    return FakeReply{200, "application/json", json::serialize(answer), {}, {}};
}

FakeReply no_match_reply() {
    return FakeReply{200,
                     "application/json",
                     R"({"matches":[],"location":{"accuracy":0.01},"timestamp":1700000000000,)"
                     R"("timezone":"Europe/Paris","tagid":"FC212090-1ABB-4CEF-87E6-D341DF994C80",)"
                     R"("retryms":7000})",
                     {},
                     {}};
}

// With an empty retry_after the reply has no Retry-After header at all, so a test can cover both
// forms of a 429.
FakeReply rate_limited_reply(const std::string& retry_after) {
    FakeReply r{429,
                "text/html",
                "<html><head><title>429 Too Many Requests</title></head><body><h1>Too Many "
                "Requests</h1></body></html>",
                {},
                {}};
    if (!retry_after.empty())
        r.headers.emplace_back("Retry-After", retry_after);
    return r;
}

FakeReply server_error_reply(unsigned status) {
    return FakeReply{status, "text/html", "<html><body>Internal error</body></html>", {}, {}};
}

FakeReply html_reply() {
    return FakeReply{200,
                     "text/html; charset=utf-8",
                     "<!DOCTYPE html><html><body>Find any song</body></html>",
                     {},
                     {}};
}

// Wraps another reply, as in slow_reply(200ms, match_reply(track)). The wait happens in serve,
// after the request has been recorded and counted as in flight.
FakeReply slow_reply(std::chrono::milliseconds delay, FakeReply reply) {
    reply.delay = delay;
    return reply;
}

std::string Received::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name))
            return value;
    }
    return {};
}

// ---------------------------------------------------------------- signature check

namespace {

// A recognition request: what the real service rate-limits and answers with matches.
bool is_recognition(const Received& r) {
    return r.method == "POST" && r.target.rfind("/discovery/", 0) == 0;
}

// Reads four bytes, lowest first: 80 25 FE CA gives 0xCAFE2580. The caller makes sure that at + 3
// is inside the string.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Checks what the service itself would check first: the JSON shape, the data URI, the
// header's magic values, CRC and sizes, and that samplems agrees with the sample count.
std::string signature_problem(const std::string& body) {
    // An empty result means that no check failed; otherwise the first failed check is named. The
    // order matters, since later checks read what earlier ones proved present.
    json::object request;
    try {
        request = json::parse(body).as_object();
    } catch (const std::exception& e) {
        return std::string("body is not a JSON object: ") + e.what();
    }
    const auto* signature = request.if_contains("signature");
    if (!signature || !signature->is_object())
        return "no signature object";
    const auto* uri = signature->as_object().if_contains("uri");
    const auto* samplems = signature->as_object().if_contains("samplems");
    if (!uri || !uri->is_string())
        return "no signature uri";
    if (!samplems || !samplems->is_int64())
        return "no integer samplems";
    for (const char* member : {"timestamp", "timezone"}) {
        if (!request.contains(member))
            return std::string("no ") + member;
    }
    const std::string prefix = "data:audio/vnd.shazam.sig;base64,";
    const std::string text(uri->as_string());
    if (text.rfind(prefix, 0) != 0)
        return "uri has the wrong prefix";
    const std::string b64 = text.substr(prefix.size());
    std::string message(beast::detail::base64::decoded_size(b64.size()), '\0');
    const auto [written, read] =
        beast::detail::base64::decode(message.data(), b64.data(), b64.size());
    // The decoder stops at the '=' padding without counting it.
    const std::size_t padding = b64.size() - (b64.find_last_not_of('=') + 1);
    // For 8 characters ending in "==", read is 6 and padding 2, which adds up to 8. A character
    // outside the alphabet stops the decoder early and the sum falls short.
    if (b64.size() % 4 != 0 || padding > 2 || read + padding != b64.size()) {
        return "uri is not base64";
    }
    message.resize(written);
    // The furthest field read below starts at offset 52 and ends at byte 55, so 56 bytes keep the
    // u32_at calls in range.
    if (message.size() < 56)
        return "signature shorter than its header";
    if (u32_at(message, 0) != 0xCAFE2580u || u32_at(message, 12) != 0x94119C00u) {
        return "wrong magic values";
    }
    boost::crc_32_type crc;
    crc.process_bytes(message.data() + 8, message.size() - 8);
    if (crc.checksum() != u32_at(message, 4))
        return "CRC mismatch";
    // Both fields hold the message length less 48: a 1048-byte message has 1000 in each.
    if (u32_at(message, 8) != message.size() - 48 || u32_at(message, 52) != message.size() - 48) {
        return "size fields do not match";
    }
    if ((u32_at(message, 28) >> 27) != 3)
        return "sample rate is not 16 kHz";
    const std::uint32_t counted = u32_at(message, 40);
    // The lower bound keeps the unsigned subtraction from wrapping, and 1000ull makes the product
    // 64-bit. A count of 163840 gives 160000 * 1000 / 16000 = 10000 ms.
    if (counted < 3840 ||
        static_cast<std::int64_t>((counted - 3840) * 1000ull / 16000) != samplems->as_int64()) {
        return "samplems does not match the sample count";
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- the server

struct FakeRecognition::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<ssl::context> tls;
    std::thread thread;
    unsigned port = 0;

    // Guards the fields below, which the server thread and the test's calls both touch. tls and
    // port are set before the thread starts and not changed later, so they are read without it.
    mutable std::mutex mutex;
    std::deque<FakeReply> queue;
    std::vector<Received> received;
    int in_flight = 0;
    int most_in_flight = 0;
    std::optional<std::chrono::milliseconds> per_request;  // the rate-limited mode
    int unrecognised_percent = 0;
    std::chrono::steady_clock::time_point last_let_through{};
    bool let_through_any = false;
    std::chrono::steady_clock::time_point storm_ends{};
    int refusals_left = 0;  // of refuse_next
    int refused = 0;

    // Under the lock.
    FakeReply limited_reply(const Received& r) {
        const auto now = std::chrono::steady_clock::now();
        // A refusal leaves last_let_through alone, so the interval runs from the last answered
        // request: at 100 ms, posts at 0, 60 and 110 ms are answered, refused and answered.
        // Outside a storm the very first post passes through let_through_any. per_request must be
        // set here, which next_reply checks before calling.
        if (now < storm_ends || (let_through_any && now - last_let_through < *per_request)) {
            ++refused;
            return rate_limited_reply();
        }
        let_through_any = true;
        last_let_through = now;
        boost::system::error_code ec;
        const json::value body = json::parse(r.body, ec);
        std::string uri;
        if (!ec && body.is_object()) {
            if (const auto* sig = body.as_object().if_contains("signature");
                sig != nullptr && sig->is_object()) {
                if (const auto* u = sig->as_object().if_contains("uri"); u && u->is_string())
                    uri = std::string(u->as_string());
            }
        }
        // The bucket depends on the signature uri alone, so a retry of the same signature within
        // this process gets the same verdict. With 30 percent, buckets 0 to 29 are unrecognised; 0
        // turns this off and 100 makes every uri unrecognised.
        const auto bucket = static_cast<int>(std::hash<std::string>{}(uri) % 100);
        return bucket < unrecognised_percent ? no_match_reply() : match_reply();
    }

    // Records the request and picks the first reply that applies: the queue, the refuse_next
    // count, the storm or rate limit, then a plain no match, or 404 for other requests. A queued
    // reply goes to whichever request comes next, recognition or not, and does not count as
    // refused even when it is a 429. The caller must call done() afterwards to take the request
    // out of in_flight.
    FakeReply next_reply(const Received& r) {
        std::lock_guard lock(mutex);
        received.push_back(r);
        most_in_flight = std::max(most_in_flight, ++in_flight);
        if (!queue.empty()) {
            FakeReply reply = std::move(queue.front());
            queue.pop_front();
            return reply;
        }
        const bool recognition = is_recognition(r);
        if (recognition && refusals_left > 0) {
            --refusals_left;
            ++refused;
            return rate_limited_reply();
        }
        if (recognition && (per_request || std::chrono::steady_clock::now() < storm_ends)) {
            if (!per_request) {
                ++refused;
                return rate_limited_reply();
            }
            return limited_reply(r);
        }
        if (recognition)
            return no_match_reply();
        return FakeReply{404, "text/plain", "not found", {}, {}};
    }

    void done() {
        std::lock_guard lock(mutex);
        --in_flight;
    }

    // One body for plain and TLS streams. It handles the requests of a connection one after
    // another until a read or write fails or the client asks to close.
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        // Kept outside the loop because a read may take in bytes of the next request, which the
        // following async_read needs.
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            auto [read_ec, n] = co_await bhttp::async_read(stream, buffer, req, tuple);
            if (read_ec)
                co_return;
            Received r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            for (const auto& field : req) {
                r.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
            }
            r.body = req.body();
            r.arrived = std::chrono::steady_clock::now();
            if (is_recognition(r)) {
                r.signature_problem = signature_problem(r.body);
            }
            FakeReply reply = next_reply(r);
            if (reply.delay.count() > 0) {
                // The wait suspends this session alone; the thread goes on serving others, which
                // is how several requests can be in flight at once.
                asio::steady_timer timer(io, reply.delay);
                co_await timer.async_wait(tuple);
            }
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
            res.set(bhttp::field::content_type, reply.content_type);
            for (const auto& [name, value] : reply.headers)
                res.set(name, value);
            res.body() = reply.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [write_ec, written] = co_await bhttp::async_write(stream, res, tuple);
            // Runs for a failed write as well, or in_flight would stay too high and spoil
            // most_in_flight.
            done();
            if (write_ec || !req.keep_alive())
                co_return;
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        if (!tls) {
            // The stream lives in this coroutine's frame and serve holds a reference to it, so
            // serve is awaited here and not spawned.
            beast::tcp_stream stream(std::move(socket));
            co_await serve(stream);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;  // the client refused our certificate
        co_await serve(stream);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

FakeRecognition::FakeRecognition(std::optional<TlsFiles> tls, unsigned port)
    : state_(std::make_shared<State>()) {
    if (tls) {
        state_->tls.emplace(ssl::context::tls_server);
        state_->tls->use_certificate_chain_file(tls->certificate_file);
        state_->tls->use_private_key_file(tls->key_file, ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(port));
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    // The accept loop has to be queued before the thread starts: io.run() returns at once when it
    // has no work.
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([state = state_] { state->io.run(); });
}

FakeRecognition::~FakeRecognition() {
    // stop() makes run() return without waiting for open sessions or delayed replies; after the
    // join no server code is running on State.
    state_->io.stop();
    state_->thread.join();
}

unsigned FakeRecognition::port() const {
    return state_->port;
}

std::string FakeRecognition::base_url() const {
    return (state_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

void FakeRecognition::push(FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(reply));
}

void FakeRecognition::limit_rate(std::chrono::milliseconds per, int unrecognised_percent) {
    std::lock_guard lock(state_->mutex);
    state_->per_request = per;
    state_->unrecognised_percent = unrecognised_percent;
}

void FakeRecognition::storm_until(std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(state_->mutex);
    state_->storm_ends = until;
}

void FakeRecognition::refuse_next(int count) {
    std::lock_guard lock(state_->mutex);
    // Replaces what is left from an earlier call rather than adding to it: 3 and then 2 leaves 2.
    state_->refusals_left = count;
}

int FakeRecognition::refused() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused;
}

int FakeRecognition::recognition_posts() const {
    std::lock_guard lock(state_->mutex);
    // Refused posts count too, since a request is recorded before its reply is picked.
    return static_cast<int>(
        std::count_if(state_->received.begin(), state_->received.end(), is_recognition));
}

std::vector<Received> FakeRecognition::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

int FakeRecognition::most_in_flight() const {
    std::lock_guard lock(state_->mutex);
    return state_->most_in_flight;
}

// ---------------------------------------------------------------- fixtures

void make_lavfi_mp3(const std::filesystem::path& path, const std::string& source) {
    // Runs ffmpeg without a shell, so spaces and quotes in source reach it untouched; -y
    // overwrites an existing file without asking.
    std::vector<std::string> args = {"ffmpeg", "-v",   "error", "-y",         "-f",         "lavfi",
                                     "-i",     source, "-c:a",  "libmp3lame", path.string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("ffmpeg could not be started");
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("ffmpeg failed to make " + path.string() + " from " + source);
    }
}

// ---------------------------------------------------------------- certificates

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Appends one extension, with its value in OpenSSL's configuration syntax. "hash" is worked out
// from the key of cert and "keyid" from the key identifier of issuer, so these have to be in place
// before the call.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("cannot make certificate extension");
    // X509_add_ext stores a copy, so ext is still ours to free; -1 puts it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed CA certificate, signed with key. Otherwise the result is a
// server certificate for common_name, and issuer_key must be the private key that belongs to
// issuer.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
               long serial) {
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, which tolerates a clock that runs behind, to 7 * 24 * 3600 = 604800
    // seconds ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // The host name goes here as well as in CN, since TLS clients match against the
        // alternative names: "localhost" becomes "DNS:localhost".
        add_extension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + common_name).c_str());
    }
    // Signing comes last, as the signature covers the fields and extensions set above.
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

// Writes cert, or key when cert is null. The key goes out unencrypted, so it loads without a
// passphrase.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
    const int ok = cert ? PEM_write_X509(f, cert)
                        : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    if (!ok)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::string& dns_name) {
    // The CA key is not written to disk and is freed on return, so no more certificates can be
    // issued from this CA afterwards. dir must exist already, because fopen does not create it.
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    Cert ca = make_cert(ca_key.get(), "Tunvera Test CA", nullptr, nullptr, 1);
    Cert server = make_cert(server_key.get(), dns_name, ca.get(), ca_key.get(), 2);
    TestPki pki{(dir / "ca.pem").string(),
                {(dir / "server.pem").string(), (dir / "server-key.pem").string()}};
    write_pem(pki.ca_file, ca.get(), nullptr);
    write_pem(pki.server.certificate_file, server.get(), nullptr);
    write_pem(pki.server.key_file, nullptr, server_key.get());
    return pki;
}

}  // namespace tunvera::testing
