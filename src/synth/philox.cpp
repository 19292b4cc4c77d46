/*
 * Produces normal noise values from a seed and an index, with no state carried between them.
 * philox_fill derives the key once, then every index becomes a counter block, ten mixing rounds,
 * two words and one rounded normal value. The result is therefore the same for any thread count.
 */
#include "synth/philox.h"

#include "synth/parallel.h"

#include <cmath>
#include <cstring>

PhiloxKey philox_key(uint64_t seed) {
    return PhiloxKey{ (uint32_t) seed, (uint32_t) (seed >> 32) };
}

void philox4x32_10(const uint32_t c[4], PhiloxKey key, uint32_t out[4]) {
    uint32_t c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
    uint32_t k0 = key.k0, k1 = key.k1;
    for (int round = 0; round < 10; round++) {
        const uint64_t p0 = (uint64_t) 0xD2511F53u * c0;
        const uint64_t p1 = (uint64_t) 0xCD9E8D57u * c2;
        const uint32_t hi0 = (uint32_t) (p0 >> 32), lo0 = (uint32_t) p0;
        const uint32_t hi1 = (uint32_t) (p1 >> 32), lo1 = (uint32_t) p1;
        // Each old word is used before it is overwritten: c1 here before lo1 replaces it, c3 below
        // before lo0 does.
        c0 = hi1 ^ c1 ^ k0;
        c1 = lo1;
        c2 = hi0 ^ c3 ^ k1;
        c3 = lo0;
        k0 += 0x9E3779B9u;
        k1 += 0xBB67AE85u;
    }
    out[0] = c0;
    out[1] = c1;
    out[2] = c2;
    out[3] = c3;
}

float bf16_round(float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    // A tie, low half 0x8000, reaches 0xFFFF when the kept bit is even and carries only when it is
    // odd.
    b = (b + 0x7FFFu + ((b >> 16) & 1u)) & 0xFFFF0000u;
    memcpy(&v, &b, 4);
    return v;
}

float philox_normal_of_words(uint32_t w0, uint32_t w1) {
    // u in (0, 1]: the half-step offset keeps log(u) finite.
    const float u     = (float) w0 * 0x1p-32f + 0x1p-33f;
    const float r     = sqrtf(-2.0f * logf(u));
    const float theta = (float) w1 * 1.4629181e-9f + 7.3145906e-10f;  // 2 pi / 2^32, pi / 2^32
    return bf16_round(r * sinf(theta));
}

float philox_normal(PhiloxKey key, uint32_t j) {
    const uint32_t c[4] = { 0, 0, j, 0 };
    uint32_t       w[4];
    philox4x32_10(c, key, w);
    return philox_normal_of_words(w[0], w[1]);
}

void philox_fill(uint64_t seed, uint32_t first, float * out, int64_t count) {
    const PhiloxKey key = philox_key(seed);
#pragma omp parallel for schedule(static) num_threads(synth_threads()) if (count >= SYNTH_PARALLEL_MIN / 8)
    for (int64_t j = 0; j < count; j++) {
        out[j] = philox_normal(key, first + (uint32_t) j);
    }
}
