// The VAE's CPU kernels against plain double loops, on shapes the model never
// has: channel counts off the panel and tile sizes, odd strides, short
// signals, tiles cut by both ends. Each runs on the kernel of this CPU
// variant and on the portable one, split over threads both ways.
#include "models/vae-kernels.h"

#include "backend.h"
#include "tolerances.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

// Steps a linear congruential generator whose unsigned overflow wraps by definition, so a given
// seed yields the same values on each run. The top 24 bits give 0 to 16777215, which a float holds
// exactly; dividing by 8388608 and subtracting 1 maps them to [-1, 1) before scaling. A shifted
// value of 8388608, for example, becomes 0.
static std::vector<float> kernel_values(size_t n, uint32_t seed, float scale) {
    std::vector<float> v(n);
    for (float & x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = scale * ((float) (seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

// Divides the summed squared error by the summed squared reference, so the sample count cancels
// out. An all-zero reference divides by 1 instead and gives an absolute error. One NaN in got
// makes the whole result NaN. got must be at least as long as want.
static double kernel_rel_rms(const std::vector<double> & want, const std::vector<float> & got) {
    double e = 0, r = 0;
    for (size_t i = 0; i < want.size(); i++) {
        e += (got[i] - want[i]) * (got[i] - want[i]);
        r += want[i] * want[i];
    }
    return std::sqrt(e / (r > 0 ? r : 1));
}

// Takes the inverse of beta, so nothing is divided here. The float parameters are promoted, which
// keeps the reference in double throughout.
static double kernel_snake(double z, float alpha, float inv_beta) {
    const double s = std::sin(alpha * z);
    return z + inv_beta * s * s;
}

// Calls run(claim, ith, nth) as three threads would, one after the other:
// without a claim, and twice with one (the second run checks its reset).
static void kernel_runs(const std::function<void(WorkClaim *, int, int)> & run, const std::function<void()> & check) {
    for (int mode = 0; mode < 2; mode++) {
        SCOPED_TRACE(mode ? "claimed" : "shares");
        // Declared outside the pass loop, so the second pass receives the claim in the state the
        // first one left it.
        WorkClaim claim;
        for (int pass = 0; pass < (mode ? 2 : 1); pass++) {
            for (int ith = 0; ith < 3; ith++) {
                run(mode ? &claim : nullptr, ith, 3);
            }
            // The output is complete only after all three shares have run, so the check waits for
            // the last of them.
            check();
        }
    }
}

// The test parameter picks the kernel: true forces the portable one. TearDown sets the switch back
// to false so that a forced choice does not carry over into later tests of the same process.
class VaeKernels : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        backend_load_all_once();
        vae_kernels_force_portable(GetParam());
    }
    void TearDown() override { vae_kernels_force_portable(false); }
    static void backend_load_all_once() {
        // SetUp runs before each test, but this static flag is shared by all of them, so the
        // backends are loaded once per process.
        static bool loaded = false;
        if (!loaded) {
            backend_load_all();
            loaded = true;
        }
    }
};

TEST_P(VaeKernels, DirectConvolutionWithEachEpilogue) {
    static const struct {
        int IC, OC, K, d, T_in, pad;
    } shapes[] = { { 3, 13, 7, 2, 101, 6 }, { 8, 2, 7, 1, 5, 3 }, { 17, 9, 1, 1, 50, 0 }, { 4, 16, 3, 1, 49, 1 } };
    for (const auto & sh : shapes) {
        for (int ep = 0; ep < 4; ep++) {   // none, bias, Snake, residual
            SCOPED_TRACE(::testing::Message() << "IC " << sh.IC << " OC " << sh.OC << " K " << sh.K << " epilogue " << ep);
            // Each dilated kernel spans d * (K - 1) + 1 samples. The first shape has T_pad = 101 +
            // 12 = 113 and T_out = 113 - 12 = 101; in all four shapes the padding keeps the output
            // as long as the input.
            const int64_t T_pad = sh.T_in + 2 * sh.pad, T_out = sh.T_in + 2 * sh.pad - sh.d * (sh.K - 1);
            // The padding is part of the input buffer: rows are T_pad long, start as zeros and
            // receive the signal at offset pad. The reference loop then needs no bounds test,
            // since its largest index is T_out - 1 + d * (K - 1) = T_pad - 1.
            std::vector<float> x((size_t) sh.IC * T_pad, 0.0f);
            std::vector<float> body = kernel_values((size_t) sh.IC * sh.T_in, 1, 1.0f);
            for (int c = 0; c < sh.IC; c++) {
                for (int t = 0; t < sh.T_in; t++) {
                    x[(size_t) c * T_pad + sh.pad + t] = body[(size_t) c * sh.T_in + t];
                }
            }
            // Number of weights behind one output channel, stored as K taps for each input channel
            // in turn. Packing sees only OC rows of this length.
            const int64_t L = (int64_t) sh.IC * sh.K;
            std::vector<float> w = kernel_values((size_t) sh.OC * L, 2, 0.3f), bias = kernel_values(sh.OC, 3, 0.5f);
            std::vector<float> alpha = kernel_values(sh.OC, 4, 2.0f), inv_beta = kernel_values(sh.OC, 5, 1.0f);
            std::vector<float> res = kernel_values((size_t) sh.OC * T_out, 6, 1.0f);
            std::vector<float> packed((size_t) vae_conv_packed_size(sh.OC, L));
            vae_conv_pack(w.data(), sh.OC, L, packed.data());
            std::vector<double> want((size_t) sh.OC * T_out);
            for (int oc = 0; oc < sh.OC; oc++) {
                for (int64_t t = 0; t < T_out; t++) {
                    double sum = 0;
                    for (int ic = 0; ic < sh.IC; ic++) {
                        for (int k = 0; k < sh.K; k++) {
                            sum += (double) w[oc * L + ic * sh.K + k] * x[(size_t) ic * T_pad + t + k * sh.d];
                        }
                    }
                    // Epilogues 1 to 3 all add the bias first, so Snake acts on the biased sum and
                    // the residual is added to it.
                    const double b = ep ? bias[oc] : 0.0;
                    const double z = sum + b;
                    want[(size_t) oc * T_out + t] = ep == 2 ? kernel_snake(z, alpha[oc], inv_beta[oc])
                                                  : ep == 3 ? res[(size_t) oc * T_out + t] + z : z;
                }
            }
            // A sample the kernel fails to write stays NaN, the relative error becomes NaN, and
            // EXPECT_LT fails because no comparison with NaN is true.
            std::vector<float> got((size_t) sh.OC * T_out, NAN);
            VaeConvArgs a = {};
            a.x = x.data(); a.T_pad = T_pad; a.x_len = T_pad; a.IC = sh.IC; a.K = sh.K; a.dilation = sh.d;
            a.w = packed.data(); a.OC = sh.OC; a.y = got.data(); a.T_out = T_out;
            // The pointers alone select the epilogue: a null one leaves its step out. Snake needs
            // both alpha and inv_beta.
            a.bias     = ep ? bias.data() : nullptr;
            a.alpha    = ep == 2 ? alpha.data() : nullptr;
            a.inv_beta = ep == 2 ? inv_beta.data() : nullptr;
            a.residual = ep == 3 ? res.data() : nullptr;
            kernel_runs([&](WorkClaim * claim, int ith, int nth) { vae_conv_run(&a, claim, ith, nth); },
                        [&] {
                            EXPECT_LT(kernel_rel_rms(want, got), k_tol_f32);
                            // Without this refill, a later run that wrote nothing would pass on
                            // the results of the run before it.
                            std::fill(got.begin(), got.end(), NAN);
                        });
        }
    }
}

TEST_P(VaeKernels, TransposedConvolutionPhases) {
    static const struct {
        int IC, OC, s, T_in;
    } shapes[] = { { 5, 9, 3, 40 }, { 16, 8, 4, 1 }, { 3, 17, 2, 97 }, { 7, 8, 10, 6 } };
    for (const auto & sh : shapes) {
        SCOPED_TRACE(::testing::Message() << "IC " << sh.IC << " OC " << sh.OC << " stride " << sh.s);
        // The full result would be (T_in + 1) * s long; p samples are cut at the start and s - p
        // at the end. For s = 3 and T_in = 40 that is 123 samples, less 1 and 2, leaving 120. The
        // kernel is given only the stride, so a width of 2 * s is implied.
        const int     K = 2 * sh.s, p = sh.s / 2;
        const int64_t T_out = (int64_t) sh.T_in * sh.s;
        std::vector<float> x = kernel_values((size_t) sh.IC * sh.T_in, 7, 1.0f);
        std::vector<float> w = kernel_values((size_t) sh.IC * sh.OC * K, 8, 0.3f), bias = kernel_values(sh.OC, 9, 0.5f);
        std::vector<float> packed((size_t) vae_conv_t_packed_size(sh.IC, sh.OC, sh.s));
        vae_conv_t_pack(w.data(), sh.IC, sh.OC, sh.s, packed.data());
        // every input step i adds tap k at output i s + k - p
        std::vector<double> want((size_t) sh.OC * T_out, 0.0);
        for (int oc = 0; oc < sh.OC; oc++) {
            for (int64_t t = 0; t < T_out; t++) {
                // The bias is set once per output sample before the taps accumulate, because
                // neighbouring input steps overlap and would otherwise add it twice.
                want[(size_t) oc * T_out + t] = bias[oc];
            }
            for (int ic = 0; ic < sh.IC; ic++) {
                for (int i = 0; i < sh.T_in; i++) {
                    for (int k = 0; k < K; k++) {
                        const int64_t t = (int64_t) i * sh.s + k - p;
                        // Drops the taps that fall into the cut ends. With s = 3 and T_in = 40,
                        // step 0 loses k = 0 (t = -1) and step 39 loses k = 4 and 5 (t = 120 and
                        // 121).
                        if (t >= 0 && t < T_out) {
                            // The input channel is the outermost weight index here, whereas the
                            // direct convolution has the output channel outermost.
                            want[(size_t) oc * T_out + t] +=
                                (double) w[((size_t) ic * sh.OC + oc) * K + k] * x[(size_t) ic * sh.T_in + i];
                        }
                    }
                }
            }
        }
        std::vector<float> got((size_t) sh.OC * T_out, NAN);
        VaeConvTArgs a = { x.data(), sh.IC, sh.T_in, packed.data(), sh.OC, sh.s, got.data(), bias.data() };
        kernel_runs([&](WorkClaim * claim, int ith, int nth) { vae_conv_t_run(&a, claim, ith, nth); },
                    [&] {
                        EXPECT_LT(kernel_rel_rms(want, got), k_tol_f32);
                        std::fill(got.begin(), got.end(), NAN);
                    });
    }
}

// The reference runs the unit stage by stage over whole signals: Snake into s1, the 7-tap dilated
// convolution and second Snake into h, then the 1-tap convolution plus the input into want. The
// kernel gets all of these parameters in one call.
TEST_P(VaeKernels, ResidualUnitInOnePass) {
    static const struct {
        int C, d, T;
    } shapes[] = { { 9, 3, 100 }, { 8, 9, 7 }, { 16, 1, 49 } };
    for (const auto & sh : shapes) {
        SCOPED_TRACE(::testing::Message() << "C " << sh.C << " dilation " << sh.d << " T " << sh.T);
        const int64_t C = sh.C, T = sh.T, L1 = 7 * C;
        std::vector<float> x = kernel_values((size_t) (C * T), 10, 1.0f);
        std::vector<float> w1 = kernel_values((size_t) (C * L1), 11, 0.2f), w2 = kernel_values((size_t) (C * C), 12, 0.3f);
        std::vector<float> b1 = kernel_values(C, 13, 0.5f), b2 = kernel_values(C, 14, 0.5f);
        std::vector<float> a1 = kernel_values(C, 15, 2.0f), ib1 = kernel_values(C, 16, 1.0f);
        std::vector<float> a2 = kernel_values(C, 17, 2.0f), ib2 = kernel_values(C, 18, 1.0f);
        std::vector<float> p1((size_t) vae_conv_packed_size(C, L1)), p2((size_t) vae_conv_packed_size(C, C));
        vae_conv_pack(w1.data(), C, L1, p1.data());
        vae_conv_pack(w2.data(), C, C, p2.data());
        std::vector<double> s1((size_t) (C * T)), h((size_t) (C * T)), want((size_t) (C * T));
        for (int64_t c = 0; c < C; c++) {
            for (int64_t t = 0; t < T; t++) {
                s1[c * T + t] = kernel_snake(x[c * T + t], a1[c], ib1[c]);
            }
        }
        for (int64_t oc = 0; oc < C; oc++) {
            for (int64_t t = 0; t < T; t++) {
                double sum = b1[oc];
                for (int64_t ic = 0; ic < C; ic++) {
                    for (int k = 0; k < 7; k++) {
                        // The taps are centred on t and reach 3 * d to each side; skipping
                        // positions outside the signal equals zero padding, so x is passed
                        // unpadded. With d = 9 and T = 7, each tap but k = 3 falls outside for
                        // every t.
                        const int64_t i = t + (int64_t) (k - 3) * sh.d;
                        if (i >= 0 && i < T) {
                            sum += (double) w1[oc * L1 + ic * 7 + k] * s1[ic * T + i];
                        }
                    }
                }
                h[oc * T + t] = kernel_snake(sum, a2[oc], ib2[oc]);
            }
        }
        for (int64_t oc = 0; oc < C; oc++) {
            for (int64_t t = 0; t < T; t++) {
                double sum = b2[oc];
                for (int64_t ic = 0; ic < C; ic++) {
                    sum += (double) w2[oc * C + ic] * h[ic * T + t];
                }
                // The skip connection adds the untouched input x, not its activated form s1.
                want[oc * T + t] = x[oc * T + t] + sum;
            }
        }
        std::vector<float> got((size_t) (C * T), NAN);
        // Positional initialisation: the values must stay in the order in which the struct
        // declares its fields.
        VaeResUnitArgs a = { x.data(), got.data(), C, T, sh.d, a1.data(), ib1.data(), p1.data(), b1.data(),
                             a2.data(), ib2.data(), p2.data(), b2.data() };
        kernel_runs([&](WorkClaim * claim, int ith, int nth) { vae_res_unit_run(&a, claim, ith, nth); },
                    [&] {
                        EXPECT_LT(kernel_rel_rms(want, got), k_tol_f32);
                        std::fill(got.begin(), got.end(), NAN);
                    });
    }
}

// Each test above runs once per value, and the generator turns the flag into a readable suffix of
// the test name.
INSTANTIATE_TEST_SUITE_P(Kernel, VaeKernels, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> & i) { return i.param ? "Portable" : "ThisCpu"; });
