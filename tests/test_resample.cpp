/*
 * Checks audio_resample against a slow reference, against exact lengths and edge values, and
 * against pure tones, and checks the kernel it is built on. Samples are planar: channel c starts
 * at c * n, in the input and the output alike. The reference fills its table with
 * resample_build_kernel itself, so a wrong kernel would pass that comparison; the tone and kernel
 * tests cover this gap.
 */
#include "audio/resample.h"

#include "audio-peers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The per-sample rule written the plain way: one tap after the other,
// clamped indices, phase interpolation (past the last phase towards phase 0
// of the next input). Ours sums in lanes, so the two agree to rounding.
std::vector<float> resample_reference(const std::vector<float> & in, int n, int rate_in, int rate_out, int channels) {
    // One row more than resample_build_kernel fills, so that r + 1 below stays inside the table
    // when r is 255. The literals 256 and 64 further down must equal RESAMPLE_PHASES and
    // RESAMPLE_TAPS.
    std::vector<float> table((RESAMPLE_PHASES + 1) * RESAMPLE_TAPS);
    double ratio = (double) rate_out / rate_in;
    // The cutoff in cycles per input sample is half the lower of the two rates. For 48000 to 16000
    // the ratio is 1/3 and fc is 1/6, which is 8000 Hz.
    double fc = 0.5 * std::min(ratio, 1.0);
    resample_build_kernel(table.data(), fc, 9.0);
    float * row_one = &table[RESAMPLE_PHASES * RESAMPLE_TAPS];
    // Tap 0 of the extra row lies 32 samples from the centre, where phase 0 has no tap to copy, so
    // sinc times window is worked out directly. The other taps are those of phase 0 moved by one
    // input.
    row_one[0] = (float) (resample_bessel_i0(0) / resample_bessel_i0(9) * sin(2 * M_PI * fc * 32) / (M_PI * 32));
    for (int k = 1; k < RESAMPLE_TAPS; k++) {
        row_one[k] = table[k - 1];
    }
    int n_out = (int) (n * ratio);
    std::vector<float> out((size_t) channels * n_out);
    for (int c = 0; c < channels; c++) {
        for (int j = 0; j < n_out; j++) {
            // Position of output j in input samples. From 44100 to 48000, j = 1 gives x = 0.91875
            // and p = 235.2, so row 235 is blended with row 236 at a weight of about 0.2.
            double x = j / ratio;
            double i0 = floor(x);
            double p = (x - i0) * 256;
            int r = (int) p;
            float w = (float) (p - r);
            float acc = 0, wsum = 0;
            for (int k = 0; k < 64; k++) {
                float a = table[r * 64 + k] + w * (table[(r + 1) * 64 + k] - table[r * 64 + k]);
                // Tap 31 sits on input i0, so the taps reach from i0 - 31 to i0 + 32. Indices
                // outside the input repeat its first or last sample.
                long m = std::min<long>(n - 1, std::max<long>(0, (long) i0 - 31 + k));
                acc += a * in[(size_t) c * n + m];
                wsum += a;
            }
            // Dividing by the sum of the taps keeps a constant signal constant, whatever small
            // gain error the blended row has. The threshold avoids dividing by a sum near zero.
            out[(size_t) c * n_out + j] = wsum > 1e-12f ? acc / wsum : 0;
        }
    }
    return out;
}

} // namespace

TEST(Resample, MatchesPlainRule) {
    struct Case { int n, rate_in, rate_out, channels; };
    // Inputs of 40 and 7 samples are shorter than the 64 taps, so indices are clamped at both ends
    // for the same output.
    const Case cases[] = {
        { 3000, 44100, 48000, 2 }, { 3000, 48000, 44100, 2 }, { 500, 8000, 48000, 3 },
        { 4000, 48000, 16000, 1 }, { 40, 22050, 48000, 2 }, { 7, 48000, 32000, 2 },
        { 5 * 44100, 44100, 48000, 2 },  // long enough to be split over threads
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.rate_in) + " -> " + std::to_string(c.rate_out));
        std::vector<float> in((size_t) c.n * c.channels);
        for (float & v : in) {
            v = dist(rng);
        }
        int n_out = -1;
        FreeBuf got(audio_resample(in.data(), c.n, c.rate_in, c.rate_out, c.channels, &n_out));
        std::vector<float> want = resample_reference(in, c.n, c.rate_in, c.rate_out, c.channels);
        ASSERT_NE(got.p, nullptr);
        // ASSERT, because the loop below would read past the result if it were shorter than the
        // reference.
        ASSERT_EQ((size_t) n_out * c.channels, want.size());
        for (size_t i = 0; i < want.size(); i++) {
            ASSERT_NEAR(got.p[i], want[i], 2e-6f) << i;
        }
    }
}

