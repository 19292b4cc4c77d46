/*
 * Turns planar stereo floats into the bytes of a WAV file, and reads such bytes back into stereo
 * floats. On the way out, wav_start sizes the vector and writes the header, then the chosen
 * encoder fills in the samples behind it; the two integer encoders share a block step that clamps,
 * scales and interleaves. On the way in, one walk over the chunks collects the format fields,
 * finds a reader by tag and bit depth, and lets a template instance fill an interleaved or a
 * planar buffer. No state is kept between calls.
 */
#include "audio/wav.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Samples are copied to and from the file bytes as they lie in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

// Stores the low byte first; bits above the lowest 16 are dropped.
static inline void put_u16(uint8_t * p, uint32_t v) {
    p[0] = (uint8_t) v;
    p[1] = (uint8_t) (v >> 8);
}

static inline void put_u32(uint8_t * p, uint32_t v) {
    p[0] = (uint8_t) v;
    p[1] = (uint8_t) (v >> 8);
    p[2] = (uint8_t) (v >> 16);
    p[3] = (uint8_t) (v >> 24);
}

static inline uint32_t get_u16(const uint8_t * p) {
    return (uint32_t) p[0] | (uint32_t) p[1] << 8;
}

static inline uint32_t get_u32(const uint8_t * p) {
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

// The caller provides at least 44 writable bytes. The size at offset 4 counts what follows it,
// that is the other 36 header bytes plus the samples: 100 frames of 16-bit stereo give a block of
// 4, 400 data bytes and 436 there.
uint8_t * wav_write_header(uint8_t * out, int n, int rate, int channels, int bits, int format_tag) {
    uint32_t bytes_per_sample = (uint32_t) bits / 8;
    uint32_t block_align      = (uint32_t) channels * bytes_per_sample;
    uint32_t data_bytes       = (uint32_t) n * block_align;
    memcpy(out + 0, "RIFF", 4);
    put_u32(out + 4, 36u + data_bytes);
    memcpy(out + 8, "WAVEfmt ", 8);
    put_u32(out + 16, 16);
    put_u16(out + 20, (uint32_t) format_tag);
    put_u16(out + 22, (uint32_t) channels);
    put_u32(out + 24, (uint32_t) rate);
    put_u32(out + 28, (uint32_t) rate * block_align);
    put_u16(out + 32, block_align);
    put_u16(out + 34, (uint32_t) bits);
    memcpy(out + 36, "data", 4);
    put_u32(out + 40, data_bytes);
    return out + WAV_HEADER_BYTES;
}

// NaN and infinities (all exponent bits set) become 0, then [-1, 1];
// integer masks and plain selects so that the loops vectorise.
static inline float finite_clamped(float x) {
    // The test works on the bits because a NaN fails both comparisons below and would pass the
    // clamp unchanged, and converting it to an integer afterwards is undefined. An infinity
    // becomes 0 too, not full scale.
    uint32_t bits;
    memcpy(&bits, &x, 4);
    bits &= (bits & 0x7f800000u) == 0x7f800000u ? 0u : ~0u;
    memcpy(&x, &bits, 4);
    x = x < -1.0f ? -1.0f : x;
    return x > 1.0f ? 1.0f : x;
}

// Returns a vector of its final size with the header in place, so the encoders only write behind
// it and never grow it. A negative n counts as 0 frames and leaves a file of just the header.
static std::vector<uint8_t> wav_start(int n, int rate, int bits, int tag) {
    size_t frames = n > 0 ? (size_t) n : 0;
    // Two channels per frame: 24-bit samples take 6 bytes a frame, so 10 frames give 44 + 60
    // bytes.
    std::vector<uint8_t> out(WAV_HEADER_BYTES + frames * 2 * (size_t) (bits / 8));
    wav_write_header(out.data(), (int) frames, rate, 2, bits, tag);
    return out;
}

// Integer samples go through a small interleaved block, so that the
// conversion loop vectorises and the packing loop stays simple.
enum { BLOCK_FRAMES = 1024 };

// Writes 2 * count values, left before right. The clamp keeps the product within range of the
// cast, which truncates towards zero: at scale 32767, 0.5 gives 16383 and -1 gives -32767, so
// -32768 is not produced.
static void to_int_block(int32_t * block, const float * left, const float * right, size_t count, float scale) {
    for (size_t i = 0; i < count; i++) {
        block[2 * i]     = (int32_t) (finite_clamped(left[i]) * scale);
        block[2 * i + 1] = (int32_t) (finite_clamped(right[i]) * scale);
    }
}

std::vector<uint8_t> wav_encode_pcm16(const float * planar, int n, int rate) {
    std::vector<uint8_t> out = wav_start(n, rate, 16, WAV_TAG_PCM);
    size_t frames = n > 0 ? (size_t) n : 0;
    uint8_t * dst = out.data() + WAV_HEADER_BYTES;
    int32_t block[2 * BLOCK_FRAMES];
    int16_t narrow[2 * BLOCK_FRAMES];
    for (size_t i0 = 0; i0 < frames; i0 += BLOCK_FRAMES) {
        size_t count = std::min(frames - i0, (size_t) BLOCK_FRAMES);
        // The right channel starts a full channel length after the left one, whatever block is
        // being read.
        to_int_block(block, planar + i0, planar + frames + i0, count, 32767.0f);
        for (size_t i = 0; i < 2 * count; i++) {
            // The values already lie within 16 bits, so narrowing loses nothing.
            narrow[i] = (int16_t) block[i];
        }
        memcpy(dst + 4 * i0, narrow, 4 * count);
    }
    return out;
}

std::vector<uint8_t> wav_encode_pcm24(const float * planar, int n, int rate) {
    std::vector<uint8_t> out = wav_start(n, rate, 24, WAV_TAG_PCM);
    size_t frames = n > 0 ? (size_t) n : 0;
    uint8_t * dst = out.data() + WAV_HEADER_BYTES;
    int32_t block[2 * BLOCK_FRAMES];
    for (size_t i0 = 0; i0 < frames; i0 += BLOCK_FRAMES) {
        size_t count = std::min(frames - i0, (size_t) BLOCK_FRAMES);
        to_int_block(block, planar + i0, planar + frames + i0, count, 8388607.0f);
        for (size_t i = 0; i < count; i++) {
            // Left fills bits 0 to 23 and right bits 24 to 47. The mask cuts the sign extension
            // off, so -1 becomes 0xffffff and cannot spill into the other channel. The two top
            // bytes stay zero; an 8-byte store puts them where the next frame then overwrites
            // them, which is why frames must be written in ascending order.
            uint64_t frame = (uint64_t) ((uint32_t) block[2 * i] & 0xffffffu) |
                             (uint64_t) ((uint32_t) block[2 * i + 1] & 0xffffffu) << 24;
            // one 8-byte store per 6-byte frame; the last must not run past the end
            memcpy(dst + 6 * (i0 + i), &frame, i0 + i + 1 < frames ? 8 : 6);
        }
    }
    return out;
}

// Sample bits are copied without scaling, so finite values beyond [-1, 1] survive in the file.
std::vector<uint8_t> wav_encode_f32(const float * planar, int n, int rate) {
    std::vector<uint8_t> out = wav_start(n, rate, 32, WAV_TAG_FLOAT);
    size_t frames = n > 0 ? (size_t) n : 0;
    const float * left  = planar;
    const float * right = planar + frames;
    uint8_t * dst = out.data() + WAV_HEADER_BYTES;
    for (size_t i = 0; i < frames; i++) {
        uint32_t pair[2];
        memcpy(&pair[0], &left[i], 4);
        memcpy(&pair[1], &right[i], 4);
        // unclamped, but a non-finite value still becomes 0
        pair[0] = (pair[0] & 0x7f800000u) == 0x7f800000u ? 0 : pair[0];
        pair[1] = (pair[1] & 0x7f800000u) == 0x7f800000u ? 0 : pair[1];
        memcpy(dst + 8 * i, pair, 8);
    }
    return out;
}

std::vector<uint8_t> wav_encode(const float * planar, int n, int rate, WavFormat format) {
    switch (format) {
        case wav24: return wav_encode_pcm24(planar, n, rate);
        case wav32: return wav_encode_f32(planar, n, rate);
        default:    return wav_encode_pcm16(planar, n, rate);
    }
}

// Integers are divided by a power of two, so the most negative value gives exactly -1 and the
// largest positive one stays just below 1. The encoders scale by one less, so a 1.0 written as 16
// bits reads back as 32767 / 32768.
static inline float load_sample(const uint8_t * p, int bytes) {
    if (bytes == 2) {
        int16_t v;
        memcpy(&v, p, 2);
        return (float) v * (1.0f / 32768.0f);
    }
    if (bytes == 3) {
        // The three bytes go into the top of the word so that the shift back by 8 copies the sign:
        // ff ff ff becomes 0xffffff00 and then -1.
        int32_t v = (int32_t) ((uint32_t) p[0] << 8 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 24) >> 8;
        return (float) v * (1.0f / 8388608.0f);
    }
    // a NaN or an infinity in a file would poison every encoder downstream
    uint32_t bits;
    memcpy(&bits, p, 4);
    bits &= (bits & 0x7f800000u) == 0x7f800000u ? 0u : ~0u;
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

// The first two channels of every frame (mono: the one twice) into an
// interleaved or a planar buffer, straight from the file bytes.
template <int BYTES, bool PLANAR>
static void decode_frames(float * out, const uint8_t * src, size_t frames, uint32_t channels) {
    // Both layouts use one loop: planar advances by 1 with right a channel length away,
    // interleaved advances by 2 with right one float after left. The buffer must hold 2 * frames
    // floats.
    float * left  = out;
    float * right = PLANAR ? out + frames : out + 1;
    const size_t step = PLANAR ? 1 : 2;
    auto run = [&](size_t stride, size_t right_offset) {
        for (size_t i = 0; i < frames; i++) {
            left[i * step]  = load_sample(src + i * stride, BYTES);
            right[i * step] = load_sample(src + i * stride + right_offset, BYTES);
        }
    };
    if (channels == 2) {
        run(2 * BYTES, BYTES);  // constant strides: the common case vectorises
    } else {
        // With one channel the offset is 0, so left and right load the same sample. With more than
        // two, the stride skips the rest of the frame.
        run((size_t) BYTES * channels, channels > 1 ? BYTES : 0);
    }
}

typedef void (*DecodeFn)(float *, const uint8_t *, size_t, uint32_t);

// A row applies only when tag and bits both match, so 8-bit or 32-bit integer PCM finds none. The
// bytes field must equal the first template argument of its two functions, since it determines the
// frame count they are given.
static const struct {
    uint32_t tag, bits, bytes;
    const char * name;
    DecodeFn interleaved, planar;
} wav_readers[] = {
    { WAV_TAG_PCM, 16, 2, "PCM16", decode_frames<2, false>, decode_frames<2, true> },
    { WAV_TAG_PCM, 24, 3, "PCM24", decode_frames<3, false>, decode_frames<3, true> },
    { WAV_TAG_FLOAT, 32, 4, "F32", decode_frames<4, false>, decode_frames<4, true> },
};

// Walks the chunks and returns at the first data chunk that follows a usable fmt chunk. Both
// outputs are zeroed first and set only on success, so they read 0 whenever null is returned. The
// buffer comes from audio_alloc and passes to the caller.
static float * wav_decode_to(const uint8_t * data, uint64_t size, int * n, int * rate, bool planar) {
    *n = 0;
    *rate = 0;
    if (!data || size <= 11 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
        fprintf(stderr, "[WAV] Not a valid WAV buffer\n");
        return nullptr;
    }
    uint32_t tag = 0, channels = 0, sample_rate = 0, bits = 0, subformat = 0;
    uint64_t offset = 12;
    // offset never exceeds size + 2^32 + 9, so none of this overflows
    while (offset + 8 <= size) {
        const uint8_t * chunk = data + offset;
        uint64_t chunk_bytes = get_u32(chunk + 4);
        // A chunk that claims too much is cut to the bytes left. Division by the frame size later
        // drops a partial frame: 10 bytes of 16-bit stereo give 2 frames.
        if (chunk_bytes > size - offset - 8) {
            chunk_bytes = size - offset - 8;
        }
        const uint8_t * body = chunk + 8;
        if (memcmp(chunk, "fmt ", 4) == 0 && chunk_bytes >= 16) {
            tag         = get_u16(body);
            channels    = get_u16(body + 2);
            sample_rate = get_u32(body + 4);
            bits        = get_u16(body + 14);
            subformat   = 0;
            // The extensible form keeps the real tag in the first two bytes of its subformat
            // field. An unknown subformat leaves the tag at 0xFFFE, which matches no reader and is
            // then reported below.
            if (tag == 0xFFFE && chunk_bytes >= 40) {
                subformat = get_u16(body + 24);
                if (subformat == WAV_TAG_PCM || subformat == WAV_TAG_FLOAT) {
                    tag = subformat;
                }
            }
        } else if (memcmp(chunk, "data", 4) == 0 && channels > 0) {
            const auto * reader = &wav_readers[0];
            while (reader < std::end(wav_readers) && (reader->tag != tag || reader->bits != bits)) {
                reader++;
            }
            if (reader == std::end(wav_readers)) {
                fprintf(stderr, "[WAV] Unsupported: format=%u bits=%d subformat=%u\n", tag, (int) bits, subformat);
                return nullptr;
            }
            if (sample_rate < WAV_MIN_RATE || sample_rate > WAV_MAX_RATE) {
                fprintf(stderr, "[WAV] Unsupported sample rate %u Hz (%d to %d Hz)\n", sample_rate, (int) WAV_MIN_RATE,
                        (int) WAV_MAX_RATE);
                return nullptr;
            }
            // at most 2^32 / 2 frames: fits the int32 count
            uint64_t frames = chunk_bytes / ((uint64_t) channels * reader->bytes);
            float * out = audio_alloc(2 * (size_t) frames);
            if (!out) {
                fprintf(stderr, "[WAV] OOM allocating %s buffer for %d samples\n", reader->name, (int) frames);
                return nullptr;
            }
            (planar ? reader->planar : reader->interleaved)(out, body, (size_t) frames, channels);
            *n = (int) frames;
            *rate = (int) sample_rate;
            fprintf(stderr, "[WAV] Read buffer: %d samples, %d Hz, %d ch, %d bit\n",
                    *n, *rate, (int) channels, (int) bits);
            return out;
        }
        // Chunks are padded to an even length: a body of 5 bytes advances by 8 + 5 + 1 = 14.
        offset += 8 + chunk_bytes + (chunk_bytes & 1);
    }
    fprintf(stderr, "[WAV] No audio data in buffer\n");
    return nullptr;
}

float * wav_decode(const uint8_t * data, uint64_t size, int * n, int * rate) {
    return wav_decode_to(data, size, n, rate, false);
}

// Decoded straight into the planar layout: no interleaved copy in between.
float * wav_decode_planar(const uint8_t * data, uint64_t size, int * n, int * rate) {
    return wav_decode_to(data, size, n, rate, true);
}
