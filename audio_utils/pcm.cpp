#include "audio_utils/pcm.hpp"

#include <fcntl.h>
#include <mpg123.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

namespace tunvera::audio {
namespace {

constexpr long TARGET_RATE = 16000;
// Decoded beyond each end of the window, so that neither the resampler's start nor its end
// falls inside it.
constexpr long MARGIN_DIVISOR = 10;  // a tenth of a second

struct Mpg123Close {
    void operator()(mpg123_handle* h) const {
        mpg123_close(h);
        mpg123_delete(h);
    }
};

struct FdClose {
    int fd;
    ~FdClose() {
        if (fd >= 0)
            ::close(fd);
    }
};

using Samples = Outcome<std::vector<std::int16_t>>;

Samples undecodable(const std::string& path, const std::string& why) {
    return Samples::failure("The clip " + path + " could not be decoded as MP3: " + why);
}

// An open MP3 file. The fd is closed after the handle (declared first, destroyed last).
struct Mp3 {
    FdClose file{-1};
    std::unique_ptr<mpg123_handle, Mpg123Close> handle;
    long rate = 0;
    int channels = 0;
};

// Opens `path` for float output and reads its first frame's format; the error is the
// outcome's text.
std::string open_mp3(Mp3& mp3, const std::string& path) {
    mp3.file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mp3.file.fd < 0)
        return "Could not read the clip " + path + ": " + std::strerror(errno);
    int err = MPG123_OK;
    mp3.handle.reset(mpg123_new(nullptr, &err));
    mpg123_handle* mh = mp3.handle.get();
    if (!mh)
        return undecodable(path, mpg123_plain_strerror(err)).error;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Floats keep the decoder's full precision until the final rounding to int16.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (std::size_t i = 0; i < rate_count; ++i)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    int encoding = 0;
    if (mpg123_open_fd(mh, mp3.file.fd) != MPG123_OK ||
        mpg123_getformat(mh, &mp3.rate, &mp3.channels, &encoding) != MPG123_OK) {
        return undecodable(path, mpg123_strerror(mh)).error;
    }
    return "";
}

// Appends up to `count` (all when negative) samples from the current position, channels
// averaged. A damaged tail ends the audio early; the error is the outcome's text.
std::string read_mono(Mp3& mp3, const std::string& path, long long count,
                      std::vector<float>& mono) {
    mpg123_handle* mh = mp3.handle.get();
    const std::size_t wanted =
        count < 0 ? static_cast<std::size_t>(-1) : mono.size() + static_cast<std::size_t>(count);
    std::vector<unsigned char> buffer(1 << 16);
    while (mono.size() < wanted) {
        std::size_t got = 0;
        const int rc = mpg123_read(mh, buffer.data(), buffer.size(), &got);
        if (rc == MPG123_NEW_FORMAT) {
            long rate = 0;
            int encoding = 0;
            if (mpg123_getformat(mh, &rate, &mp3.channels, &encoding) != MPG123_OK)
                return undecodable(path, mpg123_strerror(mh)).error;
            if (rate != mp3.rate)
                return undecodable(path, "the sample rate changes inside the file").error;
        }
        const float* frames = reinterpret_cast<const float*>(buffer.data());
        const std::size_t channels = static_cast<std::size_t>(mp3.channels);
        const std::size_t available = got / sizeof(float) / channels;
        const std::size_t take = std::min(available, wanted - mono.size());
        for (std::size_t i = 0; i < take; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c)
                sum += frames[i * channels + c];
            mono.push_back(sum / static_cast<float>(channels));
        }
        if (rc == MPG123_DONE)
            break;
        if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
            // A damaged tail still leaves the audio before it usable.
            if (!mono.empty())
                break;
            return undecodable(path, mpg123_strerror(mh)).error;
        }
    }
    return "";
}

// Samples soxr makes at 16 kHz from `count` samples at `rate` (it rounds to the nearest).
long long resampled_length(long long count, long rate) {
    return (2 * count * TARGET_RATE + rate) / (2 * rate);
}

Samples to_16k(const std::vector<float>& mono, long rate, const std::string& path) {
    const double ratio = static_cast<double>(TARGET_RATE) / static_cast<double>(rate);
    std::vector<float> resampled(
        static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) * ratio)) + 16);
    std::size_t produced = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (const soxr_error_t e = soxr_oneshot(static_cast<double>(rate), TARGET_RATE, 1, mono.data(),
                                            mono.size(), nullptr, resampled.data(),
                                            resampled.size(), &produced, &io, &quality, nullptr)) {
        return Samples::failure("Could not resample the clip " + path + ": " + e);
    }
    // mpg123's floats are int16 values divided by 32768.
    std::vector<std::int16_t> out(produced);
    for (std::size_t i = 0; i < produced; ++i) {
        const float v = std::nearbyint(resampled[i] * 32768.0f);
        out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
    return Samples::success(std::move(out));
}

