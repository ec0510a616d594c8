// Decoding real MP3 files made by ffmpeg, and the clip window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "audio_utils/pcm.hpp"
#include "tests/support/fake_recognition.hpp"

namespace tunvera::audio_utils {
namespace {

namespace fs = std::filesystem;

// Makes MP3 files from generated tones, decodes them to 16 kHz mono and checks the samples by
// length, level, pitch and error text. The full decode is tested first against known tones; cut by
// clip_window, it then serves as the reference for decode_clip_window, which reads only the middle
// of a clip. clip_window itself is tested on plain numbered samples. Each test that needs files
// owns a TempFolder, whose destructor deletes the folder, so no path in it may outlive the test.
struct TempFolder {
    // std::rand is never seeded here and repeats from one process to the next, so the process id
    // is what keeps test programs running side by side apart.
    fs::path path = fs::temp_directory_path() / ("tunvera-pcm-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(std::rand()));
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() { fs::remove_all(path); }
};

void make_mp3(const fs::path& out, const std::string& source) {
    // Inside namespace tunvera the plain name testing finds the project's own helpers, which is
    // why gtest's names are written with a leading ::.
    testing::make_lavfi_mp3(out, source);
}

// Root mean square over [from, to). The range must not be empty, or the division is 0/0.
double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    // Kept as a double: one square can reach 2^30, and two of those already overflow an int.
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

// Rising zero crossings per second over [from, to).
double frequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        crossings += (s[i - 1] < 0 && s[i] >= 0);
    // A tone crosses upwards once a cycle, so 2000 crossings in 32000 samples (2 s) give 2000 *
    // 16000 / 32000 = 1000 Hz.
    return crossings * 16000.0 / double(to - from);
}

// The values expected of one source; seconds must agree with the d= in its description.
struct DecodeCase {
    const char* name;
    std::string source;  // lavfi description
    double seconds;
    double tone_hz;  // 0: expect silence
    double expected_rms;
};

class PcmDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PcmDecode, GivesMono16kWithToneAndLevelKept) {
    const auto& c = GetParam();
    TempFolder dir;
    const fs::path mp3 = dir.path / "in.mp3";
    make_mp3(mp3, c.source);
    const auto pcm = decode_mp3_mono_16k(mp3.string());
    ASSERT_TRUE(pcm.ok()) << pcm.error;
    const auto& s = *pcm.value;
    // Encoder delay and padding move the length by at most a frame or two.
    EXPECT_NEAR(double(s.size()), c.seconds * 16000, 16000 * 0.06);
    // Only the middle half is measured, which keeps the encoder's padding and the filter's run-in
    // at both ends out of the level and the pitch.
    const std::size_t from = s.size() / 4;
    const std::size_t to = s.size() * 3 / 4;
    // The fixed 20 gives the silent case, whose expected level is 0, some room for residue; for
    // 5793 the tolerance comes to about 310.
    EXPECT_NEAR(rms(s, from, to), c.expected_rms, c.expected_rms * 0.05 + 20);
    if (c.tone_hz > 0) {
        EXPECT_NEAR(frequency(s, from, to), c.tone_hz, c.tone_hz * 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PcmDecode,
    ::testing::Values(
        // Full-scale 0.5 sine: RMS 0.5·32768/√2.
        DecodeCase{"mono44k", "aevalsrc=0.5*sin(2*PI*1000*t):s=44100:d=4", 4, 1000, 11585},
        // Averaging a tone with a silent channel halves it.
        DecodeCase{"stereo48k", "aevalsrc=0.5*sin(2*PI*440*t)|0:s=48000:d=3", 3, 440, 5793},
        DecodeCase{"mono16k", "aevalsrc=0.5*sin(2*PI*2000*t):s=16000:d=2", 2, 2000, 11585},
        // A 12 kHz tone is above the new Nyquist frequency: it must vanish, not alias to 4 kHz.
        DecodeCase{"above_nyquist", "aevalsrc=0.5*sin(2*PI*12000*t):s=44100:d=3", 3, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcmDecodeErrors, NameTheFileAndTheReason) {
    TempFolder dir;
    const fs::path text = dir.path / "notes.mp3";
    // The letter x never forms the 0xFF byte that starts an MP3 frame. The temporary stream closes
    // at the end of the statement, so the file is complete before it is decoded.
    std::ofstream(text) << std::string(5000, 'x');
    const fs::path empty = dir.path / "empty.mp3";
    std::ofstream(empty).close();
    struct Case {
        fs::path path;
        std::string message_start;
    };
    for (const Case& c : {
             Case{dir.path / "missing.mp3", "Could not read the clip " +
                                                (dir.path / "missing.mp3").string() +
                                                ": No such file or directory"},
             Case{text, "The clip " + text.string() + " could not be decoded as MP3"},
             Case{empty, "The clip " + empty.string() + " could not be decoded as MP3"},
             Case{dir.path, "The clip " + dir.path.string() + " could not be decoded as MP3"},
         }) {
        const auto pcm = decode_mp3_mono_16k(c.path.string());
        EXPECT_FALSE(pcm.ok()) << c.path;
        // Only the start is compared, so a message may go on with more detail; one that is too
        // short fails the comparison.
        EXPECT_EQ(pcm.error.substr(0, c.message_start.size()), c.message_start) << pcm.error;
    }
}

// Seeking to the window must give the samples that decoding everything and cutting gives:
// the same instant (an offset of one sample would change every value of this signal) and the
// same values up to the resampler's last-bit rounding.
TEST(ClipWindowDecode, GivesTheWholeDecodesWindow) {
    struct Case {
        const char* name;
        std::string source;
    };
    // The first tone steps up by 97 Hz three times a second and the second sweeps upwards at 155·t
    // Hz, so a window cut at the wrong time does not match.
    const std::string tones = "0.3*sin(2*PI*(300+97*floor(3*t))*t)+0.2*sin(2*PI*3100*t*t/40)";
    // The sources mix sample rates and channel counts. The 30 s one puts the window's start at 9
    // s, the 14 s one at 1 s, and the 7 s one needs padding.
    const std::vector<Case> cases = {
        {"stereo 44.1 kHz, 30 s",
         "aevalsrc=" + tones + "+0.1*random(0)|" + tones + "-0.1*random(1):s=44100:d=30"},
        {"mono 48 kHz, 21 s", "aevalsrc=" + tones + "+0.1*random(0):s=48000:d=21"},
        {"stereo 22.05 kHz, 25 s",
         "aevalsrc=" + tones + "|0.2*random(1)+" + tones + ":s=22050:d=25"},
        {"mono 16 kHz, 14 s", "aevalsrc=" + tones + ":s=16000:d=14"},
        {"mono 32 kHz, 12.3 s", "aevalsrc=" + tones + "+0.1*random(0):s=32000:d=12.3"},
        {"shorter than the window", "aevalsrc=" + tones + ":s=44100:d=7"},
    };
    TempFolder dir;
    for (const Case& c : cases) {
        const fs::path mp3 = dir.path / "in.mp3";
        make_mp3(mp3, c.source);
        const auto whole = decode_mp3_mono_16k(mp3.string());
        const auto window = decode_clip_window(mp3.string());
        ASSERT_TRUE(whole.ok() && window.ok()) << c.name << ": " << whole.error << window.error;
        const auto expected = clip_window(*whole.value);
        // Must stop the test on a mismatch, because the loop below indexes both vectors by the
        // same position.
        ASSERT_EQ(window.value->size(), expected.size()) << c.name;
        int worst = 0;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const int d = std::abs((*window.value)[i] - expected[i]);
            worst = std::max(worst, d);
            differing += d != 0;
        }
        // One step of difference is allowed, and only in a hundredth of the samples: 1920 of
        // 192000.
        EXPECT_LE(worst, 1) << c.name;
        EXPECT_LE(differing, expected.size() / 100) << c.name;
    }
}

TEST(ClipWindowDecode, FailsAsTheWholeDecodeDoes) {
    TempFolder dir;
    const fs::path text = dir.path / "notes.mp3";
    std::ofstream(text) << std::string(5000, 'x');
    for (const fs::path& p : {dir.path / "missing.mp3", text, dir.path}) {
        const auto window = decode_clip_window(p.string());
        const auto whole = decode_mp3_mono_16k(p.string());
        EXPECT_FALSE(window.ok()) << p;
        // Both functions must give the same text, so a caller sees no difference in which way a
        // clip was read.
        EXPECT_EQ(window.error, whole.error) << p;
    }
}

TEST(ClipWindow, MiddleTwelveSecondsOrZeroPadded) {
    struct Case {
        std::size_t length;
        std::size_t first_taken;  // index of the input sample that comes out first
    };
    // The start is half the surplus over 192000, rounded down: 192001 gives 0, 192003 gives 1, and
    // 300000 gives 108000 / 2 = 54000.
    for (const Case& c : {Case{0, 0}, Case{100, 0}, Case{191999, 0}, Case{192000, 0},
                          Case{192001, 0}, Case{192003, 1}, Case{300000, 54000}}) {
        std::vector<std::int16_t> in(c.length);
        std::iota(in.begin(), in.end(), std::int16_t{1});  // wraps, still position-dependent
        const auto out = clip_window(in);
        ASSERT_EQ(out.size(), CLIP_WINDOW_SAMPLES) << c.length;
        const std::size_t kept = std::min(c.length, CLIP_WINDOW_SAMPLES);
        for (std::size_t i = 0; i < kept; ++i) {
            ASSERT_EQ(out[i], in[c.first_taken + i]) << c.length << " at " << i;
        }
        // Padding goes after the samples, not around them: 100 samples are followed by 191900
        // zeros.
        for (std::size_t i = kept; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0) << c.length;
    }
}

}  // namespace
}  // namespace tunvera::audio_utils
