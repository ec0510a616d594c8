// A 60-file identification batch run by a real tunvera-server (the batch module, its two
// lanes and the recognizer's pacing) against the fake service's rate limit (one request per
// T, 429 beyond, 20 % of clips not recognised), a fresh server each run:
//   requests per file (target <= 1.25; ideal 1.2: each unrecognised file asked twice);
//   429 share when T is longer than the configured gap (target <= 5 %);
//   wall time against requests x max(T, gap) when T is shorter (target <= 1.1);
//   a 429 storm a third of the way in: every file identified or not recognised, none failed.
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_recognition.hpp"
#include "server_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tunvera::testing;

struct Run {
    int requests = 0;  // reaching the service
    int refused = 0;
    int failed = 0;
    int identified = 0;
    int not_recognised = 0;
    double seconds = 0;
};

Run run_batch(FakeRecognition& fake, int gap_ms, const std::vector<fs::path>& songs,
              const std::function<void()>& during = {}) {
    ServerOptions options;
    options.recognition_url = fake.base_url();
    options.recognition_interval_ms = gap_ms;
    options.recognition_backoff_ms = 100;
    auto server = start_server(options);
    json::array files;
    for (const auto& s : songs)
        files.emplace_back(s.string());
    Run run;
    const auto start = Clock::now();
    const auto started =
        post_json(server->port, "/api/batches", {{"kind", "identify"}, {"files", files}});
    const std::string id(started.json().at("id").as_string());
    std::thread side;
    if (during)
        side = std::thread(during);
    json::value state;
    for (;;) {
        state = get(server->port, "/api/batches/" + id).json();
        if (state.at("state") == "done")
            break;
        std::this_thread::sleep_for(20ms);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (side.joinable())
        side.join();
    for (const auto& f : state.at("files").as_array()) {
        const auto s = f.at("state").as_string();
        run.identified += s == "identified";
        run.not_recognised += s == "not_recognised";
        run.failed += s == "failed";
    }
    run.requests = fake.recognition_posts();
    run.refused = fake.refused();
    return run;
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("tunvera-batch-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    constexpr int files = 60;
    std::vector<fs::path> songs;
    for (int i = 0; i < files; ++i) {
        songs.push_back(dir / ("song" + std::to_string(i) + ".mp3"));
        make_lavfi_mp3(songs.back(), "aevalsrc=0.3*sin(2*PI*(" + std::to_string(300 + 7 * i) +
                                         "+110*floor(t))*t)+0.2*sin(2*PI*1800*t):s=44100:d=45");
    }
    int missed = 0;
    {
        FakeRecognition fake;
        fake.limit_rate(250ms, 20);
        const Run r = run_batch(fake, 100, songs);
        const double share = 100.0 * r.refused / r.requests;
        const double per_file = static_cast<double>(r.requests - r.refused) / files;
        std::printf(
            "T 250 ms > gap 100 ms: %d requests, %d refused (429): %.1f %% (target <= 5 %%: %s); "
            "%.2f requests a file (ideal 1.2, target <= 1.25: %s); %d identified, %d not "
            "recognised, %d failed\n",
            r.requests, r.refused, share, share <= 5 ? "met" : "missed", per_file,
            per_file <= 1.25 ? "met" : "missed", r.identified, r.not_recognised, r.failed);
        missed += share > 5 || per_file > 1.25 || r.failed > 0;
    }
    {
        FakeRecognition fake;
        fake.limit_rate(100ms, 20);
        const Run r = run_batch(fake, 200, songs);
        const double ideal = r.requests * 0.2;
        const double ratio = r.seconds / ideal;
        std::printf(
            "T 100 ms < gap 200 ms: %d requests in %.2f s, requests x max(T, gap) %.2f s: "
            "ratio %.3f (target <= 1.1: %s); %d refused, %.2f requests a file\n",
            r.requests, r.seconds, ideal, ratio, ratio <= 1.1 ? "met" : "missed", r.refused,
            static_cast<double>(r.requests - r.refused) / files);
        missed += ratio > 1.1 || r.failed > 0;
    }
    {
        FakeRecognition fake;
        fake.limit_rate(100ms, 20);
        // A third of the way in (about 2.4 s at 100 ms a request), 2 s long: the 2 minutes
        // scaled with the gap, 10 s to 100 ms, by 60. STORM_SECONDS=120 runs the whole storm.
        const char* given = std::getenv("STORM_SECONDS");
        const int storm_s = given != nullptr ? std::atoi(given) : 2;
        const Run r = run_batch(fake, 100, songs, [&fake, storm_s] {
            std::this_thread::sleep_for(2400ms);
            fake.storm_until(Clock::now() + std::chrono::seconds(storm_s));
        });
        std::printf(
            "%d s storm of 429s (gap 100 ms): %d requests, %d refused, %d identified, %d not "
            "recognised, %d failed (target 0: %s), %.2f requests a file answered, %.2f s\n",
            storm_s, r.requests, r.refused, r.identified, r.not_recognised, r.failed,
            r.failed == 0 ? "met" : "missed", static_cast<double>(r.requests - r.refused) / files,
            r.seconds);
        missed += r.failed > 0;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return missed == 0 ? 0 : 1;
}
