/*
 * Tests a correction that scales the difference between a sample x and an estimate x0 in two Haar
 * bands over time. The public calls, dcw_correct with x0 and dcw_correct_step with x and v, are
 * compared bit for bit with a slower route through separate band buffers. Further tests check the
 * transform alone, the effect of each band on known signals, and factors or differences of zero.
 * Data is laid out frame after frame with C channels each.
 */
#include "synth/dcw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Values lie between -2 and 2 and repeat for the same seed, which the exact comparisons below rely
// on when they rebuild an input.
std::vector<float> uniform(size_t n, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> ud(-2.0f, 2.0f);
    std::vector<float>                    v(n);
    for (float & x : v) {
        x = ud(rng);
    }
    return v;
}

double max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    double e = 0;
    for (size_t i = 0; i < a.size(); i++) {
        e = std::fmax(e, std::fabs((double) a[i] - b[i]));
    }
    return e;
}

// The correction through separate transform passes and band buffers.
std::vector<float> reference(std::vector<float> x, const std::vector<float> & x0, int T, int C, float fl, float fh) {
    // Each band holds one frame per pair of input frames, rounded up: 9 frames need 5 per band. x
    // is taken by value, so the caller's copy stays available for the next mode.
    const size_t       band = (size_t) ((T + 1) / 2) * C;
    std::vector<float> lo(band), hi(band), lo0(band), hi0(band);
    dcw_double(x.data(), x0.data(), T, C, fl, fh, lo.data(), hi.data(), lo0.data(), hi0.data());
    return x;
}

}  // namespace

TEST(Dcw, HaarRoundTrip) {
    const int C = 64;
    // One frame is the lone-frame case by itself, 2 and 250 split into pairs, and 7 leaves a last
    // frame without a partner.
    for (int T : { 1, 2, 7, 250 }) {
        const std::vector<float> x = uniform((size_t) T * C, T);
        const size_t             band = (size_t) ((T + 1) / 2) * C;
        std::vector<float>       lo(band), hi(band), back((size_t) T * C);
        dcw_haar_forward(x.data(), T, C, lo.data(), hi.data());
        dcw_haar_inverse(lo.data(), hi.data(), T, C, back.data());
        EXPECT_LT(max_abs_diff(back, x), 1e-6) << "T=" << T;
        if (T % 2) {
            // The lone last frame is carried in both bands.
            EXPECT_EQ(lo[band - 1], hi[band - 1]);
        }
    }
}

// The fused correction performs exactly the operations of the separate passes;
// the loop's form (x0 from x and v) equals it with x0 formed first.
TEST(Dcw, ModesMatchTheBandDefinition) {
    struct Case {
        const char * mode;
        float        fl, fh;  // factors at t_curr = 0.7, scaler 0.5, high scaler -0.25
    };
    const float  t = 0.7f, sc = 0.5f, hsc = -0.25f;
    // The low factor grows with t and the high one with 1 - t: here 0.7 * 0.5 = 0.35 and 0.3 * 0.5
    // = 0.15. In "double" the high band has its own scaler, 0.3 * -0.25 = -0.075. The last three
    // rows show that an unknown name, including one with different case or an empty one, acts as
    // "low".
    const Case   cases[] = {
        { "low", t * sc, 0 },
        { "high", 0, (1 - t) * sc },
        { "double", t * sc, (1 - t) * hsc },
        { "Low", t * sc, 0 },
        { "pixel", t * sc, 0 },
        { "", t * sc, 0 },
    };
    const int C = 64;
    for (int T : { 9, 64, 1001 }) {
        const std::vector<float> x = uniform((size_t) T * C, 1), v = uniform((size_t) T * C, 2);
        std::vector<float>       x0(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            // The 0.3f must be the same constant that dcw_correct_step receives below; otherwise
            // the two forms would start from different estimates and could not be bit-equal.
            x0[i] = x[i] - 0.3f * v[i];
        }
        for (const Case & c : cases) {
            std::vector<float> got = x, step = x;
            dcw_correct(got.data(), x0.data(), T, C, c.mode, sc, hsc, t);
            EXPECT_EQ(got, reference(x, x0, T, C, c.fl, c.fh)) << c.mode << " T=" << T;
            dcw_correct_step(step.data(), v.data(), 0.3f, T, C, c.mode, sc, hsc, t);
            EXPECT_EQ(step, got) << c.mode << " T=" << T;
        }
        // The "pix" mode has no bands: the whole difference is scaled by the plain scaler, without
        // a factor from t, so the expected value can be written out directly.
        std::vector<float> pix = x, pix_step = x;
        dcw_correct(pix.data(), x0.data(), T, C, "pix", sc, hsc, t);
        dcw_correct_step(pix_step.data(), v.data(), 0.3f, T, C, "pix", sc, hsc, t);
        for (size_t i = 0; i < x.size(); i++) {
            ASSERT_EQ(pix[i], (x[i] - x0[i]) * sc + x[i]);
        }
        EXPECT_EQ(pix_step, pix);
    }
}

