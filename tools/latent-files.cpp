/*
 * Stores latent frames as raw floats or as quantised records, and reads either kind back to
 * floats. The quantised writers share one routine: each frame gets its own scale from its largest
 * magnitude, kept as a half float ahead of the 8- or 4-bit values. The reader tells the kinds
 * apart by the first four bytes, checks the size against the layout before allocating, and
 * multiplies each stored value by its frame's scale. Writers build the whole image first and
 * report success only once it is fully written.
 */
#include "latent-files.h"

#include "input-files.h"
#include "partial-file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// 1920 samples at 48000 Hz make 0.04 s, so 25 frames are one second.
const double k_frame_seconds = 1920.0 / 48000.0;

// Copying the bytes is the defined way to see a float's bits; a pointer cast would break the
// aliasing rules.
uint32_t f32_bits(float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    return b;
}

float bits_f32(uint32_t b) {
    float v;
    memcpy(&v, &b, 4);
    return v;
}

void print_summary(const char * verb, const char * path, const char * kind, int n_frames, double bytes) {
    const double d = n_frames * k_frame_seconds;
    // An empty file has no rate: print 0, not 0/0.
    const double rate = d > 0 ? bytes * 8.0 / (d * 1000.0) : 0.0;
    fprintf(stderr, "[Latent] %s %s: %s, %d frames (%.2fs, %.1f KB, %.1f kbit/s)\n", verb, path, kind, n_frames, d,
            bytes / 1024.0, rate);
}

// Halves away from zero; NaN quantises as 0 so that no undefined
// float-to-int conversion happens.
int quantise(float x, float m, int limit) {
    float r = std::round(m * x);
    // An infinite x with m = 0 also gives NaN, so it ends here as 0 too.
    if (!(r == r)) return 0;
    if (r > (float) limit) return limit;
    if (r < (float) -limit) return -limit;
    return (int) r;
}

// amax over a frame, ignoring NaN.
float frame_amax(const float * x) {
    // Comparisons with NaN are false, so a frame of only NaN gives 0, just like a silent one.
    float amax = 0.0f;
    for (int i = 0; i < LATENT_CHANNELS; i++) {
        float a = std::fabs(x[i]);
        if (a > amax) amax = a;
    }
    return amax;
}

// A short write (full disk, size limit) is a failure, not a written file.
bool write_whole(const char * path, const void * data, size_t bytes) {
    PartialFile out = partial_file_open(path, "wb");
    return out.f && partial_file_close(&out, path, bytes == 0 || fwrite(data, 1, bytes, out.f) == bytes);
}

// The file is a 4-byte magic, an int32 frame count and one record per frame. A record is a 2-byte
// scale plus 64 bytes (Q8) or 32 bytes holding two values each (Q4), hence 66 and 34.
bool write_nac(const char * path, const float * latents, int n_frames, bool q8) {
    const int     limit = q8 ? 127 : 7;
    const size_t  rec   = q8 ? 66 : 34;
    std::vector<uint8_t> buf(8 + rec * (size_t) n_frames);
    memcpy(buf.data(), q8 ? "NAC8" : "NAC4", 4);
    int32_t t = n_frames;
    memcpy(buf.data() + 4, &t, 4);
    for (int fr = 0; fr < n_frames; fr++) {
        const float * x     = latents + (size_t) fr * LATENT_CHANNELS;
        uint8_t *     out   = buf.data() + 8 + rec * (size_t) fr;
        const float   amax  = frame_amax(x);
        // The step between stored values. With amax 2.54 and limit 127 it is 0.02 and m is 50, so
        // 1.0 is stored as 50 and read back as about 1.0.
        const float   scale = amax / (float) limit;
        uint16_t      h     = latent_f32_to_f16(scale);
        memcpy(out, &h, 2);
        // An infinite amax gives m = 0, so every value quantises as 0.
        const float m = scale > 0 ? (float) limit / amax : 0.0f;
        int         q[LATENT_CHANNELS];
        for (int i = 0; i < LATENT_CHANNELS; i++) q[i] = quantise(x[i], m, limit);
        if (q8) {
            for (int i = 0; i < LATENT_CHANNELS; i++) out[2 + i] = (uint8_t) (int8_t) q[i];
        } else {
            // The even channel takes the low nibble and the odd one the high nibble: 5 and -3
            // become 0x5 and 0xD, stored as 0xD5. The reader relies on this order.
            for (int j = 0; j < 32; j++) out[2 + j] = (uint8_t) ((q[2 * j] & 0xF) | ((q[2 * j + 1] & 0xF) << 4));
        }
    }
    if (!write_whole(path, buf.data(), buf.size())) return false;
    print_summary("Wrote", path, q8 ? "Q8" : "Q4", n_frames, (double) buf.size());
    return true;
}

}  // namespace

