#include "audio_utils/signature.hpp"

#include <fftw3.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <utility>

namespace tunvera::audio_utils {
namespace {

constexpr std::size_t HOP = 128;
// The reference generators keep 256 frames in each ring. Only lag 45 of the plain ring and
// lags up to 90 of the spread ring are ever read, and every slot is read before the ring
// wraps onto it, so rings of 64 and 128 slots (divisors of 256) give the same values and
// stay in cache. Indices are formed modulo 256 and then masked.
constexpr std::size_t HISTORY = 256;
constexpr std::size_t PLAIN_SLOTS = 64;
constexpr std::size_t SPREAD_SLOTS = 128;
constexpr std::uint32_t FIRST_JUDGED_HOP = 46;
// Bins 10…1014 are judged, but with the sub-bin correction within ±32/64 only bins 32…704 can
// land inside a band, so only those are scanned. They read bins 22…712 of the rings, and
// spreading reads two bins further up: the rings keep the first 720 bins.
constexpr std::size_t FIRST_BIN = 32;
constexpr std::size_t SCANNED_BINS = 680;  // 32…711: a multiple of 8 covering 32…704
constexpr std::size_t KEPT_BINS = 720;
constexpr std::size_t SPREAD_BINS = 716;     // spread values are read up to bin 712
constexpr std::size_t LOWEST_READ_BIN = 16;  // nothing below bin 22 is ever read
constexpr float MIN_PEAK_POWER = 1.0f / 64.0f;

constexpr std::uint32_t MAGIC1 = 0xCAFE2580;
constexpr std::uint32_t MAGIC2 = 0x94119C00;
constexpr std::uint32_t BODY_MARKER = 0x40000000;
constexpr std::uint32_t FIXED_FIELD = 0x007C0000;
constexpr std::uint32_t BAND_TAG = 0x60030040;
constexpr std::size_t HEADER_BYTES = 48;
constexpr std::string_view DATA_URI_PREFIX = "data:audio/vnd.shazam.sig;base64,";

// A peak candidate sits at lag 45 of the plain ring and is compared with the spread ring at
// lag 48 (its reference), in time at lags 48 ± each of TIME_STEPS and in frequency at the
// reference bin k−1 ± each of FREQUENCY_STEPS.
constexpr int REFERENCE_LAG = 48;
constexpr std::array<int, 7> TIME_STEPS = {4, 7, 14, 21, 28, 35, 42};
constexpr std::array<int, 4> FREQUENCY_STEPS = {2, 3, 6, 9};

constexpr std::array<int, 2 * TIME_STEPS.size()> time_neighbour_lags() {
    std::array<int, 2 * TIME_STEPS.size()> lags{};
    for (std::size_t i = 0; i < TIME_STEPS.size(); ++i) {
        lags[2 * i] = REFERENCE_LAG - TIME_STEPS[i];
        lags[2 * i + 1] = REFERENCE_LAG + TIME_STEPS[i];
    }
    return lags;
}
// Offsets from bin k, nearest first: they reject the most candidates.
constexpr std::array<int, 2 * FREQUENCY_STEPS.size()> frequency_neighbour_offsets() {
    std::array<int, 2 * FREQUENCY_STEPS.size()> offsets{};
    for (std::size_t i = 0; i < FREQUENCY_STEPS.size(); ++i) {
        offsets[2 * i] = -1 - FREQUENCY_STEPS[i];
        offsets[2 * i + 1] = -1 + FREQUENCY_STEPS[i];
    }
    return offsets;
}
constexpr auto TIME_NEIGHBOUR_LAGS = time_neighbour_lags();
constexpr auto FREQUENCY_NEIGHBOURS = frequency_neighbour_offsets();
static_assert(TIME_NEIGHBOUR_LAGS.back() + 1 <= static_cast<int>(SPREAD_SLOTS),
              "every time neighbour must still be in the spread ring");

struct SampleRate {
    unsigned hz;
    std::uint32_t id;
};
constexpr std::array<SampleRate, 6> SAMPLE_RATES = {
    {{8000, 1}, {11025, 2}, {16000, 3}, {32000, 4}, {44100, 5}, {48000, 6}}};

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};
using RealBuffer = std::unique_ptr<float[], FftwFree>;
using ComplexBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

// One plan for the process; generators run it on their own (equally aligned) buffers, which
// FFTW allows from any thread. FFTW_ESTIMATE picks the plan without timing candidates, so every
// process gets the same plan and the same rounding (a timed plan changes from run to run and
// with it the weakest peaks), and planning takes microseconds instead of a fifth of a second.
fftwf_plan fft_plan() {
    static const fftwf_plan plan = [] {
        RealBuffer in(fftwf_alloc_real(SIGNATURE_FRAME));
        ComplexBuffer out(fftwf_alloc_complex(SIGNATURE_BINS));
        return fftwf_plan_dft_r2c_1d(static_cast<int>(SIGNATURE_FRAME), in.get(), out.get(),
                                     FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    }();
    return plan;
}

struct FrameFft {
    RealBuffer in{fftwf_alloc_real(SIGNATURE_FRAME)};
    ComplexBuffer out{fftwf_alloc_complex(SIGNATURE_BINS)};

    // Windows one contiguous frame, transforms it and writes bins FROM…TO-1 of its power
    // spectrum to `power`. Fixed trip counts and unaliased pointers let the compiler vectorise
    // these loops.
    template <std::size_t FROM, std::size_t TO>
    void power_of(const float* __restrict frame, float* __restrict power) {
        const float* __restrict window = signature_window().data();
        float* __restrict windowed = in.get();
        for (std::size_t i = 0; i < SIGNATURE_FRAME; ++i)
            windowed[i] = frame[i] * window[i];
        fftwf_execute_dft_r2c(fft_plan(), in.get(), out.get());
        const float* __restrict spectrum = &out[0][0];
        for (std::size_t bin = FROM; bin < TO; ++bin) {
            const float real = spectrum[2 * bin];
            const float imaginary = spectrum[2 * bin + 1];
            const float bin_power = (real * real + imaginary * imaginary) * (1.0f / 131072.0f);
            power[bin] = bin_power > 1e-10f ? bin_power : 1e-10f;
        }
    }
};

// Spreads a new power frame over frequency, spread[bin] = max(power[bin], power[bin+1],
// power[bin+2]), into its own slot and back in time: each of the slots of lags 1, 3 and 6
// takes the max with that value (not a running max), also slots never written yet. One pass
// keeps memory traffic low.
template <std::size_t BINS>
void spread_frame(float* __restrict spread, float* __restrict lag1, float* __restrict lag3,
                  float* __restrict lag6, const float* __restrict power) {
    for (std::size_t bin = 0; bin < BINS; ++bin) {
        const float first_two = power[bin] < power[bin + 1] ? power[bin + 1] : power[bin];
        const float widest = first_two < power[bin + 2] ? power[bin + 2] : first_two;
        spread[bin] = widest;
        lag1[bin] = lag1[bin] < widest ? widest : lag1[bin];
        lag3[bin] = lag3[bin] < widest ? widest : lag3[bin];
        lag6[bin] = lag6[bin] < widest ? widest : lag6[bin];
    }
}

// flag[i]: power[i] passes the first test (at least the threshold and at least the reference
// bin, reference[i + 2]) and beats the two nearest frequency neighbours, reference[i] and
// reference[i + 4]. A cheap vectorised prefilter: full judging is left to the few survivors.
template <std::size_t BINS>
void flag_candidates(std::uint32_t* __restrict flag, const float* __restrict power,
                     const float* __restrict reference) {
    for (std::size_t i = 0; i < BINS; ++i) {
        const float candidate = power[i];
        flag[i] = static_cast<std::uint32_t>(
            (candidate >= MIN_PEAK_POWER ? 1 : 0) & (candidate >= reference[i + 2] ? 1 : 0) &
            (candidate > reference[i] ? 1 : 0) & (candidate > reference[i + 4] ? 1 : 0));
    }
}

double log_magnitude(float power) {
    return std::max(std::log(static_cast<double>(power)), 1.0 / 64.0) * 1477.3 + 6144.0;
}

int band_of(std::int32_t bin64) {
    const std::int32_t hz = bin64 * 125 / 1024;
    if (hz < 250)
        return -1;
    if (hz < 520)
        return 0;
    if (hz < 1450)
        return 1;
    if (hz < 3500)
        return 2;
    if (hz <= 5500)
        return 3;
    return -1;
}

struct Generator {
    // Each sample is kept twice, SIGNATURE_FRAME apart, so that the latest frame is always one
    // contiguous run starting at the oldest sample.
    std::array<float, 2 * SIGNATURE_FRAME> ring{};
    std::size_t ring_pos = 0;
    std::vector<float> plain = std::vector<float>(PLAIN_SLOTS * KEPT_BINS, 0.0f);
    std::vector<float> spread = std::vector<float>(SPREAD_SLOTS * KEPT_BINS, 0.0f);
    std::size_t plain_pos = 0;
    std::size_t spread_pos = 0;
    std::uint32_t hops = 0;
    FrameFft fft;
    Signature out;

    float* plain_row(std::size_t slot) { return &plain[(slot & (PLAIN_SLOTS - 1)) * KEPT_BINS]; }
    float* spread_row(std::size_t slot) { return &spread[(slot & (SPREAD_SLOTS - 1)) * KEPT_BINS]; }

    void reset() {
        ring.fill(0.0f);
        std::fill(plain.begin(), plain.end(), 0.0f);
        std::fill(spread.begin(), spread.end(), 0.0f);
        ring_pos = plain_pos = spread_pos = 0;
        hops = 0;
        out = Signature{};
    }

    void feed_hop(const std::int16_t* samples) {
        for (std::size_t i = 0; i < HOP; ++i) {
            ring[ring_pos + i] = ring[ring_pos + SIGNATURE_FRAME + i] = samples[i];
        }
        ring_pos = (ring_pos + HOP) & (SIGNATURE_FRAME - 1);

        float* power = plain_row(plain_pos);
        fft.power_of<LOWEST_READ_BIN, KEPT_BINS>(ring.data() + ring_pos, power);
        ++plain_pos;

        constexpr std::size_t from = LOWEST_READ_BIN;
        spread_frame<SPREAD_BINS - from>(spread_row(spread_pos) + from,
                                         spread_row(spread_pos + HISTORY - 1) + from,
                                         spread_row(spread_pos + HISTORY - 3) + from,
                                         spread_row(spread_pos + HISTORY - 6) + from, power + from);
        ++spread_pos;

        if (++hops >= FIRST_JUDGED_HOP)
            pick_peaks();
    }

    void pick_peaks() {
        const float* candidate_frame = plain_row(plain_pos + HISTORY - 46);  // lag 45
        const float* reference = spread_row(spread_pos + HISTORY - 1 - REFERENCE_LAG);
        std::array<const float*, TIME_NEIGHBOUR_LAGS.size()> time_neighbours;
        for (std::size_t i = 0; i < time_neighbours.size(); ++i) {
            // The write index has advanced past the newest row, so lag L is L + 1 rows back.
            time_neighbours[i] = spread_row(spread_pos + HISTORY - 1 -
                                            static_cast<std::size_t>(TIME_NEIGHBOUR_LAGS[i]));
        }
        const std::uint32_t pass = hops - FIRST_JUDGED_HOP;

        // The first test rejects most bins; doing it for all bins at once vectorises, and the
        // survivors are then picked out of the flags four at a time.
        std::array<std::uint32_t, SCANNED_BINS> flagged;
        flag_candidates<SCANNED_BINS>(flagged.data(), candidate_frame + FIRST_BIN,
                                      reference + FIRST_BIN - 3);
        for (std::size_t block = 0; block < SCANNED_BINS; block += 4) {
            if ((flagged[block] | flagged[block + 1] | flagged[block + 2] | flagged[block + 3]) ==
                0)
                continue;
            for (std::size_t i = block; i < block + 4; ++i) {
                const std::size_t bin = FIRST_BIN + i;
                if (flagged[i] &&
                    beats_neighbours(candidate_frame[bin], reference, time_neighbours, bin))
                    add_peak(pass, bin, candidate_frame);
            }
        }
    }

    // Strictly above every neighbour; frequency ones first, as they reject more.
    static bool beats_neighbours(
        float power, const float* reference,
        const std::array<const float*, TIME_NEIGHBOUR_LAGS.size()>& time_neighbours,
        std::size_t bin) {
        for (int offset : FREQUENCY_NEIGHBOURS) {
            if (!(power > reference[static_cast<std::ptrdiff_t>(bin) + offset]))
                return false;
        }
        return std::ranges::all_of(time_neighbours,
                                   [&](const float* row) { return power > row[bin - 1]; });
    }

    void add_peak(std::uint32_t pass, std::size_t bin, const float* frame) {
        const double mag = log_magnitude(frame[bin]);
        const double before = log_magnitude(frame[bin - 1]);
        const double after = log_magnitude(frame[bin + 1]);
        const double curvature = 2.0 * mag - before - after;
        // A flat top gives 0/0; the correction is then 0 (a NaN cast would be undefined).
        const double correction = curvature > 0.0 ? (after - before) * 32.0 / curvature : 0.0;
        const std::int32_t bin64 =
            static_cast<std::int32_t>(bin) * 64 + static_cast<std::int32_t>(correction);
        const int band = band_of(bin64);
        if (band < 0)
            return;
        out.bands[static_cast<std::size_t>(band)].push_back(
            Peak{pass, static_cast<std::uint16_t>(mag), static_cast<std::uint16_t>(bin64)});
    }
};

void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void append_u32(std::string& s, std::uint32_t v) {
    s.append(4, '\0');
    put_u32(s, s.size() - 4, v);
}
void append_u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
std::uint32_t get_u32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
std::uint16_t get_u16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}

std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::uint32_t padding_samples(unsigned rate) {
    return rate * 6 / 25;
}

Outcome<Signature> bad(std::string why) {
    return Outcome<Signature>::failure(FailureKind::service_error,
                                       "Not a valid signature: " + std::move(why));
}

}  // namespace

