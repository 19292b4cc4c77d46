#include "models/vae-kernels.h"

#include "backend.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

// ---------------------------------------------------------------- Snake

// sin^2(z) for |z| < 1e5: z = k pi + r with |r| <= pi/2 (pi in three parts,
// so k pi is exact), and sin^2(z) = sin^2(r). Branch-free, so it vectorises.
static inline float vae_sin2(float z) {
    const float k  = (z * 0.318309886f + 12582912.0f) - 12582912.0f;
    float       r  = z - k * 3.140625f;
    r              = r - k * 9.670257568359375e-4f;
    r              = r - k * 6.2771141529083251953e-7f;
    const float r2 = r * r;
    const float p  = 1.0f + r2 * (-1.6666667e-1f + r2 * (8.3333333e-3f + r2 * (-1.9841270e-4f +
                            r2 * (2.7557319e-6f + r2 * -2.5052108e-8f))));
    const float s  = r * p;
    return s * s;
}

// Blocks of z are taken first, so the vectorised pass and the fix-up of
// values beyond the reduction's range (and NaN) both read the input.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
void vae_snake_row(float * y, const float * x, int64_t n, float bias, float alpha, float inv_beta) {
    float z[256];
    for (int64_t t0 = 0; t0 < n; t0 += 256) {
        const int64_t m = n - t0 < 256 ? n - t0 : 256;
        for (int64_t i = 0; i < m; i++) {
            z[i] = x[t0 + i] + bias;
        }
        for (int64_t i = 0; i < m; i++) {
            y[t0 + i] = z[i] + inv_beta * vae_sin2(alpha * z[i]);
        }
        int outside = 0;   // a vectorised test first: the fix-up is rare
        for (int64_t i = 0; i < m; i++) {
            outside |= !(fabsf(alpha * z[i]) < 1e5f);
        }
        for (int64_t i = 0; outside && i < m; i++) {
            if (!(fabsf(alpha * z[i]) < 1e5f)) {
                const float sz = sinf(alpha * z[i]);
                y[t0 + i] = z[i] + inv_beta * sz * sz;
            }
        }
    }
}

// ---------------------------------------------------------------- packing

int64_t vae_conv_packed_size(int64_t OC, int64_t L) {
    return (OC + VAE_CONV_PANEL - 1) / VAE_CONV_PANEL * VAE_CONV_PANEL * L;
}

void vae_conv_pack(const float * w, int64_t OC, int64_t L, float * packed) {
    const int64_t n_panels = (OC + VAE_CONV_PANEL - 1) / VAE_CONV_PANEL;
    for (int64_t p = 0; p < n_panels; p++) {
        float * dst = packed + p * L * VAE_CONV_PANEL;
        for (int64_t l = 0; l < L; l++) {
            for (int m = 0; m < VAE_CONV_PANEL; m++) {
                const int64_t oc = p * VAE_CONV_PANEL + m;
                dst[l * VAE_CONV_PANEL + m] = oc < OC ? w[oc * L + l] : 0.0f;
            }
        }
    }
}

int64_t vae_conv_t_packed_size(int64_t IC, int64_t OC, int stride) {
    return stride * vae_conv_packed_size(OC, 2 * IC);
}

void vae_conv_t_pack(const float * w, int64_t IC, int64_t OC, int stride, float * packed) {
    const int64_t K = 2 * stride, L = 2 * IC;
    std::vector<float> phase((size_t) (OC * L));
    for (int r = 0; r < stride; r++) {
        for (int64_t oc = 0; oc < OC; oc++) {
            for (int64_t ic = 0; ic < IC; ic++) {
                const float * tap = w + (ic * OC + oc) * K;
                phase[(size_t) (oc * L + 2 * ic)]     = tap[r + stride];
                phase[(size_t) (oc * L + 2 * ic + 1)] = tap[r];
            }
        }
        vae_conv_pack(phase.data(), OC, L, packed + r * vae_conv_packed_size(OC, L));
    }
}

// ---------------------------------------------------------------- tiles

// One tile: mr <= rows output channels from a panel (rows of it starting at
// A, VAE_CONV_PANEL floats per l) by nt steps, written at y (rows T_out
// apart). xb is row 0's first tap. Every output is the sum over ic, then k,
// of fused multiply-adds from zero, on each instruction set alike.
struct VaeTile {
    const float * A;
    const float * xb;
    float *       y;
    int           mr, nt;
};

