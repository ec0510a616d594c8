/*
 * Turns a clip file into a recognition answer: the clip is decoded and signed on a worker thread,
 * then the signature is posted to the service and the JSON object that comes back is handed on.
 * Recognizer holds the pacing state that its clips share: requests take turns, next_start spaces
 * them, and the gap and the backoff adapt to refusals. A failed request either ends the call with
 * a failure or sets a pause that delays whatever is sent next. pause_state takes a snapshot of
 * that pause, from which the remaining time and a message are worked out.
 */
#include "audio_utils/recognizer.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <ctime>
#include <deque>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>

#include "audio_utils/pcm.hpp"
#include "audio_utils/signature.hpp"
#include "core/http_client.hpp"
#include "core/turns.hpp"

namespace tunvera::audio_utils {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view RATE_LIMITED =
    "The recognition service is rate-limiting requests; try again later";

constexpr std::string_view QUERY =
    "?sync=true&webv3=true&sampling=true&connected=&shazamapiversion=v3&sharehub=true&video=v3";

// The service only answers app-like clients; one of these is picked for every request.
constexpr std::array<std::string_view, 32> USER_AGENTS = {
    "Dalvik/2.1.0 (Linux; U; Android 5.0.2; SM-G920F Build/LRX22G)",
    "Dalvik/2.1.0 (Linux; U; Android 5.1.1; Nexus 6 Build/LMY48M)",
    "Dalvik/2.1.0 (Linux; U; Android 5.1; XT1254 Build/SU3TL-39)",
    "Dalvik/2.1.0 (Linux; U; Android 6.0; Nexus 5 Build/MRA58N)",
    "Dalvik/2.1.0 (Linux; U; Android 6.0.1; SM-G930F Build/MMB29K)",
    "Dalvik/2.1.0 (Linux; U; Android 6.0.1; Nexus 6P Build/MTC20L)",
    "Dalvik/2.1.0 (Linux; U; Android 6.0; HTC One M9 Build/MRA58K)",
    "Dalvik/2.1.0 (Linux; U; Android 7.0; SM-G950F Build/NRD90M)",
    "Dalvik/2.1.0 (Linux; U; Android 7.0; Moto G (5) Build/NPPS25.137-15-11)",
    "Dalvik/2.1.0 (Linux; U; Android 7.1.1; Pixel XL Build/NMF26O)",
    "Dalvik/2.1.0 (Linux; U; Android 7.1.2; Pixel Build/NJH47F)",
    "Dalvik/2.1.0 (Linux; U; Android 7.0; HUAWEI VNS-L31 Build/HUAWEIVNS-L31)",
    "Dalvik/2.1.0 (Linux; U; Android 8.0.0; SM-G960F Build/R16NW)",
    "Dalvik/2.1.0 (Linux; U; Android 8.0.0; Pixel 2 Build/OPD3.170816.012)",
    "Dalvik/2.1.0 (Linux; U; Android 8.1.0; Nexus 5X Build/OPM7.181205.001)",
    "Dalvik/2.1.0 (Linux; U; Android 8.1.0; Redmi 5 Plus Build/OPM1.171019.019)",
    "Dalvik/2.1.0 (Linux; U; Android 8.0.0; ONEPLUS A5000 Build/OPR6.170623.013)",
    "Dalvik/2.1.0 (Linux; U; Android 9; SM-G965F Build/PPR1.180610.011)",
    "Dalvik/2.1.0 (Linux; U; Android 9; Pixel 3 Build/PQ3A.190801.002)",
    "Dalvik/2.1.0 (Linux; U; Android 9; Mi A2 Build/PKQ1.180904.001)",
    "Dalvik/2.1.0 (Linux; U; Android 9; ONEPLUS A6003 Build/PKQ1.180716.001)",
    "Dalvik/2.1.0 (Linux; U; Android 9; moto g(7) Build/PPOS29.114-134-10)",
    "Dalvik/2.1.0 (Linux; U; Android 10; SM-G973F Build/QP1A.190711.020)",
    "Dalvik/2.1.0 (Linux; U; Android 10; Pixel 4 Build/QQ3A.200805.001)",
    "Dalvik/2.1.0 (Linux; U; Android 10; Redmi Note 8 Pro Build/QP1A.190711.020)",
    "Dalvik/2.1.0 (Linux; U; Android 10; SM-A505F Build/QP1A.190711.020)",
    "Dalvik/2.1.0 (Linux; U; Android 11; Pixel 5 Build/RQ3A.210805.001.A1)",
    "Dalvik/2.1.0 (Linux; U; Android 11; SM-G991B Build/RP1A.200720.012)",
    "Dalvik/2.1.0 (Linux; U; Android 11; M2007J20CG Build/RKQ1.200826.002)",
    "Dalvik/2.1.0 (Linux; U; Android 12; Pixel 6 Build/SD1A.210817.036)",
    "Dalvik/1.6.0 (Linux; U; Android 4.4.2; SM-G900F Build/KOT49H)",
    "Dalvik/1.6.0 (Linux; U; Android 4.4.4; Nexus 5 Build/KTU84P)",
};

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Retry-After as delta seconds or an HTTP date; nothing when absent or unreadable.
std::optional<milliseconds> retry_after(const std::string& value) {
    if (value.empty())
        return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return std::isdigit(c); })) {
        // Nine digits are at most 999999999 s, which still fits once multiplied by 1000. Longer
        // values could overflow, so they become the maximum, which pause() later cuts to a day.
        if (value.size() > 9)
            return milliseconds::max();
        return milliseconds(std::stoll(value) * 1000);
    }
    std::tm tm{};
    std::istringstream in(value);
    // The classic locale makes the English day and month names parse whatever the global locale
    // is.
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
    if (in.fail())
        return std::nullopt;
    // timegm reads the fields as UTC, as the GMT date requires; mktime would shift the result by
    // the local time zone.
    const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    const auto wait = at - std::chrono::system_clock::now();
    // A date already past gives 0, so the caller sees "no wait asked" as a value and not as a
    // missing header.
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(wait));
}

