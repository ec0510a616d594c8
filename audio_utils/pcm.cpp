#include "audio_utils/pcm.hpp"

#include <fcntl.h>
#include <mpg123.h>
#include <soxr.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

#include "core/files.hpp"

namespace tunvera::audio_utils {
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

using Samples = Outcome<std::vector<std::int16_t>>;

using Done = Outcome<void>;

// A clip that does not decode is one that ffmpeg did not cut usably, not a file error.
Done undecodable(const std::string& path, const std::string& why) {
    return Done::failure(FailureKind::tool_error,
                         "The clip " + path + " could not be decoded as MP3: " + why);
}

// mpg123 reads each frame's header and then its body, two system calls per frame, and its
// length scan and seeks read every frame. Reading in blocks makes that a few hundred calls
// for a long clip. The file's offset is always block_start + filled.
struct BlockReader {
    int fd = -1;
    std::vector<unsigned char> block = std::vector<unsigned char>(1 << 16);
    off_t block_start = 0;   // file offset of block[0]
    std::size_t filled = 0;  // bytes of the block read from the file
    std::size_t at = 0;      // next byte to hand out
};

mpg123_ssize_t block_read(void* handle, void* out, std::size_t count) {
    auto& r = *static_cast<BlockReader*>(handle);
    auto* to = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < count) {
        if (r.at == r.filled) {
            r.block_start += static_cast<off_t>(r.filled);
            r.at = r.filled = 0;
            ssize_t got = 0;
            do {
                got = ::read(r.fd, r.block.data(), r.block.size());
            } while (got < 0 && errno == EINTR);
            if (got < 0)
                return done > 0 ? static_cast<mpg123_ssize_t>(done) : -1;
            if (got == 0)
                break;
            r.filled = static_cast<std::size_t>(got);
        }
        const std::size_t n = std::min(count - done, r.filled - r.at);
        std::memcpy(to + done, r.block.data() + r.at, n);
        r.at += n;
        done += n;
    }
    return static_cast<mpg123_ssize_t>(done);
}

off_t block_seek(void* handle, off_t offset, int whence) {
    auto& r = *static_cast<BlockReader*>(handle);
    off_t target = offset;
    if (whence == SEEK_CUR) {
        target = r.block_start + static_cast<off_t>(r.at) + offset;
    } else if (whence != SEEK_SET) {
        target = ::lseek(r.fd, offset, whence);
        if (target < 0)
            return target;
        r.block_start = target;
        r.filled = r.at = 0;
        return target;
    }
    if (target >= r.block_start && target <= r.block_start + static_cast<off_t>(r.filled)) {
        r.at = static_cast<std::size_t>(target - r.block_start);
        return target;
    }
    if (::lseek(r.fd, target, SEEK_SET) < 0)
        return -1;
    r.block_start = target;
    r.filled = r.at = 0;
    return target;
}

// An open MP3 file. The fd is closed after the handle (declared first, destroyed last).
struct Mp3 {
    files::Fd file;
    BlockReader reader;
    std::unique_ptr<mpg123_handle, Mpg123Close> handle;
    long rate = 0;
    int channels = 0;
};

// Opens `path` for float output and reads its first frame's format.
Done open_mp3(Mp3& mp3, const std::string& path) {
    mp3.file = files::open_own(path);
    if (!mp3.file) {
        const int err = errno;
        return files::system_failure("Could not read the clip " + path, err);
    }
    mp3.reader.fd = mp3.file.get();
    int err = MPG123_OK;
    mp3.handle.reset(mpg123_new(nullptr, &err));
    mpg123_handle* mh = mp3.handle.get();
    if (!mh)
        return undecodable(path, mpg123_plain_strerror(err));
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Floats keep the decoder's full precision until the final rounding to int16.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (std::size_t i = 0; i < rate_count; ++i)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    int encoding = 0;
    if (mpg123_replace_reader_handle(mh, block_read, block_seek, nullptr) != MPG123_OK ||
        mpg123_open_handle(mh, &mp3.reader) != MPG123_OK ||
        mpg123_getformat(mh, &mp3.rate, &mp3.channels, &encoding) != MPG123_OK) {
        return undecodable(path, mpg123_strerror(mh));
    }
    return Done::success();
}

// The 16 kHz int16 samples kept from a resampled stream: the first `skip` are dropped and at
// most `limit` kept.
struct Kept {
    std::size_t skip = 0;
    std::size_t limit = static_cast<std::size_t>(-1);
    std::vector<std::int16_t> samples;

    bool full() const { return samples.size() >= limit; }
    void take(const float* resampled, std::size_t count) {
        const std::size_t dropped = std::min(skip, count);
        skip -= dropped;
        count = std::min(count - dropped, limit - samples.size());
        // mpg123's floats are int16 values divided by 32768.
        for (std::size_t i = 0; i < count; ++i) {
            const float v = std::nearbyint(resampled[dropped + i] * 32768.0f);
            samples.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
        }
    }
};

struct SoxrDelete {
    void operator()(soxr_t r) const { soxr_delete(r); }
};

