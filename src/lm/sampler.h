// Token sampler: temperature, top-k, top-p within 16 of the best logit,
// then a draw; exact single-precision arithmetic so that a seed repeats.
#pragma once

#include <cstdint>
#include <random>

// The logit constrained decoding gives a forbidden token. Such an entry
// takes no part in the draw at any temperature.
static const float LM_FORBIDDEN = -1e9f;

// What lm_sample answers when it cannot draw: a NaN or infinite logit (at
// this temperature), no entry allowed, or a temperature so high that every
// allowed entry weighs the same although their logits differ.
enum { LM_SAMPLE_NONFINITE = -1, LM_SAMPLE_NONE = -2, LM_SAMPLE_FLAT = -3 };

// logits (count entries) are changed in place. Greedy (temperature <= 0)
// does not touch the generator; otherwise one output is consumed. An index
// in 0 .. count - 1 with a weight above 0, or one of the failures above.
int32_t lm_sample(float * logits, int32_t count, float temperature, float top_p, int32_t top_k, std::mt19937 & rng);

// The failure's text for a line ("non-finite logits", ...).
const char * lm_sample_error(int32_t result);
