#pragma once
// The one recognition client of the process. It turns a clip into a signature, asks the
// recognition service about it and hands back the service's match record, pacing its
// requests so that a batch does not get the user's address rate-limited.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/outcome.hpp"

namespace tunvera::audio_utils {

struct RecognizerSettings {
    std::string base_url = "https://amp.shazam.com";
    std::chrono::milliseconds min_interval{
        10000};  // between request starts; fewer get rate-limited
    std::chrono::milliseconds max_interval{300000};  // cap of the gap after repeated 429s
    int max_retries = 3;                             // for 429 and 5xx
    std::chrono::milliseconds timeout{20000};
    std::string extra_ca_file;  // tests only
};

struct Recognizer;  // pacing state; lives as long as the service

std::shared_ptr<Recognizer> make_recognizer(RecognizerSettings settings = {});

// Recognises the MP3 clip at `clip_path`. Gives the match record (the answer's JSON
// object; it has no "track" member when nothing matched) or an error text.
boost::asio::awaitable<Outcome<boost::json::object>> recognize_clip(Recognizer& recognizer,
                                                                    std::string clip_path);

}  // namespace tunvera::audio_utils