// The wait a 429 or 5xx asks for: Retry-After, else a "retryms" in a JSON body.
std::optional<milliseconds> asked_wait(const http_client::Response& response) {
    if (auto header = retry_after(response.header("Retry-After")))
        return header;
    if (!http_client::is_json_content_type(response.header("Content-Type")))
        return std::nullopt;
    // With an error code, a malformed body gives no wait instead of an exception.
    boost::system::error_code ec;
    const json::value body = json::parse(response.body, ec);
    if (ec || !body.is_object())
        return std::nullopt;
    const auto* retry = body.as_object().if_contains("retryms");
    if (retry == nullptr || !retry->is_number())
        return std::nullopt;
    const double ms = retry->to_number<double>(ec);
    // Written as a negation so that NaN is turned down along with negative numbers.
    if (ec || !(ms >= 0))
        return std::nullopt;
    // The bound keeps the cast to an integer in range.
    return ms > 1e12 ? milliseconds::max() : milliseconds(static_cast<std::int64_t>(ms));
}

// What follows "Could not reach HOST: " in the client's text, so that ours names the service.
std::string network_detail(const std::string& error) {
    // The search is for a colon with a space after it, so a port does not end the match early:
    // "Could not reach host:443: timed out" gives "timed out". Text in another form is returned
    // unchanged.
    if (error.starts_with("Could not reach ")) {
        if (const auto colon = error.find(": "); colon != std::string::npos) {
            return error.substr(colon + 2);
        }
    }
    return error;
}

using Answer = Outcome<json::object>;

// Decoding and signing a clip takes tens of milliseconds of CPU, so it runs on a worker thread
// that each loop gets for itself (made on first use, joined when the loop goes), and the
// loop goes on answering meanwhile. The work takes its input by value and hands its result
// back through the awaiting coroutine: nothing is shared with the worker. One thread keeps
// this work to one clip at a time, beside the clips' ffmpeg children on the other cores.
struct ClipWorkers : asio::execution_context::service {
    // Asio looks a service up in its context by this id, which is how use_service finds the same
    // pool again for the same loop.
    static inline asio::execution_context::id id;
    asio::thread_pool pool{1};