const std::array<float, SIGNATURE_FRAME>& signature_window() {
    // A symmetric Hann window of 2050 points without its two zero ends.
    static const auto window = [] {
        std::array<float, SIGNATURE_FRAME> w{};
        for (std::size_t i = 0; i < SIGNATURE_FRAME; ++i) {
            w[i] = static_cast<float>(
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i + 1) /
                                     static_cast<double>(SIGNATURE_FRAME + 1)));
        }
        return w;
    }();
    return window;
}

void prepare_signature_fft() {
    fft_plan();
    signature_window();
}

std::vector<float> frame_power(std::span<const std::int16_t, SIGNATURE_FRAME> frame) {
    FrameFft fft;
    std::vector<float> samples(frame.begin(), frame.end());
    std::vector<float> power(SIGNATURE_BINS);
    fft.power_of<0, SIGNATURE_BINS>(samples.data(), power.data());
    return power;
}

Signature make_signature(std::span<const std::int16_t> samples) {
    // One per thread, reused: fresh rings would cost more in page faults than zeroing them.
    thread_local const auto generator = std::make_unique<Generator>();
    generator->reset();
    for (std::size_t at = 0; at + HOP <= samples.size(); at += HOP) {
        generator->feed_hop(samples.data() + at);
    }
    generator->out.number_samples = static_cast<std::uint32_t>(samples.size());
    return std::exchange(generator->out, Signature{});
}

