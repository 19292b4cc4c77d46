// Token sampler: temperature, top-k, top-p within 16 of the best logit,
// then a draw; exact single-precision arithmetic so that a seed repeats.
#pragma once

#include <cstdint>
#include <random>

// logits (count entries) are changed in place. Greedy (temperature <= 0)
// does not touch the generator; otherwise one output is consumed.
int32_t lm_sample(float * logits, int32_t count, float temperature, float top_p, int32_t top_k, std::mt19937 & rng);