Samples decode_all(Mp3& mp3, const std::string& path) {
    std::vector<float> mono;
    if (std::string error = read_mono(mp3, path, -1, mono); !error.empty())
        return Samples::failure(std::move(error));
    if (mono.empty())
        return undecodable(path, "it holds no audio");
    return to_16k(mono, mp3.rate, path);
}

}  // namespace

Samples decode_mp3_mono_16k(const std::string& path) {
    Mp3 mp3;
    if (std::string error = open_mp3(mp3, path); !error.empty())
        return Samples::failure(std::move(error));
    return decode_all(mp3, path);
}

Samples decode_clip_window(const std::string& path) {
    Mp3 mp3;
    if (std::string error = open_mp3(mp3, path); !error.empty())
        return Samples::failure(std::move(error));
    mpg123_handle* mh = mp3.handle.get();
    // The scan reads frame headers only: an exact length and a seek index, without decoding.
    if (mpg123_scan(mh) != MPG123_OK)
        return undecodable(path, mpg123_strerror(mh));
    const long long length = mpg123_length(mh);
    const long rate = mp3.rate;
    const long long length_16k = length > 0 ? resampled_length(length, rate) : 0;
    if (length_16k <= static_cast<long long>(CLIP_WINDOW_SAMPLES)) {
        auto all = decode_all(mp3, path);
        if (all.ok())
            *all.value = clip_window(std::move(*all.value));
        return all;
    }

    // Start where a 16 kHz sample falls exactly on a source sample, so that the resampled
    // window lines up with the one a whole decode gives.
    const long long window_start = length_16k / 2 - static_cast<long long>(CLIP_WINDOW_SAMPLES / 2);
    const long common = std::gcd(rate, TARGET_RATE);
    const long long step_16k = TARGET_RATE / common;
    const long long step_source = rate / common;
    const long long margin_16k = TARGET_RATE / MARGIN_DIVISOR;
    const long long begin_16k = std::max(0LL, (window_start - margin_16k) / step_16k * step_16k);
    const long long begin = begin_16k / step_16k * step_source;
    const long long window_end = window_start + static_cast<long long>(CLIP_WINDOW_SAMPLES);
    const long long end = std::min(
        length, (window_end * rate + TARGET_RATE - 1) / TARGET_RATE + rate / MARGIN_DIVISOR);

    if (mpg123_seek(mh, static_cast<off_t>(begin), SEEK_SET) != static_cast<off_t>(begin))
        return undecodable(path, mpg123_strerror(mh));
    std::vector<float> mono;
    mono.reserve(static_cast<std::size_t>(end - begin));
    if (std::string error = read_mono(mp3, path, end - begin, mono); !error.empty())
        return Samples::failure(std::move(error));
    if (mono.empty())
        return undecodable(path, "it holds no audio");
    auto part = to_16k(mono, rate, path);
    if (!part.ok())
        return part;
    const auto& resampled = *part.value;
    // A file shorter than its header claims leaves the rest of the window silent.
    std::vector<std::int16_t> window(CLIP_WINDOW_SAMPLES, 0);
    const std::size_t from = static_cast<std::size_t>(window_start - begin_16k);
    if (from < resampled.size()) {
        const std::size_t count = std::min(CLIP_WINDOW_SAMPLES, resampled.size() - from);
        std::copy_n(resampled.begin() + static_cast<std::ptrdiff_t>(from), count, window.begin());
    }
    return Samples::success(std::move(window));
}

std::vector<std::int16_t> clip_window(std::vector<std::int16_t> samples) {
    if (samples.size() <= CLIP_WINDOW_SAMPLES) {
        samples.resize(CLIP_WINDOW_SAMPLES, 0);
        return samples;
    }
    const std::size_t start = samples.size() / 2 - CLIP_WINDOW_SAMPLES / 2;
    return {samples.begin() + static_cast<std::ptrdiff_t>(start),
            samples.begin() + static_cast<std::ptrdiff_t>(start + CLIP_WINDOW_SAMPLES)};
}

}  // namespace tunvera::audio
