#pragma once

// Sample buffers shared by every part of the system: 32-bit float, n samples
// per channel (int32).
//   planar:      channel c at c * n (stereo: n left values, then n right)
//   interleaved: n frames of (left, right)
// Buffers come from malloc and are released by the receiver with free();
// a function that fails returns null and owns nothing.

#include <cstdint>
#include <cstddef>

// Sample format of written WAV data; also the WAV values of output_format
// and of the programs' --format options.
enum WavFormat {
    wav16 = 0,
    wav24 = 1,
    wav32 = 2,
};

// malloc of count floats that never answers null for count 0, so that an
// empty result is still a success.
float * audio_alloc(size_t count);

// New interleaved copy of planar stereo, or null.
float * audio_interleave(const float * planar, int n);

// "mp3" or null: is_mp3 = true. "wav16"/"wav24"/"wav32": is_mp3 = false and
// the format. Anything else: false, outputs untouched.
bool audio_parse_output_format(const char * text, bool * is_mp3, WavFormat * format);

// How many of the values are NaN or infinite.
int64_t audio_count_nonfinite(const float * values, int64_t count);

// NaN and infinite samples become 0. Run before any encoder, so that no
// float-to-int conversion or comparison sees them.
void audio_zero_nonfinite(float * samples, int64_t count);

// Scales in place so that the (1 - peak_clip / 1e6) quantile of |x| becomes
// full scale, clamping to [-1, 1]; peak_clip is clamped to 0..999. Non-finite
// samples are zeroed first. Silence (reference below 1e-6) is left alone.
void audio_peak_normalize(float * samples, int64_t count, int peak_clip);
