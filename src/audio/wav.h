#pragma once

// RIFF/WAVE in memory: the reader takes a whole buffer (an upload or a file),
// the writers return the bytes of a canonical 44-byte-header file.

#include "audio/audio.h"

#include <cstdint>
#include <vector>

enum {
    WAV_HEADER_BYTES = 44,
    WAV_TAG_PCM      = 1,
    WAV_TAG_FLOAT    = 3,
};

// Writes the 44-byte header at out and returns out + 44. Sizes are computed
// modulo 2^32, as the format stores them.
uint8_t * wav_write_header(uint8_t * out, int n, int rate, int channels, int bits, int format_tag);

// Planar stereo in, file bytes out. NaN and infinities are written as 0;
// integer formats clamp to [-1, 1] and scale by 32767 / 8388607 (truncating).
std::vector<uint8_t> wav_encode_pcm16(const float * planar, int n, int rate);
std::vector<uint8_t> wav_encode_pcm24(const float * planar, int n, int rate);
std::vector<uint8_t> wav_encode_f32(const float * planar, int n, int rate);
// The writer of a format: wav24, wav32, anything else 16-bit.
std::vector<uint8_t> wav_encode(const float * planar, int n, int rate, WavFormat format);

// Decodes 16-bit, 24-bit integer or 32-bit float data (plain or extensible
// fmt chunk, any channel count: mono feeds both channels, more than two
// keep the first two; NaN and infinite floats read as 0). A data chunk that
// claims more than the buffer holds gives the whole frames present. Returns
// interleaved stereo, or null with a message.
// Sample rates a WAV may declare: what real recordings use. A rate below
// would make resampling to 48 kHz multiply a small file into gigabytes.
enum { WAV_MIN_RATE = 8000, WAV_MAX_RATE = 384000 };

float * wav_decode(const uint8_t * data, uint64_t size, int * n, int * rate);
// Same, planar.
float * wav_decode_planar(const uint8_t * data, uint64_t size, int * n, int * rate);