std::uint32_t signature_duration_ms(const Signature& signature) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(signature.number_samples) * 1000 /
                                      signature.sample_rate);
}

std::string encode_signature(const Signature& signature) {
    std::uint32_t rate_id = 0;
    for (const auto& r : SAMPLE_RATES) {
        if (r.hz == signature.sample_rate)
            rate_id = r.id;
    }

    std::string m(HEADER_BYTES, '\0');
    put_u32(m, 0, MAGIC1);
    put_u32(m, 12, MAGIC2);
    put_u32(m, 28, rate_id << 27);
    put_u32(m, 40, signature.number_samples + padding_samples(signature.sample_rate));
    put_u32(m, 44, FIXED_FIELD);
    append_u32(m, BODY_MARKER);
    append_u32(m, 0);  // size, filled in below

    for (std::size_t band = 0; band < signature.bands.size(); ++band) {
        const auto& peaks = signature.bands[band];
        if (peaks.empty())
            continue;
        std::string data;
        std::uint32_t previous = 0;
        for (const Peak& peak : peaks) {
            if (peak.pass - previous >= 255) {
                data.push_back(static_cast<char>(0xFF));
                append_u32(data, peak.pass);
                previous = peak.pass;
            }
            data.push_back(static_cast<char>(peak.pass - previous));
            append_u16(data, peak.magnitude);
            append_u16(data, peak.frequency);
            previous = peak.pass;
        }
        append_u32(m, BAND_TAG + static_cast<std::uint32_t>(band));
        append_u32(m, static_cast<std::uint32_t>(data.size()));
        m += data;
        m.append((4 - data.size() % 4) % 4, '\0');
    }

    const auto body_size = static_cast<std::uint32_t>(m.size() - HEADER_BYTES);
    put_u32(m, 8, body_size);
    put_u32(m, 52, body_size);
    put_u32(m, 4, crc_of(std::string_view(m).substr(8)));
    return m;
}

