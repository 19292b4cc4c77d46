/*
 * Draws one token index from a row of logits, narrowing the row in place stage by stage. Scaling
 * by the temperature comes first, then top-k and top-p strike entries out by writing negative
 * infinity, and the draw turns the rest into weights. A struck entry gets weight 0 there, so the
 * stages pass no list of survivors along. After a draw the row holds weights, so it must be
 * refilled before the next call.
 */
#include "lm/sampler.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {
struct Candidate {
    int32_t index;
    float prob;
};
}  // namespace

// The strict comparison keeps the lowest index on ties. A NaN at index 0 would never be replaced,
// so lm_sample rules NaN out first; count must be at least 1.
static int32_t argmax(const float * logits, int32_t count) {
    int32_t best = 0;
    for (int32_t i = 1; i < count; i++)
        if (logits[i] > logits[best]) best = i;
    return best;
}

static float max_logit(const float * logits, int32_t count) {
    return logits[argmax(logits, count)];
}

int32_t lm_sample(float * logits, int32_t count, float temperature, float top_p, int32_t top_k, std::mt19937 & rng) {
    // Grow-only scratch per thread: a steady decode loop allocates nothing.
    thread_local std::vector<float> topk_scratch;
    thread_local std::vector<Candidate> candidates;
    const float NEG_INF = -std::numeric_limits<float>::infinity();
    const float INF = std::numeric_limits<float>::infinity();

    if (count <= 0) return LM_SAMPLE_NONE;
    if (temperature <= 0.0f) {
        for (int32_t i = 0; i < count; i++)
            if (!(logits[i] < INF)) return LM_SAMPLE_NONFINITE;
        const int32_t best = argmax(logits, count);
        return logits[best] > LM_FORBIDDEN ? best : LM_SAMPLE_NONE;
    }

    // The spread of the allowed logits, to tell a temperature that flattens
    // them from logits that are equal.
    const float inv_temp = 1.0f / temperature;
    float lo = INF, hi = NEG_INF;
    for (int32_t i = 0; i < count; i++) {
        const float x = logits[i];
        // Negated so that NaN lands here together with the forbidden entries.
        if (!(x > LM_FORBIDDEN)) {
            if (x != x) return LM_SAMPLE_NONFINITE;
            logits[i] = NEG_INF;
            continue;
        }
        logits[i] = x * inv_temp;
        // A tiny temperature can overflow: a logit of 40 at 1e-37 leaves the float range.
        if (!(logits[i] < INF)) return LM_SAMPLE_NONFINITE;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    if (hi == NEG_INF) return LM_SAMPLE_NONE;
    if (hi * inv_temp == NEG_INF) return LM_SAMPLE_NONFINITE;
    // Logits 1 and 2 at temperature 1e9 differ by 1e-9 once scaled, and the exponential rounds to
    // exactly 1.
    if (lo < hi && std::exp(lo * inv_temp - hi * inv_temp) == 1.0f) return LM_SAMPLE_FLAT;

    if (top_k > 0 && top_k < count) {
        topk_scratch.assign(logits, logits + count);
        std::nth_element(topk_scratch.begin(), topk_scratch.begin() + (top_k - 1), topk_scratch.end(),
                         std::greater<float>());
        // Ties with the k-th value stay: 5, 3, 3, 1 with top_k 2 keeps three entries.
        const float kth = topk_scratch[(size_t)top_k - 1];
        for (int32_t i = 0; i < count; i++)
            if (logits[i] < kth) logits[i] = NEG_INF;
    }

    if (top_p > 0.0f && top_p < 1.0f) {
        const float m = max_logit(logits, count);
        float sum = 0.0f;
        for (int32_t i = 0; i < count; i++) sum += std::exp(logits[i] - m);
        const float inv_sum = 1.0f / sum;
        const float floor = m - 16.0f;
        candidates.clear();
        for (int32_t i = 0; i < count; i++) {
            if (logits[i] >= floor) candidates.push_back({i, std::exp(logits[i] - m) * inv_sum});
            else logits[i] = NEG_INF;
        }
        // Ties keep index order, so every machine sorts alike.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate & a, const Candidate & b) { return a.prob > b.prob; });
        float cum = 0.0f;
        for (size_t k = 0; k < candidates.size(); k++) {
            // The total is tested before this entry is added: 0.5, 0.3, 0.2 with top_p 0.6 keeps
            // two, and the best entry stays whatever top_p is.
            if (k > 0 && cum >= top_p) logits[candidates[k].index] = NEG_INF;
            cum += candidates[k].prob;
        }
    }

    const float m = max_logit(logits, count);
    float sum = 0.0f;
    for (int32_t i = 0; i < count; i++) {
        logits[i] = std::exp(logits[i] - m);
        sum += logits[i];
    }
    const uint32_t u = (uint32_t)rng();
    // 24 random bits fit a float exactly, so the fraction stays below 1 and r does not exceed sum.
    const float r = (float)(u >> 8) * 0x1p-24f * sum;
    // The first entry that reaches r and weighs something: r = 0 never
    // picks a forbidden entry before it.
    float acc = 0.0f;
    for (int32_t i = 0; i < count; i++) {
        acc += logits[i];
        if (acc >= r && logits[i] > 0.0f) return i;
    }
    return LM_SAMPLE_NONE;
}

const char * lm_sample_error(int32_t result) {
    switch (result) {
        case LM_SAMPLE_NONFINITE: return "non-finite logits";
        case LM_SAMPLE_FLAT: return "flat logits (the temperature leaves every token equally likely)";
        default: return "no token allowed";
    }
}