// The accumulators stay in registers only while every index is a constant:
// the loops over them are unrolled, and the tile's fields are copied first.
__attribute__((target("avx512f,fma")))
static void vae_tile_avx512(const VaeConvArgs * a, const VaeTile * t) {
    const int       nt = t->nt, mr = t->mr, K = a->K;
    const int64_t   IC = a->IC, T_pad = a->T_pad, d = a->dilation, T_out = a->T_out;
    const __mmask16 m0 = (__mmask16) (nt >= 16 ? 0xffff : (1u << nt) - 1);
    const __mmask16 m1 = (__mmask16) (nt >= 32 ? 0xffff : nt <= 16 ? 0 : (1u << (nt - 16)) - 1);
    const __mmask16 m2 = (__mmask16) (nt >= 48 ? 0xffff : nt <= 32 ? 0 : (1u << (nt - 32)) - 1);
    __m512 c[8][3];
#pragma GCC unroll 8
    for (int m = 0; m < 8; m++) {
        c[m][0] = c[m][1] = c[m][2] = _mm512_setzero_ps();
    }
    const float * A  = t->A;
    const float * xr = t->xb;
    for (int64_t ic = 0; ic < IC; ic++, xr += T_pad) {
        const float * b = xr;
        for (int k = 0; k < K; k++, A += VAE_CONV_PANEL, b += d) {
            const __m512 b0 = _mm512_maskz_loadu_ps(m0, b);
            const __m512 b1 = _mm512_maskz_loadu_ps(m1, b + 16);
            const __m512 b2 = _mm512_maskz_loadu_ps(m2, b + 32);
#pragma GCC unroll 8
            for (int m = 0; m < 8; m++) {
                const __m512 w = _mm512_set1_ps(A[m]);
                c[m][0] = _mm512_fmadd_ps(w, b0, c[m][0]);
                c[m][1] = _mm512_fmadd_ps(w, b1, c[m][1]);
                c[m][2] = _mm512_fmadd_ps(w, b2, c[m][2]);
            }
        }
    }
    float * y = t->y;
#pragma GCC unroll 8
    for (int m = 0; m < 8; m++) {
        if (m < mr) {
            _mm512_mask_storeu_ps(y + m * T_out, m0, c[m][0]);
            _mm512_mask_storeu_ps(y + m * T_out + 16, m1, c[m][1]);
            _mm512_mask_storeu_ps(y + m * T_out + 32, m2, c[m][2]);
        }
    }
}

// Half a panel (4 channels) by 24 steps: the sixteen registers of AVX2.
// Loads are masked only in a tile cut short by the end of the signal.
template <bool masked>
__attribute__((target("avx2,fma")))
static void vae_tile_avx2_run(const VaeConvArgs * a, const VaeTile * t) {
    const int     nt = t->nt, mr = t->mr, K = a->K;
    const int64_t IC = a->IC, T_pad = a->T_pad, d = a->dilation, T_out = a->T_out;
    __m256i mk[3];
#pragma GCC unroll 3
    for (int j = 0; j < 3; j++) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        mk[j] = _mm256_cmpgt_epi32(_mm256_set1_epi32(nt - 8 * j), lane);
    }
    __m256 c[4][3];
#pragma GCC unroll 4
    for (int m = 0; m < 4; m++) {
        c[m][0] = c[m][1] = c[m][2] = _mm256_setzero_ps();
    }
    const float * A  = t->A;
    const float * xr = t->xb;
    for (int64_t ic = 0; ic < IC; ic++, xr += T_pad) {
        const float * b = xr;
        for (int k = 0; k < K; k++, A += VAE_CONV_PANEL, b += d) {
            const __m256 b0 = masked ? _mm256_maskload_ps(b, mk[0]) : _mm256_loadu_ps(b);
            const __m256 b1 = masked ? _mm256_maskload_ps(b + 8, mk[1]) : _mm256_loadu_ps(b + 8);
            const __m256 b2 = masked ? _mm256_maskload_ps(b + 16, mk[2]) : _mm256_loadu_ps(b + 16);
#pragma GCC unroll 4
            for (int m = 0; m < 4; m++) {
                const __m256 w = _mm256_broadcast_ss(A + m);
                c[m][0] = _mm256_fmadd_ps(w, b0, c[m][0]);
                c[m][1] = _mm256_fmadd_ps(w, b1, c[m][1]);
                c[m][2] = _mm256_fmadd_ps(w, b2, c[m][2]);
            }
        }
    }
    float * y = t->y;
#pragma GCC unroll 4
    for (int m = 0; m < 4; m++) {
        if (m < mr) {
#pragma GCC unroll 3
            for (int j = 0; j < 3; j++) {
                if (masked) {
                    _mm256_maskstore_ps(y + m * T_out + 8 * j, mk[j], c[m][j]);
                } else {
                    _mm256_storeu_ps(y + m * T_out + 8 * j, c[m][j]);
                }
            }
        }
    }
}

