#pragma once
// The audio signature the recognition service matches: spectral peaks of 16 kHz mono PCM,
// in four frequency bands, packed into the service's binary layout and sent as a data URI.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

namespace tunvera::audio_utils {

inline constexpr unsigned SIGNATURE_SAMPLE_RATE = 16000;
inline constexpr std::size_t SIGNATURE_FRAME = 2048;
inline constexpr std::size_t SIGNATURE_BINS = SIGNATURE_FRAME / 2 + 1;

struct Peak {
    std::uint32_t pass = 0;       // hop index of the frame the peak sits in
    std::uint16_t magnitude = 0;  // about 1024·log2(64·power)
    std::uint16_t frequency = 0;  // in 1/64 FFT bins
    friend bool operator==(const Peak&, const Peak&) = default;
};

struct Signature {
    std::uint32_t sample_rate = SIGNATURE_SAMPLE_RATE;
    std::uint32_t number_samples = 0;        // PCM samples the signature was made from
    std::array<std::vector<Peak>, 4> bands;  // 250–519, 520–1449, 1450–3499, 3500–5500 Hz
};

// Runs the peak finder over all of `samples` (16 kHz mono). A trailing part-hop is ignored
// but still counts in number_samples.
Signature make_signature(std::span<const std::int16_t> samples);

// Length of the signed audio in whole milliseconds (what the request states).
std::uint32_t signature_duration_ms(const Signature& signature);

// The binary message (header with CRC-32, one block per non-empty band).
std::string encode_signature(const Signature& signature);

// "data:audio/vnd.shazam.sig;base64," followed by the encoded message.
std::string signature_data_uri(const Signature& signature);

// Reads a message made by encode_signature back. Fails with a text naming the first thing
// that is wrong (magic values, CRC, sizes, band blocks, pass order).
Outcome<Signature> decode_signature(std::string_view message);
Outcome<Signature> decode_signature_uri(std::string_view uri);

// Builds the FFT plan; called once at start-up so the first request does not pay for it.
void prepare_signature_fft();

// The analysis window (exposed for self-checks).
const std::array<float, SIGNATURE_FRAME>& signature_window();

// Window, FFT and power scale of one standalone frame, exactly as the generator does them
// (exposed for self-checks of the FFT scale).
std::vector<float> frame_power(std::span<const std::int16_t, SIGNATURE_FRAME> frame);

}  // namespace tunvera::audio_utils