    // The priority is set by a job in the pool because gettid() must run on the worker; called
    // directly, it would slow the thread that constructs the service. As the first job of a single
    // thread it comes before any clip.
    explicit ClipWorkers(asio::execution_context& owner) : service(owner) {
#ifdef __linux__
        // Below the loop's thread, like the children: a request never waits for a clip.
        asio::post(pool, [] { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); });
#endif
    }

    // Before the loop's other parts go: a clip being signed is finished, waiting ones dropped.
    void shutdown() override {
        // Without the stop, join would wait until every queued clip had been signed.
        pool.stop();
        pool.join();
    }
};

// The pure part of a recognition: the clip's file in, its signature out.
asio::awaitable<Outcome<Signature>> sign_clip(std::string clip_path) {
    // Nothing here suspends, so a clip occupies the worker from decoding to signature and the next
    // one waits in the pool's queue.
    auto pcm = decode_clip_window(clip_path);
    if (!pcm.ok())
        co_return Outcome<Signature>::failure_of(pcm);
    co_return Outcome<Signature>::success(make_signature(*pcm.value));
}

}  // namespace

struct Recognizer {
    RecognizerSettings settings;
    turns::Queue turnstile;           // one request (with its retries) at a time, in order
    Clock::time_point next_start{};   // earliest start of the next request
    milliseconds gap;                 // current gap between request starts
    Clock::time_point pause_until{};  // the end of the current pause, if any
    // One of "rate_limited", "unreachable" or "service_error"; pause_message compares against
    // these texts, so change both together.
    std::string pause_reason;
    // Raised by pause() and cleared by a 200 answer; it sets the backoff and whether a refusal
    // widens the gap.
    int pauses_in_a_row = 0;
    // Counts every try, resends included.
    std::int64_t requests = 0;
    std::mt19937 random{std::random_device{}()};
    boost::uuids::random_generator uuids;

    // Members are initialised in declaration order, so settings is filled before gap reads its
    // minimum from it. Moving gap above settings would break this.
    explicit Recognizer(RecognizerSettings s) : settings(std::move(s)), gap(settings.min_interval) {
        // The request path starts with its own slash, so trailing ones are dropped to avoid a
        // double slash.
        while (settings.base_url.ends_with('/'))
            settings.base_url.pop_back();
    }

    // Runs again for each try, so a resend has fresh ids and timestamps.
    http_client::Request build_request(const Signature& signature) {
        const std::int64_t now_ms = std::chrono::duration_cast<milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
        json::object body{
            {"geolocation", {{"altitude", 300}, {"latitude", 45}, {"longitude", 2}}},
            {"signature",
             {{"samplems", signature_duration_ms(signature)},
              {"timestamp", now_ms},
              {"uri", signature_data_uri(signature)}}},
            {"timestamp", now_ms},
            {"timezone", "Europe/Paris"},
        };
        const std::string tag = upper(boost::uuids::to_string(uuids()));
        const std::string session = boost::uuids::to_string(uuids());
        // Both bounds are inclusive, hence the size less one.
        std::uniform_int_distribution<std::size_t> pick(0, USER_AGENTS.size() - 1);
        return http_client::Request{"POST",
                                    settings.base_url + "/discovery/v5/en/US/android/-/tag/" + tag +
                                        "/" + session + std::string(QUERY),
                                    {{"User-Agent", std::string(USER_AGENTS[pick(random)])},
                                     {"Content-Language", "en_US"},
                                     {"Content-Type", "application/json"}},
                                    json::serialize(body)};
    }