std::string signature_data_uri(const Signature& signature) {
    const std::string message = encode_signature(signature);
    std::string text(4 * ((message.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  static_cast<int>(message.size()));
    text.resize(static_cast<std::size_t>(n));
    return std::string(DATA_URI_PREFIX) + text;
}

Outcome<Signature> decode_signature(std::string_view m) {
    if (m.size() < HEADER_BYTES + 8)
        return bad("shorter than its header");
    if (get_u32(m, 0) != MAGIC1 || get_u32(m, 12) != MAGIC2)
        return bad("wrong magic values");
    if (get_u32(m, 4) != crc_of(m.substr(8)))
        return bad("CRC mismatch");
    const std::uint32_t body_size = get_u32(m, 8);
    if (body_size != m.size() - HEADER_BYTES || get_u32(m, 52) != body_size) {
        return bad("size fields do not match its length");
    }
    if (get_u32(m, 48) != BODY_MARKER)
        return bad("wrong body marker");

    Signature s;
    const std::uint32_t rate_id = get_u32(m, 28) >> 27;
    const auto* const rate = std::find_if(SAMPLE_RATES.begin(), SAMPLE_RATES.end(),
                                          [&](const SampleRate& r) { return r.id == rate_id; });
    if (rate == SAMPLE_RATES.end())
        return bad("unknown sample rate id");
    s.sample_rate = rate->hz;
    const std::uint32_t counted = get_u32(m, 40);
    if (counted < padding_samples(s.sample_rate))
        return bad("sample count below its padding");
    s.number_samples = counted - padding_samples(s.sample_rate);

    std::size_t at = HEADER_BYTES + 8;
    int last_band = -1;
    while (at < m.size()) {
        if (m.size() - at < 8)
            return bad("truncated band header");
        const std::uint32_t tag = get_u32(m, at);
        const std::uint32_t length = get_u32(m, at + 4);
        at += 8;
        const int band = static_cast<int>(tag - BAND_TAG);
        if (tag < BAND_TAG || band > 3 || band <= last_band)
            return bad("unexpected band tag");
        last_band = band;
        const std::size_t padded = (static_cast<std::size_t>(length) + 3) / 4 * 4;
        if (padded > m.size() - at)
            return bad("band longer than the message");
        const std::string_view data = m.substr(at, length);
        at += padded;

        std::uint32_t pass = 0;
        std::size_t i = 0;
        while (i < data.size()) {
            const auto delta = static_cast<unsigned char>(data[i]);
            if (delta == 0xFF) {
                if (data.size() - i < 5)
                    return bad("truncated pass escape");
                const std::uint32_t absolute = get_u32(data, i + 1);
                if (absolute < pass)
                    return bad("pass numbers go down");
                pass = absolute;
                i += 5;
                continue;
            }
            if (data.size() - i < 5)
                return bad("truncated peak");
            pass += delta;
            s.bands[static_cast<std::size_t>(band)].push_back(
                Peak{pass, get_u16(data, i + 1), get_u16(data, i + 3)});
            i += 5;
        }
    }
    return Outcome<Signature>::success(std::move(s));
}

Outcome<Signature> decode_signature_uri(std::string_view uri) {
    if (!uri.starts_with(DATA_URI_PREFIX))
        return bad("not a signature data URI");
    const std::string_view text = uri.substr(DATA_URI_PREFIX.size());
    if (text.size() % 4 != 0)
        return bad("base64 text of a wrong length");
    std::string message(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(message.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return bad("not base64");
    // EVP_DecodeBlock counts the bytes that '=' padding stands for.
    auto size = static_cast<std::size_t>(n);
    if (text.ends_with("==")) {
        size -= 2;
    } else if (text.ends_with("=")) {
        size -= 1;
    }
    message.resize(size);
    return decode_signature(message);
}

}  // namespace tunvera::audio_utils