// What the bands mean: a difference that is constant over frames lives in the
// low band, one that alternates in the high band.
TEST(Dcw, BandsScaleTheirPartOfTheDifference) {
    const int                T = 40, C = 8;
    const std::vector<float> x0 = uniform((size_t) T * C, 3);
    // Adding 0.5 to each frame leaves no difference within a pair, and alternating 0.5 and -0.5
    // leaves no sum, so each signal falls into one band. T is even, since a lone last frame would
    // enter both.
    std::vector<float>       smooth = x0, rough = x0;
    for (int f = 0; f < T; f++) {
        for (int c = 0; c < C; c++) {
            smooth[f * C + c] += 0.5f;
            rough[f * C + c] += (f % 2 ? -0.5f : 0.5f);
        }
    }
    // Projects the corrected difference onto the original one. An untouched difference gives 1,
    // one scaled by a factor s gives 1 + s: with the scaler 0.4, "low" at t = 0.5 gives 1 + 0.5 *
    // 0.4 = 1.2.
    auto gain = [&](std::vector<float> x, const char * mode, float t_curr) {
        const std::vector<float> before = x;
        dcw_correct(x.data(), x0.data(), T, C, mode, 0.4f, 0.0f, t_curr);
        double num = 0, den = 0;
        for (size_t i = 0; i < x.size(); i++) {
            num += ((double) x[i] - x0[i]) * ((double) before[i] - x0[i]);
            den += ((double) before[i] - x0[i]) * ((double) before[i] - x0[i]);
        }
        return num / den;
    };
    EXPECT_NEAR(gain(smooth, "low", 1.0f), 1.4, 1e-5);   // full scaler at t = 1
    EXPECT_NEAR(gain(rough, "low", 1.0f), 1.0, 1e-5);
    EXPECT_NEAR(gain(rough, "high", 0.0f), 1.4, 1e-5);   // full scaler at t = 0
    EXPECT_NEAR(gain(smooth, "high", 0.0f), 1.0, 1e-5);
    EXPECT_NEAR(gain(smooth, "low", 0.5f), 1.2, 1e-5);
}

TEST(Dcw, ZeroFactorsAndEqualEstimate) {
    const int                T = 11, C = 64;
    const std::vector<float> x = uniform((size_t) T * C, 4), x0 = uniform((size_t) T * C, 5);
    struct Case {
        const char * mode;
        float        scaler, high_scaler, t_curr;
    };
    // In each row the factors that the mode uses come out as zero, and the result must equal x bit
    // for bit. A pass through the transform and back would already bring in rounding.
    const Case none[] = {
        { "high", 0.5f, 0.5f, 1.0f },    // (1 - t) = 0
        { "low", 0.0f, 0.5f, 0.8f },     // enabled by the high scaler, factor 0
        { "double", 0.0f, 0.5f, 1.0f },  // both factors 0
        { "pix", 0.0f, 0.5f, 0.3f },
    };
    for (const Case & c : none) {
        std::vector<float> y = x;
        dcw_correct(y.data(), x0.data(), T, C, c.mode, c.scaler, c.high_scaler, c.t_curr);
        EXPECT_EQ(y, x) << c.mode;
    }
    // x = x0: "pix" exactly, the band modes within the transform's rounding.
    for (const char * mode : { "pix", "low", "high", "double" }) {
        std::vector<float> y = x;
        dcw_correct(y.data(), x.data(), T, C, mode, 0.7f, 0.3f, 0.4f);
        if (std::string(mode) == "pix") {
            EXPECT_EQ(y, x);
        } else {
            EXPECT_LT(max_abs_diff(y, x), 1e-6) << mode;
        }
    }
}