uint16_t latent_f32_to_f16(float v) {
    const uint32_t b    = f32_bits(v);
    const uint32_t sign = (b >> 16) & 0x8000;
    const uint32_t absb = b & 0x7fffffff;
    if (absb > 0x7f800000) return (uint16_t) (sign | 0x7e00);  // NaN
    // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536; the tie goes to
    // even, which here means infinity.
    if (absb >= 0x477ff000) return (uint16_t) (sign | 0x7c00); // rounds to infinity
    // 0x38800000 is 2^-14, the smallest normal half.
    if (absb < 0x38800000) {
        // Subnormal half: add 0.5 (as a float) so the FPU rounds to nearest even.
        float r = bits_f32(absb) + 0.5f;
        // Floats from 0.5 up to 1 are 2^-24 apart, exactly the subnormal half step, so removing
        // the bits of 0.5 leaves the count of steps: 3 * 2^-24 gives 3. Rounding up to 1024 gives
        // 0x400, which is correctly the smallest normal half.
        return (uint16_t) (sign | (f32_bits(r) - 0x3f000000));
    }
    uint32_t mant_odd = (absb >> 13) & 1;
    // The constant is -112 in the exponent field plus 0xfff, modulo 2^32. A dropped part of
    // exactly 0x1000 carries only when mant_odd is 1, which makes the tie go to even. For 1.0,
    // 0x3f800000 becomes 0x07800fff and then 0x3c00.
    uint32_t h        = (absb + 0xc8000fff + mant_odd) >> 13;  // rebias exponent by -112, round to even
    return (uint16_t) (sign | h);
}

float latent_f16_to_f32(uint16_t h) {
    const uint32_t sign = (uint32_t) (h & 0x8000) << 16;
    const uint32_t exp  = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    if (exp == 0) {
        // Covers zero as well as subnormals; negating v keeps the sign of -0.
        float v = (float) mant * (1.0f / 16777216.0f);  // mant * 2^-24
        return sign ? -v : v;
    }
    if (exp == 31) return bits_f32(sign | 0x7f800000 | (mant << 13));
    // 112 is the difference of the exponent biases, 127 - 15: 0x3c00 has exponent 15, which
    // becomes 127, so the result is 1.0.
    return bits_f32(sign | ((exp + 112) << 23) | (mant << 13));
}

bool latent_write_vae(const char * path, const float * latents, int n_frames) {
    const size_t bytes = (size_t) n_frames * LATENT_CHANNELS * sizeof(float);
    if (!write_whole(path, latents, bytes)) return false;
    print_summary("Wrote", path, "f32", n_frames, (double) bytes);
    return true;
}

bool latent_write_nac8(const char * path, const float * latents, int n_frames) {
    return write_nac(path, latents, n_frames, true);
}

bool latent_write_nac4(const char * path, const float * latents, int n_frames) {
    return write_nac(path, latents, n_frames, false);
}