TEST(Resample, LengthsEdgesAndCopies) {
    struct Case { int n, rate_in, rate_out, want_n; };
    // The length is n * rate_out / rate_in cut to a whole number: 1 sample at 1.5 gives 1, and 3
    // samples at 1/6 give 0, which comes back as a null pointer.
    const Case lengths[] = {
        { 44100, 44100, 48000, 48000 }, { 48000, 48000, 44100, 44100 }, { 1, 32000, 48000, 1 },
        { 3, 48000, 8000, 0 }, { 1000, 48000, 48000, 1000 },
    };
    for (const Case & c : lengths) {
        SCOPED_TRACE(std::to_string(c.n) + " at " + std::to_string(c.rate_in) + " -> " + std::to_string(c.rate_out));
        // a constant stays the same constant everywhere, edges included
        std::vector<float> in(2 * (size_t) c.n, 0.375f);
        // The second channel gets another constant, so samples taken from the wrong channel would
        // show.
        for (int i = 0; i < c.n; i++) {
            in[c.n + i] = -0.8f;
        }
        int n_out = -1;
        FreeBuf got(audio_resample(in.data(), c.n, c.rate_in, c.rate_out, 2, &n_out));
        EXPECT_EQ(n_out, c.want_n);
        if (c.want_n == 0) {
            EXPECT_EQ(got.p, nullptr);
            continue;
        }
        ASSERT_NE(got.p, nullptr);
        for (int j = 0; j < n_out; j++) {
            ASSERT_NEAR(got.p[j], 0.375f, 1e-6f) << j;
            ASSERT_NEAR(got.p[n_out + j], -0.8f, 1e-6f) << j;
        }
    }
    // equal rates copy exactly; upsampling keeps sample 0 (phase 0)
    std::vector<float> noise(2000);
    std::mt19937 rng(3);
    for (float & v : noise) {
        v = std::uniform_real_distribution<float>(-1, 1)(rng);
    }
    int n_out = 0;
    FreeBuf same(audio_resample(noise.data(), 1000, 44100, 44100, 2, &n_out));
    ASSERT_EQ(n_out, 1000);
    EXPECT_EQ(memcmp(same.p, noise.data(), 2000 * sizeof(float)), 0);
    FreeBuf up(audio_resample(noise.data(), 1000, 32000, 48000, 2, &n_out));
    ASSERT_EQ(n_out, 1500);
    // When upsampling, fc is 0.5 and the sinc is zero at all whole distances but 0, so an output
    // that falls on an input returns it. Index 1500 is the start of the second output channel.
    EXPECT_NEAR(up.p[0], noise[0], 1e-6f);
    EXPECT_NEAR(up.p[1500], noise[1000], 1e-6f);
    // refusals: null with n_out 0, the input untouched
    const struct { const float * in; int n, rate_in, rate_out, channels; } bad[] = {
        { nullptr, 10, 44100, 48000, 2 }, { noise.data(), 0, 44100, 48000, 2 }, { noise.data(), 10, 0, 48000, 2 },
        { noise.data(), 10, 44100, -1, 2 }, { noise.data(), 10, 44100, 48000, 0 },
        // output counts of 2^31 and more, refused before anything is allocated
        { noise.data(), 2, 1, 1 << 30, 2 }, { noise.data(), 1000, 1, 2147484, 1 },
    };
    for (const auto & b : bad) {
        // Set again for each row, so the 0 expected below must have been written by the call
        // itself.
        n_out = -1;
        EXPECT_EQ(audio_resample(b.in, b.n, b.rate_in, b.rate_out, b.channels, &n_out), nullptr);
        EXPECT_EQ(n_out, 0);
    }
}

// A tone well inside the pass band comes out as the same tone at the new
// rate: the kernel is centred, so there is no delay to fit. Snapping the
// positions past the last phase to it would cost 30 dB at 15 kHz.
TEST(Resample, ToneKeepsShapeAndPhase) {
    const struct { int rate_in, rate_out; double hz, min_snr_db; } cases[] = {
        { 44100, 48000, 1000, 100 }, { 44100, 48000, 15000, 95 }, { 48000, 44100, 15000, 95 },
        { 22050, 48000, 8000, 95 }, { 48000, 32000, 12000, 90 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.hz);
        int n = c.rate_in / 2;
        std::vector<float> in(n);
        for (int i = 0; i < n; i++) {
            in[i] = (float) (0.5 * sin(2 * M_PI * c.hz * i / c.rate_in));
        }
        int n_out = 0;
        FreeBuf out(audio_resample(in.data(), n, c.rate_in, c.rate_out, 1, &n_out));
        double sig = 0, err = 0;
        // Clamped edge samples reach 32 inputs inwards, which is about 70 outputs for 22050 to
        // 48000. Skipping 100 at each end leaves them out.
        for (int j = 100; j < n_out - 100; j++) {
            double want = 0.5 * sin(2 * M_PI * c.hz * j / c.rate_out);
            sig += want * want;
            err += (out.p[j] - want) * (out.p[j] - want);
        }
        // Ratio of signal energy to error energy in decibels; 95 dB means an error of about 1.8e-5
        // of the tone's amplitude. A delay or a wrong gain would count as error too.
        EXPECT_GT(10 * log10(sig / err), c.min_snr_db) << c.rate_in << " -> " << c.rate_out;
    }
}

TEST(Resample, BesselAndKernel) {
    for (double x : { 0.0, 0.5, 3.0, 9.0, 9.0 * 0.6 }) {
        // The tolerance is scaled by the value because I0 grows quickly, from 1 at 0 to about 1094
        // at 9.
        EXPECT_NEAR(resample_bessel_i0(x), std::cyl_bessel_i(0.0, x), 1e-12 * std::cyl_bessel_i(0.0, x)) << x;
    }
    std::vector<float> table(RESAMPLE_PHASES * RESAMPLE_TAPS);
    resample_build_kernel(table.data(), 0.25, 9.0);
    EXPECT_FLOAT_EQ(table[31], 0.5f);           // t = 0: 2 fc, window 1
    // t = 1: the sinc gives sin(pi / 2) / pi, about 0.318, and the window argument uses (1 / 32)^2
    // = 1 / 1024 for a half width of 32.
    EXPECT_NEAR(table[30], sin(M_PI * 0.5) / M_PI * resample_bessel_i0(9 * sqrt(1 - 1 / 1024.0)) /
                               resample_bessel_i0(9), 1e-7);
    EXPECT_LT(fabs(table[63]), 1e-4f);          // t = -32: window edge
}