static void vae_tile_avx2(const VaeConvArgs * a, const VaeTile * t) {
    if (t->nt == 24) {
        vae_tile_avx2_run<false>(a, t);
    } else {
        vae_tile_avx2_run<true>(a, t);
    }
}

// Any x86-64: a panel by 16 steps.
static void vae_tile_generic(const VaeConvArgs * a, const VaeTile * t) {
    float c[VAE_CONV_PANEL][16] = {};
    const float * A = t->A;
    for (int64_t ic = 0; ic < a->IC; ic++) {
        const float * xr = t->xb + ic * a->T_pad;
        for (int k = 0; k < a->K; k++, A += VAE_CONV_PANEL) {
            const float * b = xr + (int64_t) k * a->dilation;
            for (int m = 0; m < VAE_CONV_PANEL; m++) {
                for (int j = 0; j < t->nt; j++) {
                    c[m][j] = fmaf(A[m], b[j], c[m][j]);
                }
            }
        }
    }
    for (int m = 0; m < t->mr; m++) {
        memcpy(t->y + m * a->T_out, c[m], (size_t) t->nt * sizeof(float));
    }
}

struct VaeTileKernel {
    void (*run)(const VaeConvArgs *, const VaeTile *);
    int rows;    // output channels per tile
    int steps;   // steps per tile
};

static std::atomic<bool> g_portable{false};

void vae_kernels_force_portable(bool portable) {
    g_portable = portable;
}

// Our kernels follow the instruction set of ggml's loaded CPU variant, so a
// run pinned to the AVX2 variant checks these too.
static VaeTileKernel vae_tile_kernel(void) {
    if (g_portable) {
        return VaeTileKernel{ vae_tile_generic, VAE_CONV_PANEL, 16 };
    }
    static const VaeTileKernel k = [] {
        if (backend_cpu_feature("AVX512") && __builtin_cpu_supports("avx512f")) {
            return VaeTileKernel{ vae_tile_avx512, 8, 48 };
        }
        if (backend_cpu_feature("AVX2") && backend_cpu_feature("FMA") && __builtin_cpu_supports("avx2") &&
            __builtin_cpu_supports("fma")) {
            return VaeTileKernel{ vae_tile_avx2, 4, 24 };
        }
        return VaeTileKernel{ vae_tile_generic, VAE_CONV_PANEL, 16 };
    }();
    return k;
}

// ---------------------------------------------------------------- run

// Hands out items [0, total): claimed one by one, or thread ith's share.
struct VaeItems {
    WorkClaim * claim;
    int64_t    total, i, end;
    int        nth;
};

static VaeItems vae_items(WorkClaim * claim, int64_t total, int ith, int nth) {
    VaeItems it = { claim, total, 0, 0, nth };
    if (!claim) {
        const int64_t per = (total + nth - 1) / nth;
        it.i   = per * ith < total ? per * ith : total;
        it.end = it.i + per < total ? it.i + per : total;
    }
    return it;
}

static bool vae_items_next(VaeItems * it, int64_t * item) {
    if (it->claim) {
        return work_claim_next(it->claim, it->total, it->nth, item);
    }
    *item = it->i;
    return it->i++ < it->end;
}

// A tile's block: steps s0 .. s0 + span of every row (rows of len steps,
// stride floats apart), zero outside the row, one after another in
// dst. With alpha the steps pass through Snake on the way.
static void vae_gather_block(float * dst, const float * x, int64_t rows, int64_t stride, int64_t len, int64_t s0,
                             int64_t span, const float * alpha, const float * inv_beta) {
    const int64_t lo = s0 < 0 ? -s0 : 0;
    const int64_t hi = len - s0 < span ? len - s0 : span;
    for (int64_t r = 0; r < rows; r++, dst += span) {
        const float * src = x + r * stride + s0 + lo;
        memset(dst, 0, (size_t) lo * sizeof(float));
        if (alpha) {
            vae_snake_row(dst + lo, src, hi - lo, 0.0f, alpha[r], inv_beta[r]);
        } else {
            memcpy(dst + lo, src, (size_t) (hi - lo) * sizeof(float));
        }
        memset(dst + hi, 0, (size_t) (span - hi) * sizeof(float));
    }
}

