/*
 * Checks the seeded noise generator from its integer block up to whole item noise, and then the
 * blend of a source into that noise. A 64-bit seed becomes two key words, the sample index goes
 * into the counter, and two words of the resulting block become one normal value rounded to
 * bfloat16. The Random123 library recomputes the block independently, and values are compared as
 * bit patterns where exactness matters. Since a value may depend on seed and index alone, offsets,
 * batches and lengths are compared against one plain stream.
 */
#include "synth/noise.h"
#include "synth/philox.h"
#include "synth/schedule.h"

#include <Random123/philox.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Copies the bits out with memcpy, which is defined behaviour where a pointer cast would break
// aliasing. Comparing bits also tells -0.0 from 0.0, which a float comparison does not.
uint32_t bits_of(float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    return b;
}

float float_of(uint32_t b) {
    float v;
    memcpy(&v, &b, 4);
    return v;
}

std::vector<float> stream(uint64_t seed, int64_t count) {
    std::vector<float> v(count);
    philox_fill(seed, 0, v.data(), count);
    return v;
}

}  // namespace

// The published Philox4x32-10 known-answer vectors (counter, key, result).
TEST(Philox, KnownAnswerVectors) {
    struct Kat {
        uint32_t ctr[4];
        uint32_t key[2];
        uint32_t expect[4];
    };
    const Kat kats[] = {
        { { 0, 0, 0, 0 }, { 0, 0 }, { 0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8 } },
        { { 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff },
          { 0xffffffff, 0xffffffff },
          { 0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd } },
        { { 0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344 },
          { 0xa4093822, 0x299f31d0 },
          { 0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1 } },
    };
    for (const Kat & k : kats) {
        uint32_t out[4];
        philox4x32_10(k.ctr, PhiloxKey{ k.key[0], k.key[1] }, out);
        for (int w = 0; w < 4; w++) {
            EXPECT_EQ(out[w], k.expect[w]) << "word " << w;
        }
    }
}

TEST(Philox, MatchesReferenceImplementation) {
    // The fixed seed repeats the same 2000 cases on every run, and braced lists evaluate left to
    // right, so the draws keep their order too.
    std::mt19937 rng(1234);  // 32-bit words
    for (int i = 0; i < 2000; i++) {
        const uint32_t c[4] = { (uint32_t) rng(), (uint32_t) rng(), (uint32_t) rng(), (uint32_t) rng() };
        const PhiloxKey key{ (uint32_t) rng(), (uint32_t) rng() };
        uint32_t        out[4];
        philox4x32_10(c, key, out);
        r123::Philox4x32_R<10>           ref;
        const r123::Philox4x32_R<10>::ctr_type rc = { { c[0], c[1], c[2], c[3] } };
        const r123::Philox4x32_R<10>::key_type rk = { { key.k0, key.k1 } };
        const r123::Philox4x32_R<10>::ctr_type r  = ref(rc, rk);
        for (int w = 0; w < 4; w++) {
            ASSERT_EQ(out[w], r.v[w]) << "case " << i << " word " << w;
        }
    }
}

TEST(Philox, SeedSplitsIntoKeyWords) {
    // The low half becomes k0 and the high half k1. A negative seed is reinterpreted as its two's
    // complement bits, so -1 fills both words with ones.
    const PhiloxKey a = philox_key(0x0000000100000002ull);
    EXPECT_EQ(a.k0, 2u);
    EXPECT_EQ(a.k1, 1u);
    const PhiloxKey b = philox_key((uint64_t) (int64_t) -1);
    EXPECT_EQ(b.k0, 0xFFFFFFFFu);
    EXPECT_EQ(b.k1, 0xFFFFFFFFu);
}