    asio::awaitable<void> wait_until(Clock::time_point when) {
        if (when <= Clock::now())
            co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor, when);
        // as_tuple returns a timer error as a value, which is dropped here, so it ends the wait
        // instead of throwing.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // The whole client waits: every request, whichever file it is for, starts after `until`.
    void pause(milliseconds wait, std::string_view why) {
        // The cap also keeps the addition below from overflowing when the wait is
        // milliseconds::max().
        wait = std::min(wait, milliseconds(std::chrono::hours(24)));  // a wild Retry-After
        // A pause never brings the next request forward: if next_start is 5 s away and the wait is
        // 2 s, the 5 s stand.
        pause_until = std::max(next_start, Clock::now() + wait);
        next_start = pause_until;
        pause_reason = std::string(why);
        ++pauses_in_a_row;
    }

    // 10 s, 20 s, 40 s ... for pauses in a row, whatever file they came with.
    milliseconds backoff_wait() const {
        // With 3 pauses behind it the wait is 8 times the base, up to max_interval. The limit of
        // 20 keeps the shift and the product from growing without bound during a long outage.
        const int doublings = std::min(pauses_in_a_row, 20);
        return std::min(settings.backoff * (std::int64_t{1} << doublings), settings.max_interval);
    }

    asio::awaitable<Answer> ask(const Signature& signature, Patience patience, std::int64_t* sent) {
        // The turn is held until this call returns, pauses and resends included, so later callers
        // queue behind it and then find next_start already updated.
        auto turn = co_await turns::take_turn(turnstile);
        http_client::Options options;
        options.timeout = settings.timeout;
        options.max_body_bytes = 8u << 20;
        options.extra_ca_file = settings.extra_ca_file;
        const bool patient = patience == Patience::until_answered;

        for (int resent = 0;; ++resent) {
            co_await wait_until(next_start);
            // Set before the request goes out, so the gap runs from start to start and a slow
            // answer uses it up.
            next_start = Clock::now() + gap;
            ++requests;
            if (sent != nullptr)
                ++*sent;
            auto fetched = co_await http_client::fetch(build_request(signature), options);
            if (!fetched.ok()) {
                auto failure = Answer::failure(
                    FailureKind::network_error,
                    "Could not reach the recognition service: " + network_detail(fetched.error));
                // A bounded call gives up on the first network failure and sets no pause; only a
                // patient one holds up the requests after it.
                if (!patient)
                    co_return failure;
                pause(backoff_wait(), "unreachable");
                continue;
            }
            const http_client::Response& response = *fetched.value;
            if (response.status == 429 || response.status >= 500) {
                // Tested before pause() raises the count, so only the first refusal of a run
                // doubles the gap, for example from 4 s to 8 s. A 429 that follows a 5xx pause
                // does not widen it either.
                const bool limited = response.status == 429;
                // Widened at once (once for refusals in a row: the pauses see a storm
                // through), narrowed slowly on answers: a batch settles just above the
                // service's pace instead of bouncing off it.
                if (limited && pauses_in_a_row == 0)
                    gap = std::min(std::max(gap * 2, settings.min_interval), settings.max_interval);
                const auto asked = asked_wait(response);
                // Not back before the widened gap either: that request would be refused too.
                const milliseconds wait =
                    asked ? *asked : (limited ? std::max(backoff_wait(), gap) : backoff_wait());
                const bool too_long = asked && *asked > settings.max_interval;
                // The pause is recorded even when this call is about to give up, so the next
                // clip's request still respects the wait the service asked for.
                pause(wait, limited ? "rate_limited" : "service_error");
                // With max_retries at 2, a bounded call sends at most three requests: resent is 0
                // and 1 when it continues and 2 when it stops. A wait above max_interval stops it
                // at once.
                if (patient || (resent < settings.max_retries && !too_long))
                    continue;
                if (limited)
                    co_return Answer::failure(FailureKind::rate_limited, std::string(RATE_LIMITED));
            }
            // Reached by a 5xx whose retries are used up and by statuses such as 404, which end
            // even a patient call.
            if (response.status != 200) {
                co_return Answer::failure(FailureKind::service_error,
                                          "The recognition service failed (HTTP " +
                                              std::to_string(response.status) +
                                              "); try again later");
            }
            // Any 200 ends the run of pauses, even if its body turns out to be unusable below.
            pauses_in_a_row = 0;
            pause_until = {};
            // A gap of 1280 ms shrinks to 1269 ms. The extra millisecond keeps small gaps
            // shrinking too, since below 128 ms the division gives 0.
            const milliseconds eased = gap - gap / 128 - milliseconds(1);
            gap = std::max(settings.min_interval, eased);
            if (!http_client::is_json_content_type(response.header("Content-Type"))) {
                const std::string type = response.header("Content-Type");
                co_return Answer::failure(
                    FailureKind::service_error,
                    "The recognition service gave an answer that is not JSON (" +
                        (type.empty() ? std::string("no content type") : type) + ")");
            }
            boost::system::error_code ec;
            json::value parsed = json::parse(response.body, ec);
            if (ec || !parsed.is_object()) {
                co_return Answer::failure(
                    FailureKind::service_error,
                    "The recognition service gave an answer that is not a JSON object");
            }
            co_return Answer::success(std::move(parsed.as_object()));
        }
    }
};

