#include "audio/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

float * audio_alloc(size_t count) {
    return (float *) malloc(count > 0 ? count * sizeof(float) : 1);
}

float * audio_interleave(const float * planar, int n) {
    size_t frames = n > 0 ? (size_t) n : 0;
    float * out = audio_alloc(2 * frames);
    if (!out) {
        fprintf(stderr, "[Audio] OOM allocating interleaved buffer for %d samples\n", n);
        return nullptr;
    }
    const float * left  = planar;
    const float * right = planar + frames;
    for (size_t i = 0; i < frames; i++) {
        out[2 * i]     = left[i];
        out[2 * i + 1] = right[i];
    }
    return out;
}

bool audio_parse_output_format(const char * text, bool * is_mp3, WavFormat * format) {
    static const struct { const char * name; WavFormat format; } wav_names[] = {
        { "wav16", wav16 },
        { "wav24", wav24 },
        { "wav32", wav32 },
    };
    if (!text || strcmp(text, "mp3") == 0) {
        *is_mp3 = true;
        return true;
    }
    for (const auto & w : wav_names) {
        if (strcmp(text, w.name) == 0) {
            *is_mp3 = false;
            *format = w.format;
            return true;
        }
    }
    return false;
}

void audio_zero_nonfinite(float * samples, int64_t count) {
    for (int64_t i = 0; i < count; i++) {
        uint32_t bits;
        memcpy(&bits, &samples[i], 4);
        // all exponent bits set: NaN or an infinity
        samples[i] = (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : samples[i];
    }
}

void audio_peak_normalize(float * samples, int64_t count, int peak_clip) {
    if (count < 1) {
        return;
    }
    audio_zero_nonfinite(samples, count);
    int p = std::min(999, std::max(0, peak_clip));
    float * mag = audio_alloc((size_t) count);
    if (!mag) {
        fprintf(stderr, "[Audio] OOM allocating normalisation buffer for %lld samples\n", (long long) count);
        return;
    }
    for (int64_t i = 0; i < count; i++) {
        mag[i] = fabsf(samples[i]);
    }
    int64_t k = (int64_t) ((1.0 - p / 1000000.0) * (double) (count - 1));
    std::nth_element(mag, mag + k, mag + count);
    float ref = mag[k];
    free(mag);
    if (ref < 1e-6f) {
        return;
    }
    float gain = 1.0f / ref;
    for (int64_t i = 0; i < count; i++) {
        samples[i] = std::min(1.0f, std::max(-1.0f, samples[i] * gain));
    }
}