TEST(Philox, Bfloat16RoundsToNearestEven) {
    // bfloat16 keeps the upper 16 bits of a float, so the lower half decides the rounding and
    // 0x8000 is the tie. 0x3F80 is even and stays; 0x3F81 is odd and goes up to 0x3F82.
    const uint32_t cases[][2] = {
        { 0x3F808000, 0x3F800000 },  // tie, even below
        { 0x3F818000, 0x3F820000 },  // tie, odd below: up
        { 0x3F808001, 0x3F810000 },  // above the tie
        { 0x3F807FFF, 0x3F800000 },  // below the tie
        { 0xBF808000, 0xBF800000 },  // sign kept
        { 0x3F7FFFFF, 0x3F800000 },  // carries into the exponent
        { 0x00000000, 0x00000000 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(bits_of(bf16_round(float_of(c[0]))), c[1]) << std::hex << c[0];
    }
}

// The normal value from an independent Philox and the stated Box-Muller form.
TEST(Philox, NormalFollowsBoxMullerOfTheBlock) {
    const uint64_t seeds[] = { 0, 42, 0xDEADBEEFCAFEull, (uint64_t) (int64_t) -7 };
    for (uint64_t seed : seeds) {
        const PhiloxKey key = philox_key(seed);
        for (uint32_t j : { 0u, 1u, 63u, 64u, 959999u }) {
            r123::Philox4x32_R<10>                 ref;
            // The index sits in the third counter word and the rest are zero, so neighbouring
            // values come from separate blocks.
            const r123::Philox4x32_R<10>::ctr_type rc = { { 0, 0, j, 0 } };
            const r123::Philox4x32_R<10>::key_type rk = { { (uint32_t) seed, (uint32_t) (seed >> 32) } };
            const auto                             w  = ref(rc, rk);
            // The added half step keeps u above zero: w0 = 0 gives 2^-33, so the logarithm stays
            // finite.
            const float u     = (float) w.v[0] * 0x1p-32f + 0x1p-33f;
            const float theta = (float) w.v[1] * float_of(0x30C90FDB) + float_of(0x30490FDB);
            const float v     = std::sqrt(-2.0f * std::log(u)) * std::sin(theta);
            EXPECT_EQ(bits_of(philox_normal(key, j)), bits_of(bf16_round(v))) << seed << " " << j;
        }
    }
}

TEST(Philox, NormalEdgesOfTheWords) {
    // w0 = 0xFFFFFFFF rounds u to exactly 1: the value is 0.
    EXPECT_EQ(philox_normal_of_words(0xFFFFFFFFu, 0x40000000u), 0.0f);
    // w0 = 0 gives the smallest u = 2^-33 and the largest radius, sqrt(66 ln 2).
    const float peak = philox_normal_of_words(0, 0x40000000u);  // theta near pi / 2
    // The radius is about 6.764. bfloat16 values between 4 and 8 are 1/32 apart, so rounding
    // shifts it by at most 0.0156, which fits the tolerance.
    EXPECT_NEAR(peak, std::sqrt(66.0 * std::log(2.0)), 0.02);
    EXPECT_LT(philox_normal_of_words(0, 0xC0000000u), -6.7f);  // theta near 3 pi / 2
}

TEST(Philox, NormalStreamStatistics) {
    const int64_t      n = 1 << 21;
    std::vector<float> v = stream(20260101, n);
    double             s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    int64_t            within1 = 0, low_bits = 0;
    for (float x : v) {
        s1 += x;
        s2 += (double) x * x;
        s3 += (double) x * x * x;
        s4 += (double) x * x * x * x;
        within1 += std::fabs(x) < 1.0f;
        low_bits |= bits_of(x) & 0xFFFF;
    }
    const double mean = s1 / n, var = s2 / n - mean * mean;
    // With 2^21 samples the standard error of the mean is about 0.0007, so 0.005 is some seven of
    // them; the fixed seed makes the outcome repeatable.
    EXPECT_NEAR(mean, 0.0, 0.005);
    EXPECT_NEAR(var, 1.0, 0.005);
    EXPECT_NEAR(s3 / n, 0.0, 0.01);
    EXPECT_NEAR(s4 / n, 3.0, 0.03);
    EXPECT_NEAR((double) within1 / n, 0.6827, 0.002);
    EXPECT_EQ(low_bits, 0) << "every value is a bfloat16";
}

TEST(Philox, StreamDependsOnSeedAndIndexOnly) {
    std::vector<float> part(100);
    philox_fill(7, 1000, part.data(), 100);
    const std::vector<float> whole = stream(7, 1100);
    EXPECT_EQ(0, memcmp(part.data(), whole.data() + 1000, 100 * sizeof(float)));

    // Item noise: independent of batch position; a longer T extends a shorter one.
    const int64_t      item = 64 * 300;
    // Seed 5 is second in the pair and alone in the other call, so its noise must not depend on
    // its place.
    const int64_t      pair[2] = { 11, 5 }, single[1] = { 5 };
    std::vector<float> two(2 * item), one(item);
    synth_noise_fill(pair, 2, item, two.data());
    synth_noise_fill(single, 1, item, one.data());
    EXPECT_EQ(0, memcmp(two.data() + item, one.data(), item * sizeof(float)));
    const std::vector<float> longer = stream(5, 2 * item);
    EXPECT_EQ(0, memcmp(longer.data(), one.data(), item * sizeof(float)));
    for (int64_t j = 0; j < 2 * item; j++) {  // the threaded fill is the plain stream
        ASSERT_EQ(bits_of(longer[j]), bits_of(philox_normal(philox_key(5), (uint32_t) j))) << j;
    }
    EXPECT_NE(0, memcmp(two.data(), one.data(), item * sizeof(float)));
}

TEST(CoverNoise, NearestStepAndTrim) {
    struct Case {
        const char * name;
        float        strength;
        int          nearest;
        float        t_star;
        size_t       remaining;
    };
    // The expected rows fit a target of 1 - strength: strength 0.5 finds 0.5 at index 6 of 8, and
    // trimming the steps before it leaves 8 - 6 = 2.
    const Case cases[] = {
        { "half strength", 0.5f, 6, 0.5f, 2 },
        { "weak keeps every step", 0.01f, 0, 1.0f, 8 },
        { "full strength nearest the end", 1.0f, 7, 0.3f, 1 },
    };
    for (const Case & c : cases) {
        std::vector<float> schedule = synth_schedule_shift(8, 3.0f);
        const int T = 3, C = 2;
        std::vector<float> noise = { 1, 2, 3, 4, 5, 6 }, src = { 10, 20 };
        // The blend overwrites noise in place, so the check needs a copy.
        const std::vector<float> before = noise;
        const CoverNoise r = synth_noise_cover(noise.data(), 1, T, C, src.data(), 1, c.strength, schedule);
        EXPECT_EQ(r.nearest, c.nearest) << c.name;
        EXPECT_FLOAT_EQ(r.t_star, c.t_star) << c.name;
        EXPECT_EQ(schedule.size(), c.remaining) << c.name;
        EXPECT_EQ(schedule[0], r.t_star) << c.name;
        for (int f = 0; f < T; f++) {
            for (int ch = 0; ch < C; ch++) {
                // One source frame: later frames repeat it.
                const float expect = (1.0f - r.t_star) * src[ch] + r.t_star * before[f * C + ch];
                // With t_star 0.5, channel 1 of frame 2 takes the only source frame: 0.5 * 20 +
                // 0.5 * 6 = 13.
                EXPECT_EQ(noise[f * C + ch], expect) << c.name;
            }
        }
    }
    // A tie goes to the lower index.
    const float sched[] = { 1.0f, 0.5f, 0.0f };
    EXPECT_EQ(synth_noise_nearest(sched, 3, 0.75f), 0);
    EXPECT_EQ(synth_noise_nearest(sched, 3, 0.25f), 1);
}