// *n_frames is set only on success; on failure the caller's value stays as it was.
float * latent_read_file(const char * path, int * n_frames) {
    bool not_regular = false;
    FILE * f = input_file_open(path, &not_regular);
    if (!f) {
        fprintf(stderr, "[Latent] Cannot open %s%s\n", path, not_regular ? ": not a regular file" : "");
        return nullptr;
    }
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    // Sizes are 32-bit signed counts: 2 GiB and more is not a latent file.
    if (size > 0x7fffffffL) {
        fprintf(stderr, "[Latent] File too large: %s (2 GiB or more)\n", path);
        fclose(f);
        return nullptr;
    }
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fprintf(stderr, "[Latent] Cannot open %s\n", path);
        fclose(f);
        return nullptr;
    }
    char magic[4] = { 0, 0, 0, 0 };
    // A file under 8 bytes keeps the zero magic and falls to the raw branch, where size 0 reads as
    // no frames and 1 to 7 bytes are refused.
    if (size >= 8 && fread(magic, 1, 4, f) != 4) {
        fclose(f);
        return nullptr;
    }
    const bool q8 = memcmp(magic, "NAC8", 4) == 0;
    const bool q4 = memcmp(magic, "NAC4", 4) == 0;
    float *    out = nullptr;
    int        T   = 0;
    if (q8 || q4) {
        int32_t t32;
        if (fread(&t32, 1, 4, f) != 4) {
            fclose(f);
            return nullptr;
        }
        const long long rec      = q8 ? 66 : 34;
        // Computed in 64 bits so that a large count in the header cannot overflow. Two Q8 frames
        // expect 2 * 66 + 8 = 140 bytes.
        const long long expected = rec * (long long) t32 + 8;
        // The match also bounds the count by the real file size before anything is allocated from
        // it.
        if (t32 < 0 || expected != (long long) size) {
            fprintf(stderr, "[Latent] %s size mismatch: expected %ld, got %ld\n", q8 ? "Q8" : "Q4", (long) expected,
                    size);
            fclose(f);
            return nullptr;
        }
        T   = t32;
        // The extra byte keeps the request above zero, so null means out of memory even for no
        // frames.
        out = (float *) malloc((size_t) T * LATENT_CHANNELS * sizeof(float) + 1);
        if (!out) {
            fprintf(stderr, "[Latent] OOM allocating %s decode buffer for %u frames\n", q8 ? "Q8" : "Q4",
                    (unsigned) T);
            fclose(f);
            return nullptr;
        }
        uint8_t r[66];
        for (int fr = 0; fr < T; fr++) {
            if (fread(r, 1, (size_t) rec, f) != (size_t) rec) {
                free(out);
                fclose(f);
                return nullptr;
            }
            uint16_t h;
            memcpy(&h, r, 2);
            const float scale = latent_f16_to_f32(h);
            float *     x     = out + (size_t) fr * LATENT_CHANNELS;
            if (q8) {
                // The cast to int8_t restores the sign: byte 0xFD is -3, not 253.
                for (int i = 0; i < LATENT_CHANNELS; i++) x[i] = (float) (int8_t) r[2 + i] * scale;
            } else {
                for (int j = 0; j < 32; j++) {
                    // Sign-extend each 4-bit two's-complement nibble.
                    int lo = r[2 + j] & 0xF, hi = r[2 + j] >> 4;
                    x[2 * j]     = (float) (lo >= 8 ? lo - 16 : lo) * scale;
                    x[2 * j + 1] = (float) (hi >= 8 ? hi - 16 : hi) * scale;
                }
            }
        }
    } else {
        if (size % 256 != 0) {
            fprintf(stderr, "[Latent] File size %ld not a multiple of %d (64 * f32)\n", size, 256);
            fclose(f);
            return nullptr;
        }
        T   = (int) (size / 256);
        out = (float *) malloc((size_t) size + 1);
        if (!out) {
            fprintf(stderr, "[Latent] OOM allocating f32 decode buffer (%ld bytes)\n", size);
            fclose(f);
            return nullptr;
        }
        // The magic check has consumed four bytes that are sample data in a raw file, so reading
        // starts over.
        if (fseek(f, 0, SEEK_SET) != 0 || fread(out, 1, (size_t) size, f) != (size_t) size) {
            free(out);
            fclose(f);
            return nullptr;
        }
    }
    fclose(f);
    print_summary("Read", path, q8 ? "Q8" : q4 ? "Q4" : "f32", T, (double) size);
    *n_frames = T;
    return out;
}