// The element-wise tail of the tile's rows, while they are in cache.
static void vae_conv_epilogue(const VaeConvArgs * a, int64_t oc0, int mr, int64_t t0, int nt) {
    for (int m = 0; m < mr; m++) {
        const int64_t oc = oc0 + m;
        float *       y  = a->y + oc * a->T_out + t0;
        const float   b  = a->bias ? a->bias[oc] : 0.0f;
        if (a->alpha) {
            vae_snake_row(y, y, nt, b, a->alpha[oc], a->inv_beta[oc]);
        } else if (a->residual) {
            const float * r = a->residual + oc * a->T_out + t0;
            for (int j = 0; j < nt; j++) {
                y[j] = r[j] + (y[j] + b);
            }
        } else if (a->bias) {
            for (int j = 0; j < nt; j++) {
                y[j] += b;
            }
        }
    }
}

void vae_conv_run(const VaeConvArgs * a, WorkClaim * claim, int ith, int nth) {
    const VaeTileKernel kern = vae_tile_kernel();
    const int64_t       L    = a->IC * a->K;
    const int64_t       n_tt = (a->T_out + kern.steps - 1) / kern.steps;
    const int64_t       n_ob = (a->OC + kern.rows - 1) / kern.rows;
    // items of a time tile by a group of channel blocks, sized so that every
    // thread gets several
    const int64_t n_og  = n_tt >= 4 * nth ? 1 : (4 * nth + n_tt - 1) / n_tt < n_ob ? (4 * nth + n_tt - 1) / n_tt : n_ob;
    const int64_t per_g = (n_ob + n_og - 1) / n_og;
    VaeItems      items = vae_items(claim, n_tt * n_og, ith, nth);
    // A time tile's taps of every input row, copied into one contiguous
    // block: it stays in cache while the weight panels stream past it.
    const int64_t span = (kern.steps + (int64_t) (a->K - 1) * a->dilation + 15) / 16 * 16;
    // per call: ggml's worker threads may outlive the process's leak check
    std::vector<float> block((size_t) (span * a->IC));
    VaeConvArgs packed = *a;
    packed.x     = block.data();
    packed.T_pad = span;
    int64_t held = -1, item;
    while (vae_items_next(&items, &item)) {
        const int64_t tt = item / n_og;
        const int64_t g  = item % n_og;
        const int64_t t0 = tt * kern.steps;
        const int     nt = (int) (a->T_out - t0 < kern.steps ? a->T_out - t0 : kern.steps);
        if (tt != held) {
            // steps past the row's end only meet the masked-off columns
            vae_gather_block(block.data(), a->x, a->IC, a->T_pad, a->x_len, t0, span, NULL, NULL);
            held = tt;
        }
        for (int64_t ob = g * per_g; ob < (g + 1) * per_g && ob < n_ob; ob++) {
            const int64_t oc0 = ob * kern.rows;
            VaeTile tile;
            tile.A  = a->w + oc0 / VAE_CONV_PANEL * L * VAE_CONV_PANEL + oc0 % VAE_CONV_PANEL;
            tile.xb = block.data();
            tile.y  = a->y + oc0 * a->T_out + t0;
            tile.mr = (int) (a->OC - oc0 < kern.rows ? a->OC - oc0 : kern.rows);
            tile.nt = nt;
            kern.run(&packed, &tile);
            vae_conv_epilogue(a, oc0, tile.mr, t0, tile.nt);
        }
    }
}

