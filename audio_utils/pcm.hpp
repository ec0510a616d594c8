#pragma once
// The audio the signature is made from: an MP3 decoded in-process, mixed to mono, resampled
// to 16 kHz and cut to the clip window.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/outcome.hpp"

namespace tunvera::audio_utils {

// 12 s at 16 kHz: the service stops matching from 15 s up.
inline constexpr std::size_t CLIP_WINDOW_SAMPLES = 192000;

// The clip window of the MP3 file at `path` as 16 kHz mono int16 (channels averaged,
// band-limited resampling, rounded and clipped): the same samples as
// clip_window(decode_mp3_mono_16k(path)) up to ±1 from the resampler's rounding. Only the
// window (and a tenth of a second around it) is decoded, by seeking, so time and memory stay
// the same whatever the clip's length. Fails as decode_mp3_mono_16k does.
Outcome<std::vector<std::int16_t>> decode_clip_window(const std::string& path);

// Decodes the whole MP3 file at `path` to 16 kHz mono int16 (channels averaged, band-limited
// resampling, rounded and clipped). Fails with a text naming the file when it cannot be read
// or holds no MP3 audio.
Outcome<std::vector<std::int16_t>> decode_mp3_mono_16k(const std::string& path);

// The part of `samples` that is signed: the middle 12 s of a longer clip, or the whole clip
// zero-padded at the end to 12 s.
std::vector<std::int16_t> clip_window(std::vector<std::int16_t> samples);

}  // namespace tunvera::audio_utils
