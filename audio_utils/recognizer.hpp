#pragma once
// The one recognition client of the process. It turns a clip into a signature, asks the
// recognition service about it and hands back the service's match record, pacing its
// requests so that a batch does not get the user's address rate-limited.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/outcome.hpp"

namespace tunvera::audio_utils {

struct RecognizerSettings {
    std::string base_url = "https://amp.shazam.com";
    std::chrono::milliseconds min_interval{
        10000};  // between request starts; fewer get rate-limited
    std::chrono::milliseconds max_interval{300000};  // cap of the gap and of a back-off
    std::chrono::milliseconds backoff{10000};        // first pause after a 429, 5xx or no answer
    int max_retries = 3;                             // re-sends of a bounded recognition
    std::chrono::milliseconds timeout{20000};
    std::string extra_ca_file;  // tests only
};

struct Recognizer;  // pacing state; lives as long as the service

std::shared_ptr<Recognizer> make_recognizer(RecognizerSettings settings = {});

// How long a recognition waits out a paused service. A single identification gives up after
// `max_retries` re-sends (and at once when the service cannot be reached); a batch waits
// until the service answers, re-sending the same clip after every pause.
enum class Patience { bounded, until_answered };

// Recognises the MP3 clip at `clip_path`. Gives the match record (the answer's JSON
// object; it has no "track" member when nothing matched) or an error text. Each request
// sent for it is also counted in `*sent` when given (a batch's own count).
boost::asio::awaitable<Outcome<boost::json::object>> recognize_clip(
    Recognizer& recognizer, std::string clip_path, Patience patience = Patience::bounded,
    std::int64_t* sent = nullptr);

// The client as a whole, for one banner: paused after a 429 ("rate_limited"), a 5xx
// ("service_error") or no answer ("unreachable") until `until`; every request waits for it.
struct PauseState {
    bool paused = false;
    std::string reason;
    std::chrono::system_clock::time_point until;
    std::chrono::milliseconds gap{0};  // the current gap between request starts
    std::int64_t requests = 0;         // sent since start-up
};
PauseState pause_state(const Recognizer& recognizer);

// What is left of a pause (0 when not paused), and the one banner's text for it, such as
// "The recognition service is limiting requests; next try in 40 s".
std::int64_t pause_left_ms(const PauseState& state);
std::string pause_message(const PauseState& state);

}  // namespace tunvera::audio_utils