void vae_conv_t_run(const VaeConvTArgs * a, WorkClaim * claim, int ith, int nth) {
    const VaeTileKernel kern = vae_tile_kernel();
    const int64_t IC = a->IC, OC = a->OC, T_in = a->T_in, W = kern.steps;
    const int     s  = a->stride, p = s / 2;
    const int64_t T_out = T_in * s;
    const int64_t L     = 2 * IC;
    const int64_t n_ut  = (T_in + 1 + W - 1) / W;   // u = 0 .. T_in
    const int64_t n_ob  = (OC + kern.rows - 1) / kern.rows;
    const int64_t n_og  = n_ut >= 4 * nth ? 1 : (4 * nth + n_ut - 1) / n_ut < n_ob ? (4 * nth + n_ut - 1) / n_ut : n_ob;
    const int64_t per_g = (n_ob + n_og - 1) / n_og;
    const int64_t span  = (W + 1 + 15) / 16 * 16;
    std::vector<float> block((size_t) (span * IC));
    float out[VAE_CONV_PANEL * 48];
    VaeConvArgs c = {};
    c.x = block.data(); c.T_pad = span; c.IC = IC; c.K = 2; c.dilation = 1; c.OC = OC; c.y = out; c.T_out = W;
    VaeItems items = vae_items(claim, n_ut * n_og, ith, nth);
    int64_t  held  = -1, item;
    while (vae_items_next(&items, &item)) {
        const int64_t ut = item / n_og;
        const int64_t g  = item % n_og;
        const int64_t u0 = ut * W;
        const int     nu = (int) (T_in + 1 - u0 < W ? T_in + 1 - u0 : W);
        if (ut != held) {
            vae_gather_block(block.data(), a->x, IC, T_in, T_in, u0 - 1, span, NULL, NULL);   // inputs from u0 - 1
            held = ut;
        }
        for (int r = 0; r < s; r++) {
            const float * wr = a->w + r * vae_conv_packed_size(OC, L);
            // the outputs of this phase: t = u s + r - p within [0, T_out)
            int64_t j0 = 0;
            while (j0 < nu && (u0 + j0) * s + r - p < 0) {
                j0++;
            }
            int64_t j1 = nu;
            while (j1 > j0 && (u0 + j1 - 1) * s + r - p >= T_out) {
                j1--;
            }
            for (int64_t ob = g * per_g; ob < (g + 1) * per_g && ob < n_ob; ob++) {
                const int64_t oc0 = ob * kern.rows;
                VaeTile tile;
                tile.A  = wr + oc0 / VAE_CONV_PANEL * L * VAE_CONV_PANEL + oc0 % VAE_CONV_PANEL;
                tile.xb = block.data();
                tile.y  = out;
                tile.mr = (int) (OC - oc0 < kern.rows ? OC - oc0 : kern.rows);
                tile.nt = nu;
                kern.run(&c, &tile);
                for (int m = 0; m < tile.mr; m++) {
                    float *       y = a->y + (oc0 + m) * T_out + r - p;
                    const float * o = out + m * W;
                    const float   b = a->bias[oc0 + m];
                    for (int64_t j = j0; j < j1; j++) {
                        y[(u0 + j) * s] = o[j] + b;
                    }
                }
            }
        }
    }
}

void vae_res_unit_run(const VaeResUnitArgs * a, WorkClaim * claim, int ith, int nth) {
    const VaeTileKernel kern = vae_tile_kernel();
    const int64_t C = a->C, T = a->T, W = kern.steps;
    const int64_t halo = 3 * (int64_t) a->dilation;
    const int64_t span = (W + 2 * halo + 15) / 16 * 16;
    VaeItems      items = vae_items(claim, (T + W - 1) / W, ith, nth);
    std::vector<float> block((size_t) (span * C)), mid((size_t) (W * C));
    // conv1 reads snake1's output from the block, conv2 reads snake2's from mid
    VaeConvArgs c1 = {};
    c1.x = block.data(); c1.T_pad = span; c1.IC = C; c1.K = 7; c1.dilation = a->dilation;
    c1.w = a->w1; c1.OC = C; c1.y = mid.data(); c1.T_out = W;
    c1.bias = a->b1; c1.alpha = a->alpha2; c1.inv_beta = a->inv_beta2;
    VaeConvArgs c2 = {};
    c2.x = mid.data(); c2.T_pad = W; c2.IC = C; c2.K = 1; c2.dilation = 1;
    c2.w = a->w2; c2.OC = C; c2.y = a->y; c2.T_out = T;
    c2.bias = a->b2; c2.residual = a->x;
    int64_t tt;
    while (vae_items_next(&items, &tt)) {
        const int64_t t0 = tt * W;
        const int     nt = (int) (T - t0 < W ? T - t0 : W);
        vae_gather_block(block.data(), a->x, C, T, T, t0 - halo, span, a->alpha1, a->inv_beta1);   // snake1
        for (int64_t oc0 = 0; oc0 < C; oc0 += kern.rows) {
            VaeTile tile;
            tile.A  = a->w1 + oc0 / VAE_CONV_PANEL * 7 * C * VAE_CONV_PANEL + oc0 % VAE_CONV_PANEL;
            tile.xb = block.data();
            tile.y  = mid.data() + oc0 * W;
            tile.mr = (int) (C - oc0 < kern.rows ? C - oc0 : kern.rows);
            tile.nt = nt;
            kern.run(&c1, &tile);
            vae_conv_epilogue(&c1, oc0, tile.mr, 0, nt);
        }
        for (int64_t oc0 = 0; oc0 < C; oc0 += kern.rows) {
            VaeTile tile;
            tile.A  = a->w2 + oc0 / VAE_CONV_PANEL * C * VAE_CONV_PANEL + oc0 % VAE_CONV_PANEL;
            tile.xb = mid.data();
            tile.y  = a->y + oc0 * T + t0;
            tile.mr = (int) (C - oc0 < kern.rows ? C - oc0 : kern.rows);
            tile.nt = nt;
            kern.run(&c2, &tile);
            vae_conv_epilogue(&c2, oc0, tile.mr, t0, nt);
        }
    }
}
