// The recognizer's local work: the signature of 12 s of PCM, and decode + resample (+ the
// signature) of the window of a 10 s MP3 clip, as an identification does it.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_utils/pcm.hpp"
#include "audio_utils/signature.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunvera::audio_utils;

// Tones that change pitch every quarter second over light noise, so that the peak finder
// has as much to do as with music.
std::vector<std::int16_t> music_like_pcm(std::size_t samples) {
    std::vector<std::int16_t> pcm(samples);
    // The fixed seed and wrapping unsigned arithmetic give the same noise in every run, so timings
    // compare like with like.
    std::uint32_t noise = 12345;
    for (std::size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        // A step lasts 4000 samples. At t = 0.25 it is 1, so f1 is seven semitones above 220,
        // about 329.6 Hz, and f2 is 1100 + 150 * 5 = 1850 Hz. The remainders keep f1 below 831 Hz
        // and f2 at most 3500 Hz, under half the 16 kHz rate.
        const int step = static_cast<int>(t * 4);
        const double f1 = 220.0 * std::pow(2.0, (step * 7 % 24) / 12.0);
        const double f2 = 1100.0 + 150.0 * (step * 5 % 17);
        noise = noise * 1664525u + 1013904223u;
        // The noise's upper 16 bits, centred and divided by 40, stay within 820, so the sum stays
        // below 9820 in size and fits an int16_t.
        const double v = 6000 * std::sin(2 * std::numbers::pi * f1 * t) +
                         3000 * std::sin(2 * std::numbers::pi * f2 * t) +
                         (static_cast<double>(noise >> 16) - 32768.0) / 40.0;
        pcm[n] = static_cast<std::int16_t>(std::lround(v));
    }
    return pcm;
}

// A 10 s stereo 44.1 kHz MP3 clip, made once by ffmpeg as identification would.
const std::string& clip_mp3() {
    // The lambda runs on the first call only; if it throws, path stays uninitialised and the next
    // call tries again.
    static const std::string path = [] {
        const fs::path p = fs::temp_directory_path() /
                           ("tunvera-bench-clip-" + std::to_string(::getpid()) + ".mp3");
        std::vector<std::string> args = {
            "ffmpeg",
            "-v",
            "error",
            "-y",
            "-f",
            "lavfi",
            "-i",
            "aevalsrc=0.3*sin(2*PI*(220+55*floor(4*t))*t)+0.1*random(0)|"
            "0.3*sin(2*PI*(330+40*floor(4*t))*t)+0.1*random(1):s=44100:d=10",
            "-c:a",
            "libmp3lame",
            p.string()};
        // These pointers lead into the strings of args, which must stay unchanged until the spawn;
        // the list must end in a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("ffmpeg could not make the benchmark clip");
        }
        std::atexit([] { fs::remove(clip_mp3()); });
        return p.string();
    }();
    return path;
}

void signature_of_12s_pcm(benchmark::State& state) {
    // Run before the loop, as is building the samples, so that neither is timed.
    prepare_signature_fft();
    const auto pcm = music_like_pcm(CLIP_WINDOW_SAMPLES);
    std::size_t peaks = 0;
    for (auto _ : state) {
        const Signature s = make_signature(pcm);
        benchmark::DoNotOptimize(s.bands.data());
        // Overwritten, not summed: the counter shows the peaks of one signature, however many
        // iterations run.
        peaks = s.bands[0].size() + s.bands[1].size() + s.bands[2].size() + s.bands[3].size();
    }
    state.counters["peaks"] = static_cast<double>(peaks);
}
BENCHMARK(signature_of_12s_pcm)->Unit(benchmark::kMillisecond);

void decode_and_resample_10s_mp3(benchmark::State& state) {
    // Fetched before the loop, which keeps the ffmpeg run out of the timing.
    const std::string& path = clip_mp3();
    for (auto _ : state) {
        auto pcm = decode_clip_window(path);
        if (!pcm.ok())
            state.SkipWithError(pcm.error.c_str());
        benchmark::DoNotOptimize(pcm.value->data());
    }
}
BENCHMARK(decode_and_resample_10s_mp3)->Unit(benchmark::kMillisecond);

// Its time less that of the decode benchmark is roughly the cost of the signature and its data
// URI.
void decode_resample_and_sign_10s_mp3(benchmark::State& state) {
    prepare_signature_fft();
    const std::string& path = clip_mp3();
    for (auto _ : state) {
        auto pcm = decode_clip_window(path);
        if (!pcm.ok())
            state.SkipWithError(pcm.error.c_str());
        const std::string uri = signature_data_uri(make_signature(*pcm.value));
        benchmark::DoNotOptimize(uri.data());
    }
}
BENCHMARK(decode_resample_and_sign_10s_mp3)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it stands outside the unnamed namespace; the benchmarks above register
// themselves during static initialisation, before it runs.
BENCHMARK_MAIN();
