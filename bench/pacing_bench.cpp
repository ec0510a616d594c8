// The recognizer against a service at its limit (the fake's token bucket: one request per T,
// 429 beyond, 20 % of clips not recognised), 60 clips each run:
//   429 share when T is longer than the configured gap (target <= 5 %);
//   wall time against requests x max(T, gap) when T is shorter (target <= 1.1);
//   requests per file when an unrecognised file gets one more clip (target <= 1.25; ideal 1.2);
//   a 429 storm in the middle: every clip still answered, none failed.
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio_utils/recognizer.hpp"
#include "fake_recognition.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tunvera::audio_utils::Patience;
using tunvera::audio_utils::Recognizer;
using Clock = std::chrono::steady_clock;

struct Run {
    int files = 0;
    int requests = 0;
    int refused = 0;
    int failed = 0;
    double seconds = 0;
};

// Each file: one clip; when it is not recognised, one more (the next clip stands for the
// file's other position).
Run run_batch(Recognizer& recognizer, tunvera::testing::FakeRecognition& fake,
              const std::vector<fs::path>& clips, int files) {
    boost::asio::io_context io;
    Run run;
    run.files = files;
    const int before = static_cast<int>(fake.received().size());
    const int refused_before = fake.refused();
    const auto start = Clock::now();
    auto batch = [&]() -> boost::asio::awaitable<void> {
        for (int f = 0; f < files; ++f) {
            for (int position = 0; position < 2; ++position) {
                const auto& clip =
                    clips[(static_cast<std::size_t>(f) * 2 + position) % clips.size()];
                auto r = co_await tunvera::audio_utils::recognize_clip(recognizer, clip.string(),
                                                                       Patience::until_answered);
                if (!r.ok()) {
                    ++run.failed;
                    break;
                }
                if (r.value->contains("track"))
                    break;
            }
        }
    };
    boost::asio::co_spawn(io, batch(), [](const std::exception_ptr& e) {
        if (e)
            std::rethrow_exception(e);
    });
    io.run();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.requests = static_cast<int>(fake.received().size()) - before;
    run.refused = fake.refused() - refused_before;
    return run;
}

tunvera::audio_utils::RecognizerSettings settings_for(const tunvera::testing::FakeRecognition& fake,
                                                      std::chrono::milliseconds gap) {
    tunvera::audio_utils::RecognizerSettings s;
    s.base_url = fake.base_url();
    s.min_interval = gap;
    s.backoff = 100ms;
    s.max_interval = 2000ms;
    s.timeout = 3000ms;
    return s;
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("tunvera-pacing-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<fs::path> clips;
    for (int i = 0; i < 120; ++i) {
        clips.push_back(dir / ("clip" + std::to_string(i) + ".mp3"));
        tunvera::testing::make_lavfi_mp3(clips.back(),
                                         "aevalsrc=0.3*sin(2*PI*(" + std::to_string(300 + 7 * i) +
                                             "+110*floor(t))*t)+0.2*sin(2*PI*1800*t):s=44100:d=12");
    }
    constexpr int files = 60;
    int missed = 0;
    {
        tunvera::testing::FakeRecognition fake;
        fake.limit_rate(250ms, 20);
        auto recognizer = tunvera::audio_utils::make_recognizer(settings_for(fake, 100ms));
        const Run r = run_batch(*recognizer, fake, clips, files);
        const double share = 100.0 * r.refused / r.requests;
        std::printf(
            "T 250 ms > gap 100 ms: %d requests, %d refused (429): %.1f %% (target <= 5 %%: %s); "
            "%.2f requests a file (ideal 1.2 at 20 %% unrecognised, target <= 1.25: %s)\n",
            r.requests, r.refused, share, share <= 5 ? "met" : "missed",
            static_cast<double>(r.requests - r.refused) / files,
            static_cast<double>(r.requests - r.refused) / files <= 1.25 ? "met" : "missed");
        missed += share > 5 || r.failed > 0;
    }
    {
        tunvera::testing::FakeRecognition fake;
        fake.limit_rate(100ms, 20);
        auto recognizer = tunvera::audio_utils::make_recognizer(settings_for(fake, 200ms));
        const Run r = run_batch(*recognizer, fake, clips, files);
        const double ideal = r.requests * 0.2;
        const double ratio = r.seconds / ideal;
        std::printf(
            "T 100 ms < gap 200 ms: %d requests in %.2f s, requests x max(T, gap) %.2f s: "
            "ratio %.3f (target <= 1.1: %s); %d refused\n",
            r.requests, r.seconds, ideal, ratio, ratio <= 1.1 ? "met" : "missed", r.refused);
        missed += ratio > 1.1 || r.failed > 0;
    }
    {
        tunvera::testing::FakeRecognition fake;
        fake.limit_rate(100ms, 20);
        auto recognizer = tunvera::audio_utils::make_recognizer(settings_for(fake, 100ms));
        // The storm starts about a third of the way in and lasts 2 s (the 2 minutes scaled
        // with the gap, 10 s to 100 ms, by 60).
        std::thread storm([&fake] {
            std::this_thread::sleep_for(2500ms);
            fake.storm_until(Clock::now() + 2s);
        });
        const Run r = run_batch(*recognizer, fake, clips, files);
        storm.join();
        std::printf(
            "2 s storm of 429s in a 60-file batch (gap 100 ms): %d requests, %d refused, "
            "%d files failed (target 0: %s), %.2f s\n",
            r.requests, r.refused, r.failed, r.failed == 0 ? "met" : "missed", r.seconds);
        missed += r.failed > 0;
    }
    fs::remove_all(dir);
    return missed == 0 ? 0 : 1;
}
