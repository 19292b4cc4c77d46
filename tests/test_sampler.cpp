/*
 * Checks lm_sample with small hand-made logit rows, looking at the index it returns, the weights
 * it leaves in the buffer and how far it moves the generator. Each draw goes through one helper
 * that works on its own copy of the row, so a row can be drawn from again. Generators are seeded
 * with constants, which makes every run repeat the same draws. The tests go from greedy choice
 * over top-k and top-p pruning to masked entries, a pinned stream and rows that must fail.
 */
#include "lm/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

// The logits come by value because lm_sample overwrites its buffer with weights. A caller that
// passes after gets those weights, one per original index and not normalised: the largest logit
// weighs exp(0) = 1 and a pruned entry 0.
static int32_t sample(std::vector<float> logits, float temperature, float top_p, int32_t top_k, std::mt19937 & rng,
                      std::vector<float> * after = nullptr) {
    int32_t id = lm_sample(logits.data(), (int32_t)logits.size(), temperature, top_p, top_k, rng);
    if (after) *after = logits;
    return id;
}

TEST(Sampler, GreedyLeavesGeneratorAlone) {
    // Zero and negative temperatures both mean greedy, and the tie of the two 3s goes to the lower
    // index. Comparing generators compares their whole state, so a single wasted output would
    // show.
    for (float t : {0.0f, -1.0f}) {
        std::mt19937 rng(1), untouched(1);
        EXPECT_EQ(sample({1, 3, 3}, t, 0.9f, 0, rng), 1);
        EXPECT_EQ(rng, untouched);
    }
    std::mt19937 rng(1), once(1);
    sample({1, 3, 3}, 1.0f, 1.0f, 0, rng);
    once.discard(1);
    EXPECT_EQ(rng, once);  // one output per draw
}

TEST(Sampler, TopKKeepsTies) {
    std::set<int32_t> seen;
    for (uint32_t seed = 0; seed < 200; seed++) {
        std::mt19937 rng(seed);
        std::vector<float> after;
        // With top_k = 1 the cut-off value is 5, and both entries equal to it stay, so two
        // candidates survive a limit of one.
        int32_t id = sample({2, 5, 5, 1}, 1.0f, 1.0f, 1, rng, &after);
        seen.insert(id);
        EXPECT_EQ(after[0], 0.0f);
        EXPECT_EQ(after[1], 1.0f);
        EXPECT_EQ(after[2], 1.0f);
        EXPECT_EQ(after[3], 0.0f);
    }
    EXPECT_EQ(seen, (std::set<int32_t>{1, 2}));
}

TEST(Sampler, InactiveSettingsChangeNothing) {
    const std::vector<float> logits = {0.3f, -1.0f, 2.0f, 1.5f, -20.0f, 0.0f};
    for (uint32_t seed = 0; seed < 50; seed++) {
        std::vector<float> base_after;
        std::mt19937 base_rng(seed);
        int32_t base = sample(logits, 0.7f, 1.0f, 0, base_rng, &base_after);
        struct Setting {
            float top_p;
            int32_t top_k;
        };
        // Top-k is off at zero, below zero and from the row's size (6) upwards; top-p is off at 1
        // and at zero or below.
        for (Setting s : {Setting{1.0f, 6}, Setting{0.0f, 0}, Setting{1.0f, -3}, Setting{-0.5f, 100}}) {
            std::mt19937 rng(seed);
            std::vector<float> after;
            EXPECT_EQ(sample(logits, 0.7f, s.top_p, s.top_k, rng, &after), base);
            EXPECT_EQ(after, base_after);  // no 16-window pruning either: -20 keeps a weight
        }
        // (-20 - 2) / 0.7 is about -31.4, whose exponential is near 2e-14: tiny, but still above
        // zero in a float.
        EXPECT_GT(base_after[4], 0.0f);
    }
}

TEST(Sampler, TopPWindowAndNucleus) {
    struct Case {
        const char * name;
        std::vector<float> logits;
        float top_p;
        std::vector<bool> survives;
    };
    // The nucleus takes entries by falling weight until their share reaches top_p, and the entry
    // that crosses the limit stays. At 0.5, 0.4 is too little, so the second 0.4 joins; four equal
    // entries at 0.3 need two, 0.25 + 0.25.
    const Case cases[] = {
        {"16.5 below is cut inside the nucleus", {0.0f, -16.5f, -16.0f}, std::nextafter(1.0f, 0.0f), {true, false, true}},
        {"0.6 0.3 0.1 at 0.5", {std::log(0.3f), std::log(0.6f), std::log(0.1f)}, 0.5f, {false, true, false}},
        {"0.4 0.4 0.2 at 0.5", {std::log(0.4f), std::log(0.2f), std::log(0.4f)}, 0.5f, {true, false, true}},
        {"ties keep index order", {0.0f, 0.0f, 0.0f, 0.0f}, 0.3f, {true, true, false, false}},
        {"first always survives", {5.0f, 0.0f}, 0.01f, {true, false}},
    };
    for (const Case & c : cases) {
        std::mt19937 rng(3);
        std::vector<float> after;
        int32_t id = sample(c.logits, 1.0f, c.top_p, 0, rng, &after);
        EXPECT_TRUE(c.survives[(size_t)id]) << c.name;
        for (size_t i = 0; i < c.survives.size(); i++) EXPECT_EQ(after[i] > 0.0f, c.survives[i]) << c.name << " entry " << i;
    }
}