// Decodes `count` source samples (all when negative) from the current position, averages the
// channels and resamples them into `kept` as one stream, a frame at a time, so that memory
// does not grow with the length. A damaged tail ends the audio early.
Done decode_into(Mp3& mp3, const std::string& path, long long count, Kept& kept) {
    mpg123_handle* mh = mp3.handle.get();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    const std::unique_ptr<soxr, SoxrDelete> resampler(
        soxr_create(static_cast<double>(mp3.rate), TARGET_RATE, 1, &error, &io, &quality, nullptr));
    const std::string resample_failed = "Could not resample the clip " + path + ": ";
    if (!resampler)
        return Done::failure(FailureKind::tool_error, resample_failed + error);

    std::vector<float> out(1 << 13);
    // Feeds `n` mono samples to the resampler, or the end of the stream when `in` is null.
    auto feed = [&](const float* in, std::size_t n) -> Done {
        while (!kept.full()) {
            std::size_t used = 0;
            std::size_t made = 0;
            if (const soxr_error_t e =
                    soxr_process(resampler.get(), in, n, &used, out.data(), out.size(), &made)) {
                return Done::failure(FailureKind::tool_error, resample_failed + e);
            }
            kept.take(out.data(), made);
            if (in) {
                in += used;
                n -= used;
                if (n == 0 || (used == 0 && made == 0))
                    break;
            } else if (made == 0) {
                break;
            }
        }
        return Done::success();
    };

    std::vector<unsigned char> buffer(1 << 16);
    std::vector<float> mono(buffer.size() / sizeof(float));
    long long left = count < 0 ? std::numeric_limits<long long>::max() : count;
    bool decoded_any = false;
    while (left > 0 && !kept.full()) {
        std::size_t got = 0;
        const int rc = mpg123_read(mh, buffer.data(), buffer.size(), &got);
        if (rc == MPG123_NEW_FORMAT) {
            long rate = 0;
            int encoding = 0;
            if (mpg123_getformat(mh, &rate, &mp3.channels, &encoding) != MPG123_OK)
                return undecodable(path, mpg123_strerror(mh));
            if (rate != mp3.rate)
                return undecodable(path, "the sample rate changes inside the file");
        }
        const auto* frames = reinterpret_cast<const float*>(buffer.data());
        const auto channels = static_cast<std::size_t>(mp3.channels);
        const std::size_t take = static_cast<std::size_t>(
            std::min<long long>(left, static_cast<long long>(got / sizeof(float) / channels)));
        if (channels == 2) {
            for (std::size_t i = 0; i < take; ++i)
                mono[i] = (frames[2 * i] + frames[2 * i + 1]) / 2.0f;
        } else {
            std::copy_n(frames, take, mono.data());
        }
        if (take > 0) {
            decoded_any = true;
            left -= static_cast<long long>(take);
            if (auto fed = feed(mono.data(), take); !fed.ok())
                return fed;
        }
        if (rc == MPG123_DONE)
            break;
        if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
            // A damaged tail still leaves the audio before it usable.
            if (decoded_any)
                break;
            return undecodable(path, mpg123_strerror(mh));
        }
    }
    if (!decoded_any)
        return undecodable(path, "it holds no audio");
    return feed(nullptr, 0);
}

// Samples soxr makes at 16 kHz from `count` samples at `rate` (it rounds to the nearest).
long long resampled_length(long long count, long rate) {
    return (2 * count * TARGET_RATE + rate) / (2 * rate);
}

}  // namespace

Samples decode_mp3_mono_16k(const std::string& path) {
    Mp3 mp3;
    Kept kept;
    auto done = open_mp3(mp3, path);
    if (done.ok())
        done = decode_into(mp3, path, -1, kept);
    if (!done.ok())
        return Samples::failure_of(done);
    return Samples::success(std::move(kept.samples));
}

Samples decode_clip_window(const std::string& path) {
    Mp3 mp3;
    if (auto opened = open_mp3(mp3, path); !opened.ok())
        return Samples::failure_of(opened);
    mpg123_handle* mh = mp3.handle.get();
    // The scan reads frame headers only: an exact length and a seek index, without decoding.
    if (mpg123_scan(mh) != MPG123_OK)
        return Samples::failure_of(undecodable(path, mpg123_strerror(mh)));
    const long long length = mpg123_length(mh);
    const long rate = mp3.rate;
    const long long length_16k = length > 0 ? resampled_length(length, rate) : 0;
    Kept kept;
    kept.limit = CLIP_WINDOW_SAMPLES;
    long long begin = 0;
    long long end = -1;  // to the end
    if (length_16k > static_cast<long long>(CLIP_WINDOW_SAMPLES)) {
        // Start where a 16 kHz sample falls exactly on a source sample, so that the resampled
        // window lines up with the one a whole decode gives.
        const long long window_start =
            length_16k / 2 - static_cast<long long>(CLIP_WINDOW_SAMPLES / 2);
        const long common = std::gcd(rate, TARGET_RATE);
        const long long step_16k = TARGET_RATE / common;
        const long long step_source = rate / common;
        const long long margin_16k = TARGET_RATE / MARGIN_DIVISOR;
        const long long begin_16k =
            std::max(0LL, (window_start - margin_16k) / step_16k * step_16k);
        const long long window_end = window_start + static_cast<long long>(CLIP_WINDOW_SAMPLES);
        begin = begin_16k / step_16k * step_source;
        end = std::min(length,
                       (window_end * rate + TARGET_RATE - 1) / TARGET_RATE + rate / MARGIN_DIVISOR);
        kept.skip = static_cast<std::size_t>(window_start - begin_16k);
        if (mpg123_seek(mh, static_cast<off_t>(begin), SEEK_SET) != static_cast<off_t>(begin))
            return Samples::failure_of(undecodable(path, mpg123_strerror(mh)));
    }
    if (auto decoded = decode_into(mp3, path, end < 0 ? -1 : end - begin, kept); !decoded.ok())
        return Samples::failure_of(decoded);
    // Short clips are padded to the window; so is a file shorter than its frames promised.
    kept.samples.resize(CLIP_WINDOW_SAMPLES, 0);
    return Samples::success(std::move(kept.samples));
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

}  // namespace tunvera::audio_utils