std::shared_ptr<Recognizer> make_recognizer(RecognizerSettings settings) {
    // Done before the recognizer exists, so it precedes any signing on its behalf.
    prepare_signature_fft();
    return std::make_shared<Recognizer>(std::move(settings));
}

boost::asio::awaitable<Outcome<boost::json::object>> recognize_clip(Recognizer& recognizer,
                                                                    std::string clip_path,
                                                                    Patience patience,
                                                                    std::int64_t* sent) {
    auto& loop = asio::query(co_await asio::this_coro::executor, asio::execution::context);
    auto& workers = asio::use_service<ClipWorkers>(loop);
    // Signing happens before a turn is taken, so one clip can be signed while another's request is
    // waiting. The coroutine resumes on its own loop afterwards, and only there touches the
    // recognizer.
    const auto signature =
        co_await asio::co_spawn(workers.pool, sign_clip(std::move(clip_path)), asio::use_awaitable);
    if (!signature.ok())
        co_return Answer::failure_of(signature);
    // ask takes the signature by reference; it stays alive in this coroutine's frame because the
    // call is awaited here. The caller must likewise keep the recognizer and sent alive until the
    // end.
    co_return co_await recognizer.ask(*signature.value, patience, sent);
}

PauseState pause_state(const Recognizer& recognizer) {
    PauseState state;
    state.gap = recognizer.gap;
    state.requests = recognizer.requests;
    const auto now = Clock::now();
    // A pause that has run out counts as none, and its old reason is not passed on.
    if (recognizer.pause_until > now) {
        state.paused = true;
        state.reason = recognizer.pause_reason;
        // The steady clock has no calendar time, so the remaining span is added to the wall clock:
        // a pause with 30 s left ends at the current time plus 30 s.
        state.until = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          recognizer.pause_until - now);
    }
    return state;
}

std::int64_t pause_left_ms(const PauseState& state) {
    if (!state.paused)
        return 0;
    const auto left =
        std::chrono::duration_cast<milliseconds>(state.until - std::chrono::system_clock::now());
    // A snapshot can be read after its pause has ended, which would otherwise give a negative
    // number.
    return std::max<std::int64_t>(0, left.count());
}

std::string pause_message(const PauseState& state) {
    const std::int64_t ms = pause_left_ms(state);
    // Rounded up to whole seconds: 1500 ms reads as 2 s and 1 ms as 1 s, so 0 s appears only when
    // nothing is left.
    const std::string next = "; next try in " + std::to_string((ms + 999) / 1000) + " s";
    // Any other reason, the empty one of an unpaused state included, gets the last text, so the
    // message only makes sense while paused is set.
    const std::string what =
        state.reason == "rate_limited"  ? "The recognition service is limiting requests"
        : state.reason == "unreachable" ? "The recognition service cannot be reached"
                                        : "The recognition service is failing";
    return what + next;
}

}  // namespace tunvera::audio_utils
