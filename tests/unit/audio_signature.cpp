// The signature generator and its binary encoding against known answers and vectors made
// by an independent generator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "audio_utils/signature.hpp"
#include "tests/support/case_name.hpp"

namespace tunvera::audio_utils {
namespace {

using Band = std::vector<Peak>;
using tunvera::testing::case_name;

// Checks the signature code from the inside out: the window and FFT power, then exact peaks and
// bytes for a computed signal, then recorded vectors within a tolerance, and last that separate
// processes agree. The signal built here is the shared input of the exact-answer, round-trip,
// damage and process tests. It comes from a formula, so no file is needed, but it rests on the
// platform's sin and pow; the known-answer test therefore checks its sums before judging any peak.
std::vector<std::int16_t> tv1_input() {
    std::vector<std::int16_t> x(48000);
    for (int n = 0; n < 48000; ++n) {
        // Splits the 3 s into 24 segments of 2000 samples, each with its own pair of tones.
        // Segment 13 has f1 = 300 + 100 * 1 = 400 Hz and f2 = 1500 + 250 * 13 = 4750 Hz.
        const int s = n / 2000;
        const int j = n % 2000;
        // The envelope is 0 where a segment starts, so the change of tones makes no click that
        // would add peaks of its own.
        const double env = std::pow(std::sin(std::numbers::pi * j / 2000.0), 2);
        const long f1 = 300 + 100 * (s % 12);
        const long f2 = 1500 + 250 * (s % 16);
        // Taking the remainder in whole numbers keeps the angle within one turn, so its accuracy
        // does not fall off as n grows.
        const double a1 =
            std::sin(2 * std::numbers::pi * static_cast<double>((f1 * n) % 16000) / 16000.0);
        const double a2 =
            std::sin(2 * std::numbers::pi * static_cast<double>((f2 * n) % 16000) / 16000.0);
        // Rounds halves upwards whatever the rounding mode. The tones add up to at most 12000,
        // which fits in 16 bits.
        x[static_cast<std::size_t>(n)] =
            static_cast<std::int16_t>(std::floor(env * (8000.0 * a1 + 4000.0 * a2) + 0.5));
    }
    return x;
}

// Turns pairs of hex digits into bytes, skipping blanks and newlines between pairs; a pair must
// not be split, and a character that is not hex makes std::stoi throw.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ' || hex[i] == '\n') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

const std::string TV1_URI =
    "data:audio/vnd.shazam.sig;base64,"
    "gCX+yhg0Tv0AAQAAAJwRlAAAAAAAAAAAAAAAAAAAABgAAAAAAAAAAIDKAAAAAHwAAAAAQAABAABAAANgHgAAAA+Lf5kJ"
    "DwiAzQwQRIAAEJyGf5kJEBaAzQwQNoAAEAAAQQADYEsAAAA+D4AzEw+Gf2cWEI1/mRkQCIDNHA9BgAAgEBSAMyMPf39n"
    "JhCNf5kpEA+AzSw+FIAzExCLf2cWD39/mRkQFoDNHBA9gAAgDw+AMyMAQgADYEEAAAAPQngAMA81eAA4EER4AEAQPXgA"
    "SA88eABQEER4AFgQNngAYA9BeABojUJ4ADAPNXgAOBBEeABAED14AEgPPHgAUAAAAEMAA2AoAAAAjEJ4AHAPNXgAeBBE"
    "eACAED14AIgPPHgAkBBEeACYEDZ4AKAPQXgAqA==";

TEST(SignatureSelfChecks, WindowFftScaleAndCrc) {
    const auto& w = signature_window();
    double sum = 0;
    for (float v : w)
        sum += v;
    // The expected values fit sin²(π(n+1)/2049): the sum is 2049 / 2 = 1024.5, the two ends are
    // equal and not 0, and the top lies between 1023 and 1024.
    EXPECT_NEAR(sum, 1024.5, 1e-3);
    EXPECT_NEAR(w[0], 2.350799e-6, 1e-11);
    EXPECT_NEAR(w[2047], 2.350799e-6, 1e-11);
    EXPECT_NEAR(w[1023], 0.99999941, 1e-7);
    EXPECT_NEAR(w[1024], 0.99999941, 1e-7);

    std::array<std::int16_t, SIGNATURE_FRAME> dc;
    dc.fill(1000);
    const auto p_dc = frame_power(dc);
    // A constant input fixes the scale: (1000 * 1024.5)² / 2^17 = 8007814. The window spreads it
    // into bin 1 at about a quarter of that and leaves next to nothing in bin 2.
    EXPECT_NEAR(p_dc[0], 8007814.41, 8007814.41 * 1e-5);
    EXPECT_NEAR(p_dc[1], 1999022.23, 1999022.23 * 1e-5);
    EXPECT_NEAR(p_dc[2], 0.211, 0.02);

    std::array<std::int16_t, SIGNATURE_FRAME> sine;
    for (int n = 0; n < 2048; ++n) {
        // 1000 Hz repeats every 16 samples, so the frame holds exactly 128 cycles and the power
        // centres on bin 128, with about a quarter of it on each side.
        sine[static_cast<std::size_t>(n)] = static_cast<std::int16_t>(std::floor(
            10000 * std::sin(2 * std::numbers::pi * ((1000 * n) % 16000) / 16000.0) + 0.5));
    }
    const auto p_sine = frame_power(sine);
    EXPECT_NEAR(p_sine[128], 2.001995e8, 2.001995e8 * 1e-5);
    EXPECT_NEAR(p_sine[127], 4.99766e7, 4.99766e7 * 1e-5);
    EXPECT_NEAR(p_sine[129], 4.99766e7, 4.99766e7 * 1e-5);
    EXPECT_NEAR(p_sine[130], 5.28, 0.05);
    // The logarithmic magnitude scale at this peak: ln(2.001995e8) is about 19.1148, and 19.1148 *
    // 1477.3 + 6144 comes to 34382.3.
    EXPECT_NEAR(std::log(p_sine[128]) * 1477.3 + 6144, 34382.3, 0.1);

    const std::string check = "123456789";
    // The published check value of the standard CRC-32, which shows that the linked crc32 is that
    // variant.
    EXPECT_EQ(crc32(0L, reinterpret_cast<const Bytef*>(check.data()), 9), 0xCBF43926u);
}

TEST(SignatureKnownAnswers, Tv1PeaksAndDataUri) {
    const auto input = tv1_input();
    std::int64_t sum = 0;
    std::int64_t abs_sum = 0;
    for (auto v : input) {
        sum += v;
        abs_sum += std::abs(v);
    }
    // If the sums differ, the input is already different on this platform and the peak comparison
    // would mislead, so the test stops here.
    ASSERT_EQ(sum, -205);
    ASSERT_EQ(abs_sum, 129846949);

    const Signature s = make_signature(input);
    // Each peak is pass, magnitude, frequency. Frequency counts 64 steps to a bin of 7.8125 Hz:
    // 300 Hz gives 300 / 7.8125 * 64 = 2457.6, listed as 2457, and 1500 Hz gives 12288.
    const std::array<Band, 4> expected = {{
        {{15, 32651, 2457},
         {30, 32776, 3277},
         {46, 32836, 4096},
         {202, 32646, 2457},
         {218, 32790, 3277},
         {234, 32822, 4096}},
        {{62, 32783, 4915},
         {77, 32646, 5735},
         {93, 32653, 6553},
         {109, 32776, 7373},
         {124, 32833, 8192},
         {140, 32788, 9011},
         {155, 32639, 9831},
         {171, 32653, 10649},
         {187, 32783, 11469},
         {249, 32788, 4915},
         {265, 32651, 5735},
         {280, 32639, 6553},
         {296, 32790, 7373},
         {312, 32829, 8192},
         {327, 32783, 9011}},
        {{15, 30786, 12288},
         {30, 30773, 14336},
         {46, 30788, 16384},
         {62, 30781, 18432},
         {77, 30780, 20480},
         {93, 30788, 22528},
         {109, 30774, 24576},
         {124, 30785, 26624},
         {265, 30786, 12288},
         {280, 30773, 14336},
         {296, 30788, 16384},
         {312, 30781, 18432},
         {327, 30780, 20480}},
        {{140, 30786, 28672},
         {155, 30773, 30720},
         {171, 30788, 32768},
         {187, 30781, 34816},
         {202, 30780, 36864},
         {218, 30788, 38912},
         {234, 30774, 40960},
         {249, 30785, 43008}},
    }};
    for (std::size_t b = 0; b < 4; ++b)
        EXPECT_EQ(s.bands[b], expected[b]) << "band " << b;
    EXPECT_EQ(s.number_samples, 48000u);
    EXPECT_EQ(signature_duration_ms(s), 3000u);
    EXPECT_EQ(signature_data_uri(s), TV1_URI);
    EXPECT_EQ(encode_signature(s).size(), 304u);
}

TEST(SignatureKnownAnswers, EncoderBytes) {
    Signature tv2;
    tv2.number_samples = 128000;
    // Leaves bands 1 and 3 empty, and jumps 293 passes from 7 to 300, more than one byte can
    // count.
    tv2.bands[0] = {{0, 0x1234, 0x5678}, {7, 0x4321, 0x8765}, {300, 3, 4}};
    tv2.bands[2] = {{5, 100, 20000}};
    EXPECT_EQ(encode_signature(tv2), from_hex(R"(
        80 25 fe ca 6f 8e 6b c0 34 00 00 00 00 9c 11 94 00 00 00 00 00 00 00 00 00 00 00 00
        00 00 00 18 00 00 00 00 00 00 00 00 00 03 02 00 00 00 7c 00 00 00 00 40 34 00 00 00
        40 00 03 60 14 00 00 00 00 34 12 78 56 07 21 43 65 87 ff 2c 01 00 00 00 03 00 04 00
        42 00 03 60 05 00 00 00 05 64 00 20 4e 00 00 00)"));

    // A signature without samples or peaks is still a complete message, with its header and
    // checksum.
    EXPECT_EQ(encode_signature(Signature{}), from_hex(R"(
        80 25 fe ca aa 38 3f b9 08 00 00 00 00 9c 11 94 00 00 00 00 00 00 00 00 00 00 00 00
        00 00 00 18 00 00 00 00 00 00 00 00 00 0f 00 00 00 00 7c 00 00 00 00 40 08 00 00 00)"));
    EXPECT_TRUE(make_signature({}).bands[0].empty());
}

TEST(SignatureDecoding, RoundTripsOwnSignatures) {
    Signature tv2;
    tv2.number_samples = 128000;
    // Adds two peaks in the same pass, and below a pass beyond 16 bits, so distances of zero and
    // very long ones must both survive the round trip.
    tv2.bands[0] = {{0, 0x1234, 0x5678}, {7, 0x4321, 0x8765}, {300, 3, 4}, {300, 5, 6}};
    tv2.bands[2] = {{5, 100, 20000}, {70000, 1, 2}};
    for (const Signature& s : {tv2, make_signature(tv1_input()), Signature{}}) {
        const auto decoded = decode_signature_uri(signature_data_uri(s));
        ASSERT_TRUE(decoded.ok()) << decoded.error;
        EXPECT_EQ(decoded.value->number_samples, s.number_samples);
        EXPECT_EQ(decoded.value->sample_rate, 16000u);
        EXPECT_EQ(decoded.value->bands, s.bands);
    }
}

TEST(SignatureDecoding, RefusesDamagedMessages) {
    const std::string good = encode_signature(make_signature(tv1_input()));
    struct Case {
        const char* name;
        std::string message;
        const char* error;
    };
    // Changes a single bit of a copy, the smallest damage there is, and leaves good as it was for
    // the next case.
    auto flip = [&](std::size_t at) {
        std::string m = good;
        m[at] = static_cast<char>(m[at] ^ 0x01);
        return m;
    };
    // The magic rows expect their own message although the CRC might no longer fit either, so the
    // magic values must be checked before the CRC.
    const std::vector<Case> cases = {
        {"empty", "", "shorter than its header"},
        {"magic", flip(0), "wrong magic values"},
        {"second magic", flip(13), "wrong magic values"},
        {"payload bit", flip(100), "CRC mismatch"},
        {"truncated", good.substr(0, good.size() - 4), "CRC mismatch"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_signature(c.message);
        EXPECT_FALSE(decoded.ok()) << c.name;
        EXPECT_EQ(decoded.error, std::string("Not a valid signature: ") + c.error) << c.name;
    }
    // These two fail before any message is decoded: one has another media type, the other has
    // characters outside the base64 alphabet.
    EXPECT_FALSE(decode_signature_uri("data:text/plain;base64,AAAA").ok());
    EXPECT_FALSE(decode_signature_uri("data:audio/vnd.shazam.sig;base64,@@@@").ok());
}

// Peaks of the vectors, compared with the tolerance their README gives: passes exact,
// magnitudes ±4, frequencies ±1 (or up to 32 lower where the other generator dropped a
// negative correction), and at most 1 % (2 at least) missing or extra per side.
class SignatureVectors : public ::testing::TestWithParam<const char*> {};

TEST_P(SignatureVectors, AgreeWithIndependentGenerator) {
    const std::string dir = TUNVERA_SOURCE_DIR "/tests/data/recognition/";
    std::ifstream pcm_file(dir + GetParam() + ".pcm", std::ios::binary);
    ASSERT_TRUE(pcm_file) << "vector missing";
    std::string bytes((std::istreambuf_iterator<char>(pcm_file)), {});
    std::vector<std::int16_t> pcm(bytes.size() / 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        // Puts each sample together from its low and high byte, so the host's byte order does not
        // matter. Going through unsigned char stops a low byte above 0x7F from spreading its sign:
        // FE FF gives -2.
        pcm[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    std::ifstream json_file(dir + GetParam() + ".peaks.json");
    const auto expected =
        boost::json::parse(std::string((std::istreambuf_iterator<char>(json_file)), {}))
            .as_object();

    const Signature ours = make_signature(pcm);
    EXPECT_EQ(ours.number_samples,
              expected.at("header").at("number_samples").to_number<unsigned>());
    EXPECT_EQ(signature_duration_ms(ours), expected.at("samplems").to_number<unsigned>());

    std::size_t total_theirs = 0;
    std::size_t total_ours = 0;
    std::size_t missing = 0;
    std::size_t extra = 0;
    for (const auto& band_value : expected.at("bands").as_array()) {
        const auto& band = band_value.as_object();
        const auto b = band.at("band").to_number<std::size_t>();
        // Marks our peaks already paired, so that one peak cannot answer for two of theirs; those
        // left unmarked count as extra.
        std::vector<bool> used(ours.bands[b].size(), false);
        for (const auto& p : band.at("peaks").as_array()) {
            const auto pass = p.as_array()[0].to_number<std::uint32_t>();
            const auto mag = p.as_array()[1].to_number<int>();
            const auto freq = p.as_array()[2].to_number<int>();
            // A multiple of 64 lies exactly on a bin and may be a dropped negative correction, so
            // 12288 accepts 12256 to 12289, while 12290 accepts only 12289 to 12291.
            const int lowest = freq % 64 == 0 ? freq - 32 : freq - 1;
            bool found = false;
            for (std::size_t i = 0; i < ours.bands[b].size() && !found; ++i) {
                const Peak& o = ours.bands[b][i];
                if (!used[i] && o.pass == pass && std::abs(o.magnitude - mag) <= 4 &&
                    o.frequency >= lowest && o.frequency <= freq + 1) {
                    used[i] = found = true;
                }
            }
            missing += found ? 0 : 1;
            ++total_theirs;
        }
        extra += static_cast<std::size_t>(std::count(used.begin(), used.end(), false));
        total_ours += ours.bands[b].size();
    }
    // Guards the test itself: with a nearly empty vector the limits below would pass without
    // showing anything.
    EXPECT_GT(total_theirs, 100u);
    // Whole-number division: 250 peaks give 2, 350 give 3, and below 200 the minimum of 2 applies.
    EXPECT_LE(missing, std::max<std::size_t>(2, total_theirs / 100)) << "of " << total_theirs;
    EXPECT_LE(extra, std::max<std::size_t>(2, total_ours / 100)) << "of " << total_ours;
}

INSTANTIATE_TEST_SUITE_P(Recorded, SignatureVectors, ::testing::Values("tones", "speech"),
                         [](const auto& info) { return case_name(info.param); });

// What tunvera-signature prints for `args`, run as a process of its own.
std::string signature_tool_output(std::vector<std::string> args, const std::filesystem::path& out) {
    // Done before argv is filled, because argv points into these strings and an insertion
    // afterwards would move them.
    args.insert(args.begin(), TUNVERA_BINARY_DIR "/tunvera-signature");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The new process finds the end of its arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to the file and truncates it first, so nothing of an
    // earlier, longer run is left in it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: status has a meaning only after waitpid has returned this process. A
    // failed start, an end by signal and a non-zero exit code all count as failure.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "tunvera-signature failed on " << args.back();
        return "";
    }
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every process must send the same bytes for the same audio: an FFT plan chosen by timing
// differs between processes and moves weak peaks and magnitudes.
TEST(SignatureDeterminism, SeparateProcessesGiveIdenticalSignatures) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tunvera-sig-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto tv1 = tv1_input();
    // The stream is a temporary that closes with the statement, so the whole file is on disk
    // before the tool reads it.
    std::ofstream(dir / "tv1.pcm", std::ios::binary)
        .write(reinterpret_cast<const char*>(tv1.data()),
               static_cast<std::streamsize>(tv1.size() * sizeof(std::int16_t)));
    const std::string vectors = TUNVERA_SOURCE_DIR "/tests/data/recognition/";
    for (const std::string& pcm :
         {vectors + "tones.pcm", vectors + "speech.pcm", (dir / "tv1.pcm").string()}) {
        const std::string first = signature_tool_output({"--pcm", pcm}, dir / "first.json");
        // Without this check, runs that all failed would return equal empty texts and pass as
        // identical.
        ASSERT_NE(first.find("data:audio/vnd.shazam.sig;base64,"), std::string::npos) << pcm;
        // Three more processes are compared with the first; the message numbers them 2 to 4.
        for (int run = 0; run < 3; ++run) {
            EXPECT_EQ(signature_tool_output({"--pcm", pcm}, dir / "again.json"), first)
                << pcm << ", run " << run + 2;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tunvera::audio_utils
