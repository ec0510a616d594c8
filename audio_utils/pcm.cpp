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

namespace tunvera::audio {
namespace {

constexpr double TARGET_RATE = 16000.0;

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

}  // namespace

Samples decode_mp3_mono_16k(const std::string& path) {
    // The fd is closed after the handle (declared first, destroyed last).
    FdClose file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return Samples::failure("Could not read the clip " + path + ": " + std::strerror(errno));
    }
    int err = MPG123_OK;
    std::unique_ptr<mpg123_handle, Mpg123Close> mh(mpg123_new(nullptr, &err));
    if (!mh)
        return undecodable(path, mpg123_plain_strerror(err));
    mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Floats keep the decoder's full precision until the final rounding to int16.
    mpg123_format_none(mh.get());
    const long* rates = nullptr;
    std::size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (std::size_t i = 0; i < rate_count; ++i) {
        mpg123_format(mh.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    if (mpg123_open_fd(mh.get(), file.fd) != MPG123_OK) {
        return undecodable(path, mpg123_strerror(mh.get()));
    }

    long rate = 0;
    int channels = 0;
    int encoding = 0;
    std::vector<float> mono;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        std::size_t got = 0;
        const int rc = mpg123_read(mh.get(), buffer.data(), buffer.size(), &got);
        if (rc == MPG123_NEW_FORMAT || rate == 0) {
            long new_rate = 0;
            if (mpg123_getformat(mh.get(), &new_rate, &channels, &encoding) != MPG123_OK) {
                return undecodable(path, mpg123_strerror(mh.get()));
            }
            if (rate != 0 && new_rate != rate) {
                return undecodable(path, "the sample rate changes inside the file");
            }
            rate = new_rate;
        }
        const float* frames = reinterpret_cast<const float*>(buffer.data());
        const std::size_t count = got / sizeof(float) / static_cast<std::size_t>(channels);
        for (std::size_t i = 0; i < count; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += frames[i * channels + c];
            mono.push_back(sum / static_cast<float>(channels));
        }
        if (rc == MPG123_DONE)
            break;
        if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
            // A damaged tail still leaves the audio before it usable.
            if (!mono.empty())
                break;
            return undecodable(path, mpg123_strerror(mh.get()));
        }
    }
    if (mono.empty())
        return undecodable(path, "it holds no audio");

    const double ratio = TARGET_RATE / static_cast<double>(rate);
    std::vector<float> resampled(static_cast<std::size_t>(std::ceil(mono.size() * ratio)) + 16);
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
