// tunvera-signature FILE [--pcm]: prints the signature the recognizer would send for FILE as
// JSON: the data URI ("uri"), "samplems", and the peaks per band read back from the URI.
// An MP3 goes the recognizer's whole way (the clip window decoded, resampled); with --pcm the
// file is raw s16le mono 16 kHz PCM and exactly its samples are signed.
#include <boost/json.hpp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_utils/pcm.hpp"
#include "audio_utils/signature.hpp"
#include "core/files.hpp"
#include "tunvera_version.hpp"

namespace {

using namespace tunvera;

// Reads the whole file first and then joins byte pairs, so an odd length is refused before any
// sample is built. An empty file succeeds with no samples.
Outcome<std::vector<std::int16_t>> read_pcm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Outcome<std::vector<std::int16_t>>::failure(
            FailureKind::file_error, "Could not read " + files::path_reason(path, errno));
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() % 2 != 0) {
        return Outcome<std::vector<std::int16_t>>::failure(
            FailureKind::file_error, path + " is not 16-bit PCM: it has an odd number of bytes");
    }
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Low byte first: 34 12 (hex) gives 0x1234, and FF FF gives 65535, which the outer cast
        // turns into -1. Without the unsigned char casts, a low byte of 80 or more could be
        // sign-extended and overwrite the high byte.
        samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                               (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return Outcome<std::vector<std::int16_t>>::success(std::move(samples));
}

constexpr const char* kUsage =
    "usage: tunvera-signature FILE [--pcm]\n"
    "       tunvera-signature --help | --version\n"
    "  FILE   an MP3 clip (its clip window decoded and resampled to 16 kHz),\n"
    "         or with --pcm raw s16le mono 16 kHz PCM, signed exactly as it is\n";

// Wrong use goes to standard error with exit code 2, apart from 1 for a file that fails; asked-for
// help goes to standard output with 0.
int usage() {
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool pcm = false;
    // Arguments act in order, so --pcm may stand before or after FILE, while help and version end
    // the run as soon as they are reached.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "tunvera-signature " << kVersion << "\n";
            return 0;
        }
        if (arg == "--pcm") {
            pcm = true;
        } else if (!path.empty()) {
            return usage();
        } else {
            path = arg;
        }
    }
    if (path.empty())
        return usage();

    const auto samples = pcm ? read_pcm(path) : audio_utils::decode_clip_window(path);
    if (!samples.ok()) {
        std::cerr << samples.error << "\n";
        return 1;
    }
    const auto signature = audio_utils::make_signature(*samples.value);
    const std::string uri = audio_utils::signature_data_uri(signature);
    // The peaks are taken from the URI just built rather than from the signature in hand, so the
    // output shows what survives encoding. A failed decode ends with 1 before anything is written
    // to standard output.
    const auto decoded = audio_utils::decode_signature_uri(uri);
    if (!decoded.ok()) {
        std::cerr << decoded.error << "\n";
        return 1;
    }

    boost::json::array bands;
    for (std::size_t b = 0; b < decoded.value->bands.size(); ++b) {
        boost::json::array peaks;
        for (const auto& p : decoded.value->bands[b])
            peaks.push_back({p.pass, p.magnitude, p.frequency});
        // Boost.JSON turns a list of pairs that each begin with a string into an object, while the
        // three numbers of a peak above become an array in the order pass, magnitude, frequency.
        bands.push_back({{"band", b}, {"peaks", std::move(peaks)}});
    }
    const boost::json::object out{
        {"uri", uri},
        {"samplems", audio_utils::signature_duration_ms(*decoded.value)},
        {"number_samples", decoded.value->number_samples},
        {"bands", std::move(bands)},
    };
    std::cout << boost::json::serialize(out) << "\n";
    return 0;
}
