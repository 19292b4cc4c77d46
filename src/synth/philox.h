#pragma once

// Counter-based noise: Philox4x32-10 keyed by a 64-bit seed, one
// bfloat16-rounded standard normal value per counter. Every value depends
// only on (key, index), so any subset can be drawn in any order or in
// parallel with identical results.

#include <cstdint>

struct PhiloxKey {
    uint32_t k0;  // low 32 bits of the seed
    uint32_t k1;  // high 32 bits
};

// The key of a 64-bit seed (two's complement for negative seeds).
PhiloxKey philox_key(uint64_t seed);

// Ten rounds of Philox4x32 on counter c under key; out receives the four words.
void philox4x32_10(const uint32_t c[4], PhiloxKey key, uint32_t out[4]);

// Value j of the key's normal stream (counter (0, 0, j, 0)): Box-Muller sine
// branch in single precision, rounded to bfloat16 precision (ties to even).
float philox_normal(PhiloxKey key, uint32_t j);

// The normal value of one Philox block's first two words.
float philox_normal_of_words(uint32_t w0, uint32_t w1);

// Rounds v to bfloat16 precision, ties to even; the result is still a float.
float bf16_round(float v);

// out[j] = philox_normal(philox_key(seed), first + j) for j < count, in parallel.
void philox_fill(uint64_t seed, uint32_t first, float * out, int64_t count);
