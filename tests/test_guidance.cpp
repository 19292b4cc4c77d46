#include "synth/guidance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<float> gaussian(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937                    rng(seed);
    std::normal_distribution<float> nd(0.0f, scale);
    std::vector<float>              v(n);
    for (float & x : v) {
        x = nd(rng);
    }
    return v;
}

// The guide composed from its parts: difference, momentum, per-channel
// limit, projection.
std::vector<float> reference_guide(const std::vector<float> & cond, const std::vector<float> & uncond, float scale,
                                   ApgMomentum & m, int C, int T, float threshold) {
    const size_t        n = cond.size();
    std::vector<double> d(n), cd(n), par(n), orth(n);
    for (size_t i = 0; i < n; i++) {
        d[i]  = (double) cond[i] - (double) uncond[i];
        cd[i] = cond[i];
    }
    apg_momentum_update(&m, d.data(), (int64_t) n);
    d = m.running;
    for (int c = 0; c < C; c++) {
        double sum = 0;
        for (int t = 0; t < T; t++) {
            sum += d[t * C + c] * d[t * C + c];
        }
        const double norm = std::sqrt(std::fmax(sum, 0.0));
        if (threshold > 0 && norm > 1e-60 && threshold / norm < 1.0) {
            for (int t = 0; t < T; t++) {
                d[t * C + c] *= threshold / norm;
            }
        }
    }
    apg_project(d.data(), cd.data(), par.data(), orth.data(), C, T);
    std::vector<float> out(n);
    for (size_t i = 0; i < n; i++) {
        out[i] = (float) (((double) scale - 1.0) * orth[i] + cd[i]);
    }
    return out;
}

double channel_dot(const std::vector<float> & a, const std::vector<float> & b, int C, int T, int c) {
    double s = 0;
    for (int t = 0; t < T; t++) {
        s += (double) a[t * C + c] * b[t * C + c];
    }
    return s;
}

}  // namespace

// Over several steps, with and without the limit, the guide equals its
// composed definition bit for bit (channel sums in frame order).
TEST(Apg, MatchesComposedDefinition) {
    const int C = 64, T = 601;
    for (float threshold : { 2.5f, 0.0f }) {
        ApgMomentum fused, composed;
        for (int step = 0; step < 4; step++) {
            const std::vector<float> cond = gaussian(C * T, 100 + step), uncond = gaussian(C * T, 200 + step, 0.5f);
            std::vector<float>       out(C * T);
            apg_guide(cond.data(), uncond.data(), 3.0f, &fused, out.data(), C, T, threshold);
            EXPECT_EQ(out, reference_guide(cond, uncond, 3.0f, composed, C, T, threshold)) << "step " << step;
            EXPECT_EQ(fused.running, composed.running);
        }
    }
}

TEST(Apg, OrthogonalClippedAndExactAtScaleOne) {
    const int                C = 16, T = 500;
    const std::vector<float> cond = gaussian(C * T, 1), uncond = gaussian(C * T, 2);
    std::vector<float>       out(C * T), delta(C * T);
    ApgMomentum              m;
    const float              scale = 4.0f;
    apg_guide(cond.data(), uncond.data(), scale, &m, out.data(), C, T, 2.5f);
    for (int i = 0; i < C * T; i++) {
        delta[i] = (out[i] - cond[i]) / (scale - 1.0f);
    }
    for (int c = 0; c < C; c++) {
        const double dot   = channel_dot(delta, cond, C, T, c);
        const double norms = std::sqrt(channel_dot(delta, delta, C, T, c) * channel_dot(cond, cond, C, T, c));
        EXPECT_LT(std::fabs(dot), 1e-5 * norms) << "channel " << c;
        // The difference has norm ~sqrt(2T) >> 2.5, so the limit binds.
        EXPECT_LE(std::sqrt(channel_dot(delta, delta, C, T, c)), 2.5 * (1 + 1e-5)) << "channel " << c;
    }
    ApgMomentum one;
    apg_guide(cond.data(), uncond.data(), 1.0f, &one, out.data(), C, T, 2.5f);
    EXPECT_EQ(out, cond);
}

TEST(Apg, ChannelCases) {
    // C = 4 channels over T = 2 frames, layout [t][c]:
    //   0: cond (1, 0), diff (0, 5): orthogonal, norm 5, halved
    //   1: cond (1, 0), diff (0, 2): orthogonal, norm 2, kept
    //   2: cond (0, 0), diff (0, 1): zero cond, the whole difference is orthogonal
    //   3: cond (2, 1), diff (4, 2): parallel to cond, out = cond
    const int          C = 4, T = 2;
    std::vector<float> cond = { 1, 1, 0, 2, 0, 0, 0, 1 };
    std::vector<float> diff = { 0, 0, 0, 4, 5, 2, 1, 2 };
    std::vector<float> uncond(C * T), out(C * T);
    for (int i = 0; i < C * T; i++) {
        uncond[i] = cond[i] - diff[i];
    }
    ApgMomentum m;
    apg_guide(cond.data(), uncond.data(), 2.0f, &m, out.data(), C, T, 2.5f);
    const std::vector<float> expect = { 1, 1, 0, 2, 2.5f, 2, 1, 1 };
    EXPECT_EQ(out, expect);

    // The same difference again: the momentum gives D - 0.75 D = 0.25 D.
    apg_guide(cond.data(), uncond.data(), 2.0f, &m, out.data(), C, T, 2.5f);
    EXPECT_FLOAT_EQ(out[4], 0.25f * 5);
    EXPECT_FLOAT_EQ(out[5], 0.25f * 2);
    EXPECT_FLOAT_EQ(out[6], 0.25f * 1);
    EXPECT_EQ(out[7], 1.0f);
}
