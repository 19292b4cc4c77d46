#include "audio/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

int64_t audio_count_nonfinite(const float * values, int64_t count) {
    int64_t bad = 0;
    for (int64_t i = 0; i < count; i++) bad += !std::isfinite(values[i]);
    return bad;
}

void audio_zero_nonfinite(float * samples, int64_t count) {
    for (int64_t i = 0; i < count; i++) {
        uint32_t bits;
        memcpy(&bits, &samples[i], 4);
        // all exponent bits set: NaN or an infinity
        samples[i] = (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : samples[i];
    }
}

// The value at rank k of |x| in ascending order, by radix selection: the
// magnitudes' bit patterns order like the values, so one pass counts them
// by their top 16 bits and only the one bucket that holds rank k is
// selected further. Linear, and the bucket is a small part of a track.
static bool magnitude_at_rank(const float * x, int64_t count, int64_t k, float * out) {
    enum { BUCKET_SHIFT = 15, BUCKETS = 1 << 16 };
    std::vector<int64_t> hist(BUCKETS, 0);
    for (int64_t i = 0; i < count; i++) {
        uint32_t bits;
        memcpy(&bits, &x[i], 4);
        hist[(bits & 0x7fffffffu) >> BUCKET_SHIFT]++;
    }
    uint32_t bucket = 0;
    int64_t below = 0;
    while (below + hist[bucket] <= k) {
        below += hist[bucket++];
    }
    float * members = audio_alloc((size_t) hist[bucket]);
    if (!members) {
        return false;
    }
    int64_t m = 0;
    for (int64_t i = 0; i < count; i++) {
        uint32_t bits;
        memcpy(&bits, &x[i], 4);
        bits &= 0x7fffffffu;
        if (bits >> BUCKET_SHIFT == bucket) {
            memcpy(&members[m++], &bits, 4);
        }
    }
    std::nth_element(members, members + (k - below), members + m);
    *out = members[k - below];
    free(members);
    return true;
}

void audio_peak_normalize(float * samples, int64_t count, int peak_clip) {
    if (count < 1) {
        return;
    }
    // before the selection: NaN compares with nothing, and infinities
    // would make the whole track silent
    audio_zero_nonfinite(samples, count);
    int p = std::min(999, std::max(0, peak_clip));
    int64_t k = (int64_t) ((1.0 - p / 1000000.0) * (double) (count - 1));
    float ref = 0.0f;
    if (!magnitude_at_rank(samples, count, k, &ref)) {
        fprintf(stderr, "[Audio] OOM allocating normalisation buffer for %lld samples\n", (long long) count);
        return;
    }
    if (ref < 1e-6f) {
        return;
    }
    float gain = 1.0f / ref;
    for (int64_t i = 0; i < count; i++) {
        samples[i] = std::min(1.0f, std::max(-1.0f, samples[i] * gain));
    }
}