TEST(Sampler, SmallGeneratorOutputPicksTheFirstWeightedIndex) {
    // Find an output below 256 in a fixed stream: r = 0 then selects the
    // first entry that weighs something, never a forbidden one before it.
    std::mt19937 scan(12345);
    unsigned long long skip = 0;
    while (scan() >= 256u) skip++;
    // At 1e7 a mask of -1e9 scales to about -100, and exp(-100) is still a nonzero subnormal
    // float. Masked entries must therefore be left out explicitly and not by underflow.
    for (float temperature : {1.0f, 1e7f}) {
        std::mt19937 rng(12345);
        rng.discard(skip);
        EXPECT_EQ(sample({-1e9f, -2e9f, 0.0f, 1.0f}, temperature, 1.0f, 0, rng), 2) << temperature;
    }

    // Masked entries are never chosen otherwise.
    for (uint32_t seed = 0; seed < 300; seed++) {
        std::mt19937 r(seed);
        EXPECT_NE(sample({-1e9f, 0.0f, -1e9f, 0.5f}, 0.85f, 0.9f, 0, r), 2);
    }
}

TEST(Sampler, SameSeedSameIndexAndPinnedStream) {
    std::vector<float> logits(300);
    for (size_t i = 0; i < logits.size(); i++) logits[i] = std::sin((float)i * 0.37f) * 4.0f;
    std::mt19937 a(2024), b(2024);
    std::vector<int32_t> got;
    for (int i = 0; i < 16; i++) {
        int32_t x = sample(logits, 0.85f, 0.9f, 40, a);
        EXPECT_EQ(sample(logits, 0.85f, 0.9f, 40, b), x);
        got.push_back(x);
    }
    // Pinned draws, reproduced by a float32 numpy model of the sampler fed
    // with numpy's own mt19937 stream: a change of arithmetic shows here.
    const std::vector<int32_t> pinned = {174, 225, 208, 225, 55, 175, 5, 275, 56, 293, 22, 5, 225, 241, 208, 192};
    EXPECT_EQ(got, pinned);
}

// A row nothing can be drawn from gives a failure, never an index that
// a caller would take for a token.
TEST(Sampler, RowsWithoutADrawFail) {
    const float nan = std::nanf(""), inf = INFINITY;
    std::vector<float> nan_rows(1000, 0.0f);
    for (size_t i = 0; i < nan_rows.size(); i += 3) nan_rows[i] = nan;
    // 500 is not a multiple of 3, so this overwrites no NaN and gives the row a clear finite
    // maximum.
    nan_rows[500] = 3.0f;
    // 0.5 / 1e-40 exceeds the largest float and becomes infinite, while at 1e30 the different
    // logits all end up with weight 1. Negative infinity counts as forbidden, not as non-finite.
    const struct {
        const char * name;
        std::vector<float> logits;
        float temperature, top_p;
        int32_t top_k;
        int32_t result;
    } cases[] = {
        {"NaN entries, pruned or not", nan_rows, 0.9f, 0.95f, 50, LM_SAMPLE_NONFINITE},
        {"one NaN", {0.5f, nan, 1.0f}, 0.85f, 1.0f, 0, LM_SAMPLE_NONFINITE},
        {"infinity", {0.5f, inf, 1.0f}, 0.85f, 0.9f, 0, LM_SAMPLE_NONFINITE},
        {"greedy over NaN", {nan, 1.0f, 2.0f}, 0.0f, 0.9f, 0, LM_SAMPLE_NONFINITE},
        {"temperature overflows the logits", {0.5f, -1e9f, 1.0f}, 1e-40f, 0.9f, 0, LM_SAMPLE_NONFINITE},
        {"temperature too small for negative logits", {-0.5f, -2.0f}, 1e-40f, 1.0f, 0, LM_SAMPLE_NONFINITE},
        {"temperature flattens the logits", {0.5f, -1e9f, 1.0f, 3.0f}, 1e30f, 0.9f, 0, LM_SAMPLE_FLAT},
        {"everything forbidden", {-1e9f, -1e9f, -INFINITY}, 0.85f, 0.9f, 0, LM_SAMPLE_NONE},
        {"everything forbidden, greedy", {-1e9f, -1e9f}, 0.0f, 0.9f, 0, LM_SAMPLE_NONE},
        {"no entries", {}, 0.85f, 0.9f, 0, LM_SAMPLE_NONE},
    };
    for (const auto & c : cases) {
        std::mt19937 rng(7);
        EXPECT_EQ(sample(c.logits, c.temperature, c.top_p, c.top_k, rng), c.result) << c.name;
    }
    EXPECT_STREQ(lm_sample_error(LM_SAMPLE_NONFINITE), "non-finite logits");

    // Equal logits are no fault at any temperature, nor is one allowed entry.
    for (float temperature : {0.85f, 1e30f}) {
        // Logits that were equal from the start must not be reported as flattened, even at 1e30.
        std::mt19937 rng(7);
        const int32_t id = sample({0.25f, 0.25f, -1e9f, 0.25f}, temperature, 1.0f, 0, rng);
        EXPECT_TRUE(id == 0 || id == 1 || id == 3) << temperature;
        EXPECT_EQ(sample({-1e9f, 2.0f, -1e9f}, temperature, 1.0f, 0, rng), 1) << temperature;
    }
}
