#include "dit.h"

#include "adapter.h"
#include "models/qwen3.h"

// g++ 12 takes the placeholder operand of the AVX-512 shuffles for an
// uninitialised value (its bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Products with BF16 and F16 weights, on CPUs with AVX-512 and the BF16 dot
//
// ggml's path dots each weight row with each activation row. Here a tile of
// 14 activation rows by 32 weight rows stays in registers while the sum runs
// over the whole width, fed by activations packed once per product (per
// block of 14 rows: bf16 pairs [K/2][14], or F32 [K][14] rounded to F16) and
// by a panel of 32 weight rows that each thread repacks ([K/2][32] pairs, or
// F32 [K][32]) into its own cache: two streams in place of 46 rows whose
// 4 KiB strides share one set of the L1 cache. The activations round to the
// weights' type as in ggml's path and the sums are F32; only their order
// differs.

enum { MM_ROWS = 14, MM_COLS = 32 };

#define MM_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")))

// 16 x 16 transpose of 32-bit lanes.
MM_TARGET static inline void mm_transpose16(__m512i r[16]) {
    __m512i t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i]     = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        r[i]     = _mm512_unpacklo_epi64(t[i], t[i + 2]);
        r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
        r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
        r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 16; i += 8) {
        for (int j = 0; j < 4; j++) {
            t[i + j]     = _mm512_shuffle_i32x4(r[i + j], r[i + j + 4], 0x88);
            t[i + j + 4] = _mm512_shuffle_i32x4(r[i + j], r[i + j + 4], 0xdd);
        }
    }
    for (int j = 0; j < 8; j++) {
        r[j]     = _mm512_shuffle_i32x4(t[j], t[j + 8], 0x88);
        r[j + 8] = _mm512_shuffle_i32x4(t[j], t[j + 8], 0xdd);
    }
}

// ggml's own exp approximation of its AVX-512 build, so that softmax and
// swiglu give its values.
MM_TARGET static inline __m512 v_expf(__m512 x) {
    const __m512    r = _mm512_set1_ps(0x1.8p23f);
    const __m512    z = _mm512_fmadd_ps(x, _mm512_set1_ps(0x1.715476p+0f), r);
    const __m512    n = _mm512_sub_ps(z, r);
    const __m512    b = _mm512_fnmadd_ps(n, _mm512_set1_ps(0x1.7f7d1cp-20f),
                                         _mm512_fnmadd_ps(n, _mm512_set1_ps(0x1.62e4p-1f), x));
    const __mmask16 d = _mm512_cmp_ps_mask(_mm512_abs_ps(n), _mm512_set1_ps(192), _CMP_GT_OQ);
    const __m512    u = _mm512_mul_ps(b, b);
    const __m512    j = _mm512_fmadd_ps(
        _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_set1_ps(0x1.0e4020p-7f), b, _mm512_set1_ps(0x1.573e2ep-5f)), u,
                        _mm512_fmadd_ps(_mm512_set1_ps(0x1.555e66p-3f), b, _mm512_set1_ps(0x1.fffdb6p-2f))),
        u, _mm512_fmadd_ps(_mm512_set1_ps(0x1.ffffecp-1f), b, _mm512_set1_ps(1.0F)));
    const __m512 res = _mm512_scalef_ps(j, n);
    if (_mm512_kortestz(d, d)) return res;
    const __m512 alt =
        _mm512_mask_blend_ps(_mm512_cmp_ps_mask(n, _mm512_setzero_ps(), _CMP_LE_OQ), _mm512_set1_ps(INFINITY),
                             _mm512_setzero_ps());
    return _mm512_mask_blend_ps(d, res, alt);
}

// What the packing applies to each row before rounding it: the RMS norm,
// its weight, a factor and an offset, each optional, in ggml's order of
// operations and roundings (so that the packed values are those of the
// separate operations).
struct MmRowOps {
    const float * norm;   // null: the rows as they are
    const float * scale;  // the whole factor (1 + scale), or null
    const float * shift;
    float         eps;
    bool          glu;    // rows of gate then up halves: silu(gate) * up, as ggml's swiglu
    int64_t       glu_half;
    int64_t       seg;         // rows of segments of seg values (attention heads), seg_stride
    int64_t       seg_stride;  // floats apart; 0: contiguous rows
};

// Each row's 1 / RMS as ggml's norm forms it: the mean of the squares in
// double, then float.
MM_TARGET static float mm_rms_factor(const float * x, int64_t K, float eps) {
    __m512d acc = _mm512_setzero_pd();
    int64_t i   = 0;
    for (; i + 8 <= K; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        acc            = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm256_mul_ps(v, v)));
    }
    double sum = _mm512_reduce_add_pd(acc);
    for (; i < K; i++) sum += (double) (x[i] * x[i]);
    const float mean = (float) (sum / (double) K);
    return 1.0f / sqrtf(mean + eps);
}

// 16 values of a row from k0 on (those of `mk`), the row operations applied
// with explicit roundings: a fused multiply-add would change the values.
MM_TARGET static inline __m512 mm_row_ops(const float * x, int64_t k0, __mmask16 mk, const MmRowOps * ops,
                                          float factor) {
    const int rnd = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const int64_t at = ops && ops->seg ? k0 / ops->seg * ops->seg_stride + k0 % ops->seg : k0;
    __m512    v   = _mm512_maskz_loadu_ps(mk, x + at);
    if (ops && ops->glu) {
        const __m512 up  = _mm512_maskz_loadu_ps(mk, x + ops->glu_half + k0);
        const __m512 one = _mm512_set1_ps(1.0f);
        v = _mm512_div_ps(v, _mm512_add_ps(one, v_expf(_mm512_sub_ps(_mm512_setzero_ps(), v))));
        return _mm512_mul_ps(v, up);
    }
    if (ops && ops->norm) {
        v = _mm512_mul_round_ps(v, _mm512_set1_ps(factor), rnd);
        v = _mm512_mul_round_ps(v, _mm512_maskz_loadu_ps(mk, ops->norm + k0), rnd);
        if (ops->scale) v = _mm512_mul_round_ps(v, _mm512_maskz_loadu_ps(mk, ops->scale + k0), rnd);
        if (ops->shift) v = _mm512_add_round_ps(v, _mm512_maskz_loadu_ps(mk, ops->shift + k0), rnd);
    }
    return v;
}

// Up to 14 F32 rows of width K (null past the last row), with the row
// operations when `ops` is set -> [K/2][14] bf16 pairs.
MM_TARGET static void mm_pack_rows(const float * const * x, int64_t K, const MmRowOps * ops, uint32_t * out) {
    const int64_t K2 = K / 2;
    float         factor[MM_ROWS];
    for (int i = 0; i < MM_ROWS; i++) factor[i] = ops && ops->norm && x[i] ? mm_rms_factor(x[i], K, ops->eps) : 1.0f;
    for (int64_t kb = 0; kb < K2; kb += 16) {
        const int       n  = (int) std::min<int64_t>(16, K2 - kb);
        const __mmask16 lo = (__mmask16) ((1u << std::min(16, 2 * n)) - 1);
        const __mmask16 hi = (__mmask16) (2 * n > 16 ? (1u << (2 * n - 16)) - 1 : 0);
        __m512i         r[16];
        for (int i = 0; i < 16; i++) {
            r[i] = i < MM_ROWS && x[i] ? (__m512i) _mm512_cvtne2ps_pbh(mm_row_ops(x[i], 2 * kb + 16, hi, ops, factor[i]),
                                                                       mm_row_ops(x[i], 2 * kb, lo, ops, factor[i]))
                                       : _mm512_setzero_si512();
        }
        mm_transpose16(r);
        for (int i = 0; i < n; i++) _mm512_mask_storeu_epi32(out + (kb + i) * MM_ROWS, (1u << MM_ROWS) - 1, r[i]);
    }
}

// The same for products with F16 weights: rows rounded to F16 as ggml's
// product rounds them, kept as F32 [K][14].
MM_TARGET static void mm_pack_rows_f16(const float * const * x, int64_t K, const MmRowOps * ops, float * out) {
    float factor[MM_ROWS];
    for (int i = 0; i < MM_ROWS; i++) factor[i] = ops->norm && x[i] ? mm_rms_factor(x[i], K, ops->eps) : 1.0f;
    for (int64_t kb = 0; kb < K; kb += 16) {
        const int       n  = (int) std::min<int64_t>(16, K - kb);
        const __mmask16 mk = (__mmask16) ((1u << n) - 1);
        __m512i         r[16];
        for (int i = 0; i < 16; i++) {
            if (i < MM_ROWS && x[i]) {
                const __m256i h = _mm512_cvtps_ph(mm_row_ops(x[i], kb, mk, ops, factor[i]), _MM_FROUND_TO_NEAREST_INT);
                r[i]            = _mm512_castps_si512(_mm512_cvtph_ps(h));
            } else {
                r[i] = _mm512_setzero_si512();
            }
        }
        mm_transpose16(r);
        for (int i = 0; i < n; i++) _mm512_mask_storeu_epi32(out + (kb + i) * MM_ROWS, (1u << MM_ROWS) - 1, r[i]);
    }
}

// `cols` (<= 32) rows of n 32-bit values (F32, or BF16 pairs), `row_bytes`
// apart -> [n][32], zero past cols.
MM_TARGET static void mm_pack_panel(const uint8_t * w, size_t row_bytes, int cols, int64_t n, uint32_t * out) {
    for (int h = 0; h < 2; h++) {
        for (int64_t kb = 0; kb < n; kb += 16) {
            const int       m  = (int) std::min<int64_t>(16, n - kb);
            const __mmask16 mk = (__mmask16) ((1u << m) - 1);
            __m512i         r[16];
            for (int i = 0; i < 16; i++) {
                const int c = h * 16 + i;
                r[i] = c < cols ? _mm512_maskz_loadu_epi32(mk, (const uint32_t *) (w + c * row_bytes) + kb)
                                : _mm512_setzero_si512();
            }
            mm_transpose16(r);
            for (int i = 0; i < m; i++) _mm512_store_si512(out + (kb + i) * MM_COLS + h * 16, r[i]);
        }
    }
}

// A tile's sums to rows of y, `rows` x `cols` of them; with `res`, y = res +
// gate[c] * sum (the gate optional), in ggml's order and roundings of a
// multiplication and an addition.
MM_TARGET __attribute__((always_inline)) static inline void mm_store(__m512 * c0, __m512 * c1, float * y,
                                                                     int64_t y_stride, int rows, int cols,
                                                                     const float * res, const float * gate) {
    const __mmask16 m0 = (__mmask16) (cols >= 16 ? 0xffff : (1u << cols) - 1);
    const __mmask16 m1 = (__mmask16) (cols >= 32 ? 0xffff : cols <= 16 ? 0 : (1u << (cols - 16)) - 1);
    if (res) {
        const int    rnd = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        const __m512 g0  = gate ? _mm512_maskz_loadu_ps(m0, gate) : _mm512_setzero_ps();
        const __m512 g1  = gate ? _mm512_maskz_loadu_ps(m1, gate + 16) : _mm512_setzero_ps();
#pragma GCC unroll 16
        for (int j = 0; j < MM_ROWS; j++) {
            if (gate) {
                c0[j] = _mm512_mul_round_ps(c0[j], g0, rnd);
                c1[j] = _mm512_mul_round_ps(c1[j], g1, rnd);
            }
            if (j < rows) {
                c0[j] = _mm512_add_round_ps(_mm512_maskz_loadu_ps(m0, res + j * y_stride), c0[j], rnd);
                c1[j] = _mm512_add_round_ps(_mm512_maskz_loadu_ps(m1, res + j * y_stride + 16), c1[j], rnd);
            }
        }
    }
#pragma GCC unroll 16
    for (int j = 0; j < MM_ROWS; j++) {
        if (j < rows) {
            _mm512_mask_storeu_ps(y + j * y_stride, m0, c0[j]);
            _mm512_mask_storeu_ps(y + j * y_stride + 16, m1, c1[j]);
        }
    }
}

// `cols` (<= 32) F16 weight rows, `row_bytes` apart -> F32 [K][32], zero past cols.
MM_TARGET static void mm_pack_panel_f16(const uint8_t * w, size_t row_bytes, int cols, int64_t K, float * out) {
    for (int h = 0; h < 2; h++) {
        for (int64_t kb = 0; kb < K; kb += 16) {
            const int       n  = (int) std::min<int64_t>(16, K - kb);
            const __mmask16 mk = (__mmask16) ((1u << n) - 1);
            __m512i         r[16];
            for (int i = 0; i < 16; i++) {
                const int c = h * 16 + i;
                r[i] = c < cols ? _mm512_castps_si512(_mm512_cvtph_ps(
                                      _mm256_maskz_loadu_epi16(mk, (const ggml_fp16_t *) (w + c * row_bytes) + kb)))
                                : _mm512_setzero_si512();
            }
            mm_transpose16(r);
            for (int i = 0; i < n; i++) _mm512_store_si512(out + (kb + i) * MM_COLS + h * 16, r[i]);
        }
    }
}

// y[r][c] = sum over k of a[r][k] w[c][k] for a 14 x 32 tile, `rows` x `cols`
// of it stored; with `res`, y = res + gate[c] * sum (the gate optional), in
// ggml's order and roundings of a product, a multiplication and an addition.
MM_TARGET static void mm_tile(const uint32_t * __restrict a, const uint32_t * __restrict panel, int64_t K2,
                              float * __restrict y, int64_t y_stride, int rows, int cols, const float * res,
                              const float * gate) {
    __m512 c0[MM_ROWS], c1[MM_ROWS];
#pragma GCC unroll 16
    for (int j = 0; j < MM_ROWS; j++) {
        c0[j] = _mm512_setzero_ps();
        c1[j] = _mm512_setzero_ps();
    }
    for (int64_t kk = 0; kk < K2; kk++) {
        const __m512bh w0 = (__m512bh) _mm512_load_si512(panel + kk * MM_COLS);
        const __m512bh w1 = (__m512bh) _mm512_load_si512(panel + kk * MM_COLS + 16);
#pragma GCC unroll 16
        for (int j = 0; j < MM_ROWS; j++) {
            const __m512bh x = (__m512bh) _mm512_set1_epi32((int) a[kk * MM_ROWS + j]);
            c0[j]            = _mm512_dpbf16_ps(c0[j], w0, x);
            c1[j]            = _mm512_dpbf16_ps(c1[j], w1, x);
        }
    }
    mm_store(c0, c1, y, y_stride, rows, cols, res, gate);
}

// As mm_tile with F32 rows [K][14] and an F32 panel [K][32].
MM_TARGET static void mmf_tile(const float * __restrict a, const float * __restrict panel, int64_t K,
                               float * __restrict y, int64_t y_stride, int rows, int cols, const float * res = nullptr,
                               const float * gate = nullptr) {
    __m512 c0[MM_ROWS], c1[MM_ROWS];
#pragma GCC unroll 16
    for (int j = 0; j < MM_ROWS; j++) {
        c0[j] = _mm512_setzero_ps();
        c1[j] = _mm512_setzero_ps();
    }
    for (int64_t k = 0; k < K; k++) {
        const __m512 w0 = _mm512_load_ps(panel + k * MM_COLS);
        const __m512 w1 = _mm512_load_ps(panel + k * MM_COLS + 16);
#pragma GCC unroll 16
        for (int j = 0; j < MM_ROWS; j++) {
            const __m512 x = _mm512_set1_ps(a[k * MM_ROWS + j]);
            c0[j]          = _mm512_fmadd_ps(w0, x, c0[j]);
            c1[j]          = _mm512_fmadd_ps(w1, x, c1[j]);
        }
    }
    mm_store(c0, c1, y, y_stride, rows, cols, res, gate);
}

// Each compute thread's weight panel, kept between products.
struct MmPanel {
    uint32_t * data = nullptr;
    size_t     n    = 0;
    ~MmPanel() { free(data); }
};
static thread_local MmPanel t_panel;

static uint32_t * mm_panel(size_t n) {
    if (t_panel.n < n) {
        free(t_panel.data);
        t_panel.data = (uint32_t *) aligned_alloc(64, (n * sizeof(uint32_t) + 63) / 64 * 64);
        t_panel.n    = t_panel.data ? n : 0;
    }
    return t_panel.data;
}

// dst [K/2 * 14, blocks] <- src[0], F32 rows of width K, 14 rows a block:
// [K, ...] rows, or [2 K, ...] gate and up halves, which pack as swiglu, or
// heads [head_dim, heads, rows, ...] side by side (head_dim * heads = K).
// With `user` (the epsilon) the row operations of src[1] (norm weight),
// src[2] (factor) and src[3] (offset), the last two optional.
static void dit_mm_pack_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const ggml_tensor * x   = dst->src[0];
    const bool          f16 = dst->type == GGML_TYPE_F32;  // rows for F16 weights
    const int64_t       K = f16 ? dst->ne[0] / MM_ROWS : dst->ne[0] / MM_ROWS * 2, n_blocks = dst->ne[1];
    const bool          by_heads = x->ne[0] != K && x->ne[0] != 2 * K;
    const int64_t       M = by_heads ? x->ne[2] * x->ne[3] : ggml_nrows(x);
    MmRowOps            ops = {};
    ops.glu      = x->ne[0] == 2 * K;
    ops.glu_half = K;
    if (by_heads) {
        ops.seg        = x->ne[0];
        ops.seg_stride = (int64_t) (x->nb[1] / sizeof(float));
    }
    if (user) {
        ops.norm  = (const float *) dst->src[1]->data;
        ops.scale = dst->src[2] ? (const float *) dst->src[2]->data : nullptr;
        ops.shift = dst->src[3] ? (const float *) dst->src[3]->data : nullptr;
        ops.eps   = *(const float *) user;
    }
    for (int64_t b = ith; b < n_blocks; b += nth) {
        const float * rows[MM_ROWS];
        for (int i = 0; i < MM_ROWS; i++) {
            const int64_t r = b * MM_ROWS + i;
            const int64_t i1 = by_heads ? 0 : r % x->ne[1];
            const int64_t i2 = by_heads ? r % x->ne[2] : r / x->ne[1] % x->ne[2];
            const int64_t i3 = by_heads ? r / x->ne[2] : r / (x->ne[1] * x->ne[2]);
            rows[i] = r < M ? (const float *) ((const char *) x->data + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3])
                            : nullptr;
        }
        if (f16) mm_pack_rows_f16(rows, K, &ops, (float *) ((char *) dst->data + b * dst->nb[1]));
        else mm_pack_rows(rows, K, &ops, (uint32_t *) ((char *) dst->data + b * dst->nb[1]));
    }
}

// dst [N, rows of x] <- src[0] (BF16 or F16 weights [K, N]) times src[1]
// (packed rows), plus src[2] (of dst's shape) times src[3] ([N]) when given.
// The tiles, panel by panel, are split evenly over the threads.
static void dit_mm_op(ggml_tensor * dst, int ith, int nth, void * user) {
    (void) user;
    const ggml_tensor * w = dst->src[0], *packed = dst->src[1], *res = dst->src[2], *gate = dst->src[3];
    const int64_t       K = w->ne[0], K2 = K / 2, N = w->ne[1], M = ggml_nrows(dst);
    const int64_t       n_blocks = packed->ne[1], n_panels = (N + MM_COLS - 1) / MM_COLS;
    const int64_t       items = n_panels * n_blocks, i0 = items * ith / nth, i1 = items * (ith + 1) / nth;
    const bool          f16 = w->type == GGML_TYPE_F16;
    uint32_t *          panel = i0 < i1 ? mm_panel((size_t) (f16 ? K : K2) * MM_COLS) : nullptr;
    int64_t             loaded = -1;
    GGML_ASSERT(i0 == i1 || panel);
    for (int64_t it = i0; it < i1; it++) {
        const int64_t p = it / n_blocks, b = it % n_blocks, c0 = p * MM_COLS;
        const int     cols = (int) std::min<int64_t>(MM_COLS, N - c0);
        const uint8_t * wp = (const uint8_t *) w->data + c0 * w->nb[1];
        if (p != loaded) {
            if (f16) mm_pack_panel_f16(wp, w->nb[1], cols, K, (float *) panel);
            else mm_pack_panel(wp, w->nb[1], cols, K2, panel);
            loaded = p;
        }
        const int64_t r0   = b * MM_ROWS;
        const int     rows = (int) std::min<int64_t>(MM_ROWS, M - r0);
        const void *  a    = (const char *) packed->data + b * packed->nb[1];
        float *       y    = (float *) dst->data + r0 * N + c0;
        const float * rs   = res ? (const float *) res->data + r0 * N + c0 : nullptr;
        const float * g    = gate ? (const float *) gate->data + c0 : nullptr;
        if (f16) mmf_tile((const float *) a, (const float *) panel, K, y, N, rows, cols, rs, g);
        else mm_tile((const uint32_t *) a, panel, K2, y, N, rows, cols, rs, g);
    }
}

// ---------------------------------------------------------------------------
// F32 products of the attention (scores and weighted values), batched over
// heads and blocks: the same register tiles with F32 sums, each thread
// packing a batch's 32-row panels once and a block of 14 rows at a time.

// Each compute thread's panels of one batch, kept between products.
static thread_local MmPanel t_panels;

// dst [N, M, B2, B3] <- src[0] [K, N, A2, A3] times src[1] [K, M, B2, B3]
// as ggml_mul_mat (src[0] broadcast over B2 / A2 and B3 / A3), any strides
// between rows. Items are (batch, block of 14 rows), split evenly.
static void dit_mmf_op(ggml_tensor * dst, int ith, int nth, void * user) {
    (void) user;
    const ggml_tensor * w = dst->src[0], *x = dst->src[1];
    const int64_t       K = w->ne[0], N = w->ne[1], M = x->ne[1], n_panels = (N + MM_COLS - 1) / MM_COLS;
    const int64_t       n_blocks = (M + MM_ROWS - 1) / MM_ROWS, n_batch = dst->ne[2] * dst->ne[3];
    const int64_t       r2 = x->ne[2] / w->ne[2], r3 = x->ne[3] / w->ne[3];
    const int64_t       items = n_batch * n_blocks, i0 = items * ith / nth, i1 = items * (ith + 1) / nth;
    if (i0 >= i1) return;
    // the batch's panels, then one block of rows [K][14]
    const size_t n_panel_floats = (size_t) (n_panels * K * MM_COLS);
    if (t_panels.n < n_panel_floats + K * MM_ROWS) {
        free(t_panels.data);
        const size_t n = n_panel_floats + K * MM_ROWS;
        t_panels.data  = (uint32_t *) aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64);
        t_panels.n     = t_panels.data ? n : 0;
    }
    GGML_ASSERT(t_panels.data);
    float * panels = (float *) t_panels.data, *a = panels + n_panel_floats;
    int64_t loaded = -1;
    for (int64_t it = i0; it < i1; it++) {
        const int64_t batch = it / n_blocks, b = it % n_blocks, i2 = batch % dst->ne[2], i3 = batch / dst->ne[2];
        if (batch != loaded) {
            const uint8_t * wb = (const uint8_t *) w->data + (i2 / r2) * w->nb[2] + (i3 / r3) * w->nb[3];
            for (int64_t p = 0; p < n_panels; p++) {
                mm_pack_panel(wb + p * MM_COLS * w->nb[1], w->nb[1], (int) std::min<int64_t>(MM_COLS, N - p * MM_COLS),
                              K, (uint32_t *) (panels + p * K * MM_COLS));
            }
            loaded = batch;
        }
        const int     rows = (int) std::min<int64_t>(MM_ROWS, M - b * MM_ROWS);
        const char *  xb   = (const char *) x->data + i2 * x->nb[2] + i3 * x->nb[3] + b * MM_ROWS * x->nb[1];
        for (int j = 0; j < MM_ROWS; j++) {
            const float * row = (const float *) (xb + j * x->nb[1]);
            for (int64_t k = 0; k < K; k++) a[k * MM_ROWS + j] = j < rows ? row[k] : 0.0f;
        }
        float * y = (float *) ((char *) dst->data + i2 * dst->nb[2] + i3 * dst->nb[3]) + b * MM_ROWS * N;
        for (int64_t p = 0; p < n_panels; p++) {
            mmf_tile(a, panels + p * K * MM_COLS, K, y + p * MM_COLS, N, rows,
                     (int) std::min<int64_t>(MM_COLS, N - p * MM_COLS));
        }
    }
}

static const char * k_packed_name = "dit_product_rows";

bool dit_is_product(const ggml_tensor * t) {
    return t->op == GGML_OP_CUSTOM && t->src[1] && strcmp(t->src[1]->name, k_packed_name) == 0;
}

// Whether w times packed rows of x (rows of `width` values) is the kernels'
// to compute. Below a block of rows the tile would mostly multiply padding.
static bool mm_takes(const DitModel * m, const ggml_tensor * w, const ggml_tensor * x, int64_t width) {
    const bool bf16 = w->type == GGML_TYPE_BF16 && w->ne[0] % 2 == 0;
    return m->own_kernels && (bf16 || w->type == GGML_TYPE_F16) && x->type == GGML_TYPE_F32 &&
           w->ne[0] == width && ggml_is_contiguous_rows(w) && x->nb[0] == sizeof(float) &&
           ggml_nrows(x) >= MM_ROWS && w->ne[2] * w->ne[3] == 1;
}

// x packed for the kernels; with norm set, rms_norm(x) * norm * scale + shift
// (scale and shift optional, broadcast over the rows) in the same pass.
// With glu, x holds gate and up halves and packs as their swiglu.
// With heads, x is [head_dim, heads, rows, N] and its rows are the heads
// side by side.
// The rows are packed for weights of type wtype (BF16 or F16).
static ggml_tensor * mm_rows(ggml_context * ctx, const DitModel * m, ggml_type wtype, ggml_tensor * x,
                             ggml_tensor * norm = nullptr, ggml_tensor * scale = nullptr, ggml_tensor * shift = nullptr,
                             bool glu = false, bool heads = false) {
    const int64_t K        = glu ? x->ne[0] / 2 : heads ? x->ne[0] * x->ne[1] : x->ne[0];
    const int64_t n_rows   = heads ? x->ne[2] * x->ne[3] : ggml_nrows(x);
    const int64_t n_blocks = (n_rows + MM_ROWS - 1) / MM_ROWS;
    ggml_tensor * args[4] = { x, norm, scale, shift };
    void *        eps     = norm ? (void *) &m->config.rms_eps : nullptr;
    const bool    f16     = wtype == GGML_TYPE_F16;
    ggml_tensor * packed  = ggml_custom_4d(ctx, f16 ? GGML_TYPE_F32 : GGML_TYPE_I32, f16 ? K * MM_ROWS : K / 2 * MM_ROWS,
                                           n_blocks, 1, 1, args, norm ? 4 : 1, dit_mm_pack_op, GGML_N_TASKS_MAX, eps);
    return ggml_set_name(packed, k_packed_name);
}

// w times the packed rows of x, shaped as ggml_mul_mat(w, x) (x of heads
// [head_dim, heads, S, N]: as of [q_dim, S, N]); with res (of that shape,
// contiguous), res + that * gate, the gate optional ([N]).
static ggml_tensor * mm_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * rows, const ggml_tensor * x,
                                bool heads = false, ggml_tensor * res = nullptr, ggml_tensor * gate = nullptr) {
    ggml_tensor * args[4] = { w, rows, res, gate };
    const int64_t ne1 = heads ? x->ne[2] : x->ne[1], ne2 = heads ? x->ne[3] : x->ne[2], ne3 = heads ? 1 : x->ne[3];
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], ne1, ne2, ne3, args, res ? 4 : 2, dit_mm_op, GGML_N_TASKS_MAX,
                          nullptr);
}

ggml_tensor * dit_product(ggml_context * ctx, const DitModel * m, ggml_tensor * w, ggml_tensor * x) {
    return mm_takes(m, w, x, x->ne[0]) ? mm_product(ctx, w, mm_rows(ctx, m, w->type, x), x) : ggml_mul_mat(ctx, w, x);
}

// ---------------------------------------------------------------------------
// Softmax of attention scores
//
// ggml's soft_max with its roundings and its exp (so the same values as its
// AVX-512 build), in fewer passes: the scaled and masked scores and their
// maximum in one, the exponentials and their sum in the next.

// One row: y = softmax(x * scale + mask), the mask optional (F16).
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"), optimize("fp-contract=off")))
static void softmax_row(const float * x, const ggml_fp16_t * mask, int64_t n, float scale, float * y) {
    __m512  vmax = _mm512_set1_ps(-INFINITY);
    int64_t i    = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 v = _mm512_mul_ps(_mm512_loadu_ps(x + i), _mm512_set1_ps(scale));
        if (mask) v = _mm512_add_ps(v, _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) (mask + i))));
        _mm512_storeu_ps(y + i, v);
        vmax = _mm512_max_ps(vmax, v);
    }
    float max = _mm512_reduce_max_ps(vmax);
    for (; i < n; i++) {
        y[i] = x[i] * scale + (mask ? ggml_fp16_to_fp32(mask[i]) : 0.0f);
        max  = std::max(max, y[i]);
    }
    double sum = 0;
    for (i = 0; i + 16 <= n; i += 16) {
        const __m512 v = v_expf(_mm512_sub_ps(_mm512_loadu_ps(y + i), _mm512_set1_ps(max)));
        _mm512_storeu_ps(y + i, v);
        sum += (double) _mm512_reduce_add_ps(v);
    }
    for (; i < n; i++) {
        y[i] = expf(y[i] - max);
        sum += (double) y[i];
    }
    const float inv = (float) (1.0 / sum);
    for (i = 0; i < n; i++) y[i] *= inv;
}

// dst (src[0] itself, or of its shape) <- softmax over the rows of src[0]
// times the scale (the bits of `user`), plus the F16 mask src[1] when given,
// broadcast over the dimensions it lacks.
static void dit_softmax_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const ggml_tensor * x = dst->src[0], *mask = dst->src[1];
    const int64_t       n = x->ne[0], rows = ggml_nrows(x);
    float               scale;
    memcpy(&scale, &user, sizeof scale);
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; r++) {
        const int64_t       i1 = r % x->ne[1], i2 = r / x->ne[1] % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
        const ggml_fp16_t * mrow =
            mask ? (const ggml_fp16_t *) ((const char *) mask->data + (i1 % mask->ne[1]) * mask->nb[1] +
                                          (i2 % mask->ne[2]) * mask->nb[2] + (i3 % mask->ne[3]) * mask->nb[3])
                 : nullptr;
        softmax_row((const float *) ((const char *) x->data + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3]), mrow, n,
                    scale, (float *) dst->data + r * n);
    }
}

// ---------------------------------------------------------------------------
// Head norms and rotary positions in one pass

// Each token's rotary factors as ggml's rope forms them (NEOX over every
// dimension, no scaling): dst [head_dim, tokens], cos and sin of each pair's
// angle, from the I32 positions of src[0]; `user` is the base.
static void dit_rope_table_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const int32_t * pos         = (const int32_t *) dst->src[0]->data;
    const int64_t   hd          = dst->ne[0], n = dst->ne[1];
    const float     theta_scale = powf(*(const float *) user, -2.0f / (float) hd);
    for (int64_t t = ith; t < n; t += nth) {
        float * f     = (float *) ((char *) dst->data + t * dst->nb[1]);
        float   theta = (float) pos[t];
        for (int64_t i = 0; i < hd; i += 2) {
            f[i]     = cosf(theta);
            f[i + 1] = sinf(theta);
            theta *= theta_scale;
        }
    }
}

// One head: y = rms_norm(x) * w, then turned by `rope` (cos, sin per pair)
// when given; ggml's operations and roundings, the sum of squares in double.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("fp-contract=off")))
static void head_row(const float * x, const float * w, const float * rope, int64_t hd, float eps, float * y) {
    double  part[8] = {};
    int64_t i       = 0;
    for (; i + 8 <= hd; i += 8) {
        for (int j = 0; j < 8; j++) part[j] += (double) (x[i + j] * x[i + j]);
    }
    for (; i < hd; i++) part[0] += (double) (x[i] * x[i]);
    double sum = 0;
    for (double p : part) sum += p;
    const float factor = 1.0f / sqrtf((float) (sum / (double) hd) + eps);
    for (i = 0; i < hd; i++) y[i] = x[i] * factor * w[i];
    if (!rope) return;
    const int64_t half = hd / 2;
    for (i = 0; i < half; i++) {
        const float x0 = y[i], x1 = y[i + half], c = rope[2 * i], s = rope[2 * i + 1];
        y[i]        = x0 * c - x1 * s;
        y[i + half] = x0 * s + x1 * c;
    }
}

// dst [head_dim, S, heads, N], the attention's layout, contiguous <- src[0],
// a view [head_dim, heads, S, N] of a projection, each head normed with the
// weight src[1] and turned by the table src[2] (token n * S + s) when given.
static void dit_heads_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const ggml_tensor * x = dst->src[0], *rope = dst->src[2];
    const float *       w  = (const float *) dst->src[1]->data;
    const int64_t       hd = x->ne[0], H = x->ne[1], S = x->ne[2], rows = ggml_nrows(dst);
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; r++) {
        const int64_t s = r % S, h = r / S % H, n = r / (S * H);
        const float * src = (const float *) ((const char *) x->data + h * x->nb[1] + s * x->nb[2] + n * x->nb[3]);
        const float * f   = rope ? (const float *) ((const char *) rope->data + (n * S + s) * rope->nb[1]) : nullptr;
        head_row(src, w, f, hd, *(const float *) user, (float *) dst->data + r * hd);
    }
}

// ---------------------------------------------------------------------------
// Loading

bool dit_config_from_gguf(DitConfig * c, const gguf_context * g) {
    // Absent keys read as 0 and make the configuration invalid.
    struct {
        const char * key;
        int32_t *    field;
    } ints[] = {
        { "melvane-dit.block_count", &c->n_layer },
        { "melvane-dit.embedding_length", &c->hidden },
        { "melvane-dit.feed_forward_length", &c->ffn },
        { "melvane-dit.attention.head_count", &c->n_head },
        { "melvane-dit.attention.head_count_kv", &c->n_kv_head },
        { "melvane-dit.attention.key_length", &c->head_dim },
        { "melvane.in_channels", &c->in_channels },
        { "melvane.audio_acoustic_hidden_dim", &c->out_channels },
        { "melvane.patch_size", &c->patch_size },
        { "melvane.sliding_window", &c->sliding_window },
    };
    bool valid = true;
    for (auto & k : ints) {
        uint32_t v = 0;
        gf_get_u32(g, k.key, &v);
        // Widths beyond int32 are no model this program can run.
        if (v == 0 || v > 0x7fffffffu) valid = false;
        *k.field = (int32_t) v;
    }
    c->rope_theta = 0.0f;
    c->rms_eps    = 0.0f;
    gf_get_f32(g, "melvane-dit.rope.freq_base", &c->rope_theta);
    gf_get_f32(g, "melvane-dit.attention.layer_norm_rms_epsilon", &c->rms_eps);
    // An infinite base or epsilon passes ggml's checks but makes every value NaN.
    if (!(c->rope_theta > 0.0f) || !(c->rms_eps > 0.0f) || !std::isfinite(c->rope_theta) || !std::isfinite(c->rms_eps))
        valid = false;
    if ((uint32_t) c->n_layer > DIT_MAX_LAYERS) valid = false;
    // The graph splits heads and frames evenly.
    if (valid && (c->n_head % c->n_kv_head != 0 || c->in_channels <= c->out_channels)) valid = false;
    return valid;
}

bool dit_read_config(DitConfig * cfg, const char * path) {
    GgufFile f = {};
    if (!gf_open(&f, path)) {
        fprintf(stderr, "[Load] FATAL: cannot load %s\n", path);
        gf_close(&f);
        return false;
    }
    bool valid = dit_config_from_gguf(cfg, f.gguf);
    gf_close(&f);
    if (!valid) {
        fprintf(stderr, "[Load] FATAL: invalid DiT config in %s\n", path);
        return false;
    }
    return true;
}

static void load_time_embed(TimestepEmbedder * te, WeightCtx * w, const GgufFile * f, const char * prefix) {
    char name[128];
    auto n = [&](const char * suffix) {
        snprintf(name, sizeof name, "%s%s", prefix, suffix);
        return name;
    };
    te->linear_1_w  = gf_load_tensor(w, f, n(".linear_1.weight"));
    te->linear_1_b  = gf_load_tensor_f32(w, f, n(".linear_1.bias"));
    te->linear_2_w  = gf_load_tensor(w, f, n(".linear_2.weight"));
    te->linear_2_b  = gf_load_tensor_f32(w, f, n(".linear_2.bias"));
    te->time_proj_w = gf_load_tensor(w, f, n(".time_proj.weight"));
    te->time_proj_b = gf_load_tensor_f32(w, f, n(".time_proj.bias"));
}

// The stored patch projections are (transposed) convolution weights
// [patch, channels, hidden]; they become plain F32 matrices so that patching
// is a reshape and one product. `out` selects the un-patching layout.
// Failures fail the weight context, as a missing declaration does.
static ggml_tensor * load_patch_proj(WeightCtx * w, const GgufFile * f, const char * name, int hidden,
                                     int channels, int patch, bool out) {
    if (w->failed) return nullptr;
    auto fail = [w]() -> ggml_tensor * {
        w->failed = true;
        return nullptr;
    };
    const int64_t id = gguf_find_tensor(f->gguf, name);
    if (id < 0) {
        fprintf(stderr, "[GGUF] FATAL: tensor '%s' not found\n", name);
        return fail();
    }
    const ggml_tensor * src = ggml_get_tensor(f->meta, name);
    if (!src) {
        fprintf(stderr, "[GGUF] FATAL: meta tensor '%s' not found\n", name);
        return fail();
    }
    const char * which = out ? "proj_out" : "proj_in";
    if (src->type != GGML_TYPE_F32 && src->type != GGML_TYPE_F16 && src->type != GGML_TYPE_BF16) {
        fprintf(stderr, "[GGUF] FATAL: unsupported type %d for '%s' in %s pre-permute\n", (int) src->type, name,
                which);
        return fail();
    }
    const int64_t n = (int64_t) hidden * channels * patch;
    if (ggml_nelements(src) != n) {
        fprintf(stderr, "[GGUF] FATAL: '%s' holds %lld values, %lld expected for %s\n", name,
                (long long) ggml_nelements(src), (long long) n, which);
        return fail();
    }
    const uint8_t * data = gf_tensor_data(f, id);
    float *         dst  = (float *) wctx_alloc_host(w, (size_t) n * sizeof(float));
    // Stored element (k, c, o) at k + patch * (c + channels * o).
    for (int64_t o = 0; o < hidden; o++) {
        for (int64_t c = 0; c < channels; c++) {
            for (int64_t k = 0; k < patch; k++) {
                const int64_t s = k + patch * (c + channels * o);
                float         v;
                if (src->type == GGML_TYPE_F32) memcpy(&v, data + 4 * s, 4);
                else if (src->type == GGML_TYPE_F16) v = ggml_fp16_to_fp32(((const ggml_fp16_t *) data)[s]);
                else v = ggml_bf16_to_fp32(((const ggml_bf16_t *) data)[s]);
                const int64_t row = c + channels * k;
                // proj_in: [channels * patch, hidden]; proj_out: [hidden, channels * patch].
                dst[out ? o + hidden * row : row + channels * patch * o] = v;
            }
        }
    }
    ggml_tensor * t = out ? ggml_new_tensor_2d(w->ctx, GGML_TYPE_F32, hidden, (int64_t) channels * patch)
                          : ggml_new_tensor_2d(w->ctx, GGML_TYPE_F32, (int64_t) channels * patch, hidden);
    ggml_set_name(t, name);
    wctx_queue(w, t, dst, (uint64_t) n * sizeof(float), 0);
    return t;
}

static void load_layer(DitLayer * L, WeightCtx * w, const GgufFile * f, int i) {
    char pre[64];
    snprintf(pre, sizeof pre, "decoder.layers.%d", i);
    char n1[128], n2[128], n3[128];
    auto nm = [&](char * buf, const char * suffix) {
        snprintf(buf, 128, "%s%s", pre, suffix);
        return buf;
    };
    const bool report = i == 0;

    L->self_attn_norm = gf_load_tensor_f32(w, f, nm(n1, ".self_attn_norm.weight"));
    nm(n1, ".self_attn.q_proj.weight");
    nm(n2, ".self_attn.k_proj.weight");
    nm(n3, ".self_attn.v_proj.weight");
    if ((L->sa_qkv = gf_load_fused_qkv(w, f, n1, n2, n3))) {
        if (report) fprintf(stderr, "[DiT] Self-attn: Q+K+V fused\n");
    } else if ((L->sa_qk = gf_load_fused_pair(w, f, n1, n2))) {
        L->sa_v = gf_load_tensor(w, f, n3);
        if (report) fprintf(stderr, "[DiT] Self-attn: Q+K fused, V separate\n");
    } else {
        L->sa_q = gf_load_tensor(w, f, n1);
        L->sa_k = gf_load_tensor(w, f, n2);
        L->sa_v = gf_load_tensor(w, f, n3);
        if (report) fprintf(stderr, "[DiT] Self-attn: all separate (3 types differ)\n");
    }
    L->sa_q_norm = gf_load_tensor_f32(w, f, nm(n1, ".self_attn.q_norm.weight"));
    L->sa_k_norm = gf_load_tensor_f32(w, f, nm(n1, ".self_attn.k_norm.weight"));
    L->sa_o_proj = gf_load_tensor(w, f, nm(n1, ".self_attn.o_proj.weight"));

    L->cross_attn_norm = gf_load_tensor_f32(w, f, nm(n1, ".cross_attn_norm.weight"));
    nm(n1, ".cross_attn.q_proj.weight");
    nm(n2, ".cross_attn.k_proj.weight");
    nm(n3, ".cross_attn.v_proj.weight");
    if ((L->ca_qkv = gf_load_fused_qkv(w, f, n1, n2, n3))) {
        if (report) fprintf(stderr, "[DiT] Cross-attn: Q+K+V fused\n");
    } else {
        L->ca_q = gf_load_tensor(w, f, n1);
        if ((L->ca_kv = gf_load_fused_pair(w, f, n2, n3))) {
            if (report) fprintf(stderr, "[DiT] Cross-attn: Q separate, K+V fused\n");
        } else {
            L->ca_k = gf_load_tensor(w, f, n2);
            L->ca_v = gf_load_tensor(w, f, n3);
            if (report) fprintf(stderr, "[DiT] Cross-attn: all separate\n");
        }
    }
    L->ca_q_norm = gf_load_tensor_f32(w, f, nm(n1, ".cross_attn.q_norm.weight"));
    L->ca_k_norm = gf_load_tensor_f32(w, f, nm(n1, ".cross_attn.k_norm.weight"));
    L->ca_o_proj = gf_load_tensor(w, f, nm(n1, ".cross_attn.o_proj.weight"));

    L->mlp_norm = gf_load_tensor_f32(w, f, nm(n1, ".mlp_norm.weight"));
    nm(n1, ".mlp.gate_proj.weight");
    nm(n2, ".mlp.up_proj.weight");
    if ((L->gate_up = gf_load_fused_pair(w, f, n1, n2))) {
        if (report) fprintf(stderr, "[DiT] MLP: gate+up fused\n");
    } else {
        L->gate = gf_load_tensor(w, f, n1);
        L->up   = gf_load_tensor(w, f, n2);
        if (report) fprintf(stderr, "[DiT] MLP: gate+up separate (types differ)\n");
    }
    L->down_proj         = gf_load_tensor(w, f, nm(n1, ".mlp.down_proj.weight"));
    L->scale_shift_table = gf_load_tensor_f32(w, f, nm(n1, ".scale_shift_table"));
    L->full_attention    = i & 1;
}

// Every tensor the graph multiplies or adds against the shape the config
// implies. The patch projections (and the output bias, whose width follows
// them) are checked where they are permuted; the condition embedder takes
// any condition width.
static bool dit_check(const GgufFile * f, const DitConfig & c) {
    const char *  tag = "[Load]";
    const int64_t h = c.hidden, q_dim = (int64_t) c.n_head * c.head_dim, kv_dim = (int64_t) c.n_kv_head * c.head_dim;
    for (const char * te : { "decoder.time_embed", "decoder.time_embed_r" }) {
        const struct { const char * suffix; int64_t ne0, ne1; } shapes[] = {
            { ".linear_1.weight", 256, h }, { ".linear_1.bias", h, 1 },      { ".linear_2.weight", h, h },
            { ".linear_2.bias", h, 1 },     { ".time_proj.weight", h, 6 * h }, { ".time_proj.bias", 6 * h, 1 },
        };
        for (const auto & s : shapes) {
            char name[128];
            snprintf(name, sizeof name, "%s%s", te, s.suffix);
            if (!gf_check_shape(f, tag, name, s.ne0, s.ne1)) return false;
        }
    }
    if (!gf_check_shape(f, tag, "decoder.proj_in.1.bias", h) ||
        !gf_check_shape(f, tag, "decoder.condition_embedder.weight", -1, h) ||
        !gf_check_shape(f, tag, "decoder.condition_embedder.bias", h) ||
        !gf_check_shape(f, tag, "decoder.norm_out.weight", h) ||
        !gf_check_count(f, tag, "decoder.scale_shift_table", 2 * h))
        return false;
    const struct { const char * suffix; int64_t ne0, ne1; } layer[] = {
        { ".self_attn_norm.weight", h, 1 },         { ".self_attn.q_proj.weight", h, q_dim },
        { ".self_attn.k_proj.weight", h, kv_dim },  { ".self_attn.v_proj.weight", h, kv_dim },
        { ".self_attn.q_norm.weight", c.head_dim, 1 }, { ".self_attn.k_norm.weight", c.head_dim, 1 },
        { ".self_attn.o_proj.weight", q_dim, h },   { ".cross_attn_norm.weight", h, 1 },
        { ".cross_attn.q_proj.weight", h, q_dim },  { ".cross_attn.k_proj.weight", h, kv_dim },
        { ".cross_attn.v_proj.weight", h, kv_dim }, { ".cross_attn.q_norm.weight", c.head_dim, 1 },
        { ".cross_attn.k_norm.weight", c.head_dim, 1 }, { ".cross_attn.o_proj.weight", q_dim, h },
        { ".mlp_norm.weight", h, 1 },               { ".mlp.gate_proj.weight", h, c.ffn },
        { ".mlp.up_proj.weight", h, c.ffn },        { ".mlp.down_proj.weight", c.ffn, h },
    };
    for (int i = 0; i < c.n_layer; i++) {
        char name[128];
        for (const auto & s : layer) {
            snprintf(name, sizeof name, "decoder.layers.%d%s", i, s.suffix);
            if (!gf_check_shape(f, tag, name, s.ne0, s.ne1)) return false;
        }
        snprintf(name, sizeof name, "decoder.layers.%d.scale_shift_table", i);
        if (!gf_check_count(f, tag, name, 6 * h)) return false;
    }
    return true;
}

bool dit_load(DitModel * m, const char * path, const char * adapter_path, float adapter_scale) {
    m->pair   = backend_init("DiT");
    m->sched  = backend_create_sched(m->pair, DIT_GRAPH_NODES);
    m->use_fa = m->pair.accel;
    // the loaded CPU variant, and so this CPU, has the BF16 dot
    m->own_kernels = !m->pair.accel && backend_cpu_feature("AVX512_BF16");

    GgufFile f = {};
    if (!gf_open(&f, path)) {
        fprintf(stderr, "[Load] FATAL: cannot load %s\n", path);
        gf_close(&f);
        return false;
    }
    if (!dit_config_from_gguf(&m->config, f.gguf)) {
        fprintf(stderr, "[Load] FATAL: invalid DiT config in GGUF\n");
        gf_close(&f);
        return false;
    }
    const DitConfig & c = m->config;
    if (!dit_check(&f, c)) {
        gf_close(&f);
        return false;
    }
    wctx_init(&m->weights, 19 * c.n_layer + 22);
    WeightCtx * w = &m->weights;

    load_time_embed(&m->time_embed, w, &f, "decoder.time_embed");
    load_time_embed(&m->time_embed_r, w, &f, "decoder.time_embed_r");
    m->proj_in_w  = load_patch_proj(w, &f, "decoder.proj_in.1.weight", c.hidden, c.in_channels, c.patch_size, false);
    m->proj_in_b  = gf_load_tensor_f32(w, &f, "decoder.proj_in.1.bias");
    m->cond_emb_w = gf_load_tensor(w, &f, "decoder.condition_embedder.weight");
    m->cond_emb_b = gf_load_tensor_f32(w, &f, "decoder.condition_embedder.bias");
    for (int i = 0; i < c.n_layer; i++) load_layer(&m->layers[i], w, &f, i);
    m->norm_out          = gf_load_tensor_f32(w, &f, "decoder.norm_out.weight");
    m->scale_shift_table = gf_load_tensor_f32(w, &f, "decoder.scale_shift_table");
    m->proj_out_w = load_patch_proj(w, &f, "decoder.proj_out.1.weight", c.hidden, c.out_channels, c.patch_size, true);
    if (!gf_check_shape(&f, "[Load]", "decoder.proj_out.1.bias", c.out_channels)) {
        gf_close(&f);
        return false;
    }
    m->proj_out_b = gf_load_tensor_f32(w, &f, "decoder.proj_out.1.bias");
    if (gguf_find_tensor(f.gguf, "null_condition_emb") >= 0) {
        m->null_condition_emb = gf_load_tensor(w, &f, "null_condition_emb");
        fprintf(stderr, "[Load] null_condition_emb found (CFG available)\n");
    }
    static const float k_one = 1.0f;
    m->one                   = ggml_new_tensor_1d(w->ctx, GGML_TYPE_F32, 1);
    ggml_set_name(m->one, "one");
    wctx_queue(w, m->one, &k_one, sizeof(float), 0);

    // A failed declaration has said why; nothing to merge into.
    if (w->failed) {
        gf_close(&f);
        return false;
    }
    if (adapter_path && adapter_path[0]) {
        auto t0 = std::chrono::steady_clock::now();
        AdapterResult result = ADAPTER_NO_MATCH;
        if (!adapter_apply(w, &f, adapter_path, adapter_scale, m->pair.main, &result)) {
            // A broken or missing adapter has said why; only a readable one that
            // fits nothing is a model mismatch.
            if (result == ADAPTER_NO_MATCH) fprintf(stderr, "[Adapter] FATAL: no tensors merged (model mismatch)\n");
            else fprintf(stderr, "[Adapter] FATAL: cannot apply adapter %s\n", adapter_path);
            gf_close(&f);
            return false;
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        fprintf(stderr, "[Adapter] Merge time: %.1f ms\n", ms);
    }
    if (!wctx_upload(w, m->pair.main)) {
        gf_close(&f);
        return false;
    }
    gf_close(&f);
    fprintf(stderr, "[Load] DiT: %d layers, H=%d, Nh=%d/%d, D=%d\n", c.n_layer, c.hidden, c.n_head, c.n_kv_head,
            c.head_dim);
    return true;
}

void dit_free(DitModel * m) {
    if (!m) return;
    if (m->sched) ggml_backend_sched_free(m->sched);
    wctx_free(&m->weights);
    if (m->pair.main) backend_release(m->pair);
    *m = DitModel();
}

// ---------------------------------------------------------------------------
// Graph

static ggml_tensor * f32(ggml_context * ctx, ggml_tensor * t) { return qwen3_f32(ctx, t); }

// w · x + b; b broadcasts over columns and batch.
static ggml_tensor * linear(ggml_context * ctx, const DitModel * m, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    ggml_tensor * y = dit_product(ctx, m, w, x);
    return b ? ggml_add(ctx, y, f32(ctx, b)) : y;
}

// A modulation table of any stored shape as one F32 vector.
static ggml_tensor * flat(ggml_context * ctx, ggml_tensor * t) {
    t = f32(ctx, t);
    return ggml_reshape_1d(ctx, ggml_is_contiguous(t) ? t : ggml_cont(ctx, t), ggml_nelements(t));
}

static void name_out(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
}

// Embedding of one time value and its 6·hidden modulation projection.
static ggml_tensor * dit_timestep_embed(ggml_context * ctx, const DitModel * m, const TimestepEmbedder & te, ggml_tensor * x,
                                        ggml_tensor ** tproj, const char * suffix) {
    char name[64];
    ggml_tensor * s = ggml_timestep_embedding(ctx, ggml_scale(ctx, x, 1000.0f), 256, 10000);
    snprintf(name, sizeof name, "sinusoidal%s", suffix);
    name_out(s, name);
    ggml_tensor * h = linear(ctx, m, te.linear_1_w, te.linear_1_b, s);
    snprintf(name, sizeof name, "temb_lin1%s", suffix);
    name_out(h, name);
    ggml_tensor * temb = linear(ctx, m, te.linear_2_w, te.linear_2_b, ggml_silu(ctx, h));
    *tproj             = linear(ctx, m, te.time_proj_w, te.time_proj_b, ggml_silu(ctx, temb));
    return temb;
}

// One vector of `hidden` values out of a modulation table [k * hidden].
static ggml_tensor * chunk(ggml_context * ctx, ggml_tensor * v, int hidden, int index) {
    return ggml_view_1d(ctx, v, hidden, (size_t) index * hidden * ggml_element_size(v));
}

// Rows [r0, r0 + n * head_dim) of a product [rows, S, N] as heads
// [head_dim, n, S, N], a view: the head norms write contiguous tensors and
// the attention's own copies read any strides.
static ggml_tensor * heads(ggml_context * ctx, ggml_tensor * p, int r0, int head_dim, int n, int S, int N) {
    const size_t es = ggml_element_size(p);
    return ggml_view_4d(ctx, p, head_dim, n, S, N, head_dim * es, p->nb[1], p->nb[2], (size_t) r0 * es);
}

bool dit_is_attn_product(const ggml_tensor * t) {
    return t->op == GGML_OP_CUSTOM && strcmp(t->name, "attn_product") == 0;
}

ggml_tensor * dit_attn_product(ggml_context * ctx, const DitModel * m, ggml_tensor * a, ggml_tensor * b) {
    if (!m->own_kernels || a->type != GGML_TYPE_F32 || b->type != GGML_TYPE_F32 || a->nb[0] != sizeof(float) ||
        b->nb[0] != sizeof(float) || b->ne[1] < MM_ROWS) {
        return ggml_mul_mat(ctx, a, b);
    }
    ggml_tensor * args[2] = { a, b };
    return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3], args, 2, dit_mmf_op,
                                        GGML_N_TASKS_MAX, nullptr),
                         "attn_product");
}

// softmax(s * scale + mask) over the rows of s, the model's kernel or ggml's.
static ggml_tensor * softmax(ggml_context * ctx, const DitModel * m, ggml_tensor * s, ggml_tensor * mask,
                             float scale) {
    if (!m->own_kernels) return ggml_soft_max_ext(ctx, s, mask, scale, 0.0f);
    static_assert(sizeof(float) <= sizeof(void *), "the scale rides in the user pointer");
    void * user;
    memcpy(&user, &scale, sizeof scale);
    // in place: the scores are the largest tensor of a long sequence
    GGML_ASSERT(ggml_is_contiguous(s));
    return ggml_set_name(ggml_custom_inplace(ctx, s, &mask, mask ? 1 : 0, dit_softmax_op, GGML_N_TASKS_MAX, user),
                         "softmax");
}

// Q [head_dim, S, H, N], K/V [head_dim, Sk, Hkv, N] -> heads [head_dim, H, S, N],
// a view where the products read them in place.
static ggml_tensor * attend(ggml_context * ctx, const DitModel * m, ggml_tensor * Q, ggml_tensor * K,
                            ggml_tensor * V, ggml_tensor * mask, int S, int N) {
    const DitConfig & c     = m->config;
    const float       scale = 1.0f / std::sqrt((float) c.head_dim);
    ggml_tensor *     o;
    if (m->own_kernels && !m->use_fa) {
        // as ggml's manual attention; mul_mat broadcasts K and V over the query heads
        ggml_tensor * p = softmax(ctx, m, dit_attn_product(ctx, m, K, ggml_is_contiguous(Q) ? Q : ggml_cont(ctx, Q)), mask,
                                  scale);
        o = dit_attn_product(ctx, m, ggml_cont(ctx, ggml_transpose(ctx, V)), p);
        return ggml_permute(ctx, o, 0, 2, 1, 3);
    }
    o = qwen3_attention(ctx, Q, K, V, mask, scale, m->use_fa);
    return ggml_reshape_4d(ctx, o, c.head_dim, c.n_head, S, N);
}

// Queries per block of the banded self-attention: a block of B queries sees
// B + 2 * window keys, so smaller blocks waste less and larger ones make
// longer products.
static const int k_band_block = 64;

// The sliding-window mask cut to its band: row i of block b (query b * B + i)
// holds keys b * B - window .. b * B + B + window - 1, read from sample 0 of
// the full mask (the window is the same for every sample). Keys outside the
// sequence are masked; padding queries past S see every real key, which
// keeps their (discarded) rows finite.
static void dit_band_mask_op(ggml_tensor * dst, int ith, int nth, void * user) {
    (void) user;
    const ggml_tensor * full = dst->src[0];
    const int64_t       S = full->ne[0], keys = dst->ne[0], B = dst->ne[1], n_rows = dst->ne[1] * dst->ne[2];
    const int64_t       window = (keys - B) / 2;
    const ggml_fp16_t   zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    const int64_t       per = (n_rows + nth - 1) / nth;
    for (int64_t i = per * ith; i < n_rows && i < per * (ith + 1); i++) {
        const int64_t       j0  = (i / B) * B - window;
        const ggml_fp16_t * row = (const ggml_fp16_t *) full->data + (i < S ? i : 0) * S;
        ggml_fp16_t *       out = (ggml_fp16_t *) dst->data + i * keys;
        for (int64_t k = 0; k < keys; k++) {
            const int64_t j = j0 + k;
            out[k] = j < 0 || j >= S ? ninf : i < S ? row[j] : zero;
        }
    }
}

// The band mask [B + 2 window, B, blocks] for S queries, or null where the
// band saves nothing or attention is not ours to compute (the accelerators'
// fused path takes the full mask).
static ggml_tensor * dit_band_mask(ggml_context * ctx, const DitModel * m, ggml_tensor * sa_mask, int S) {
    const int window = m->config.sliding_window, B = k_band_block;
    if (m->use_fa || m->full_window || window <= 0 || window >= S || B + 2 * window >= S) return nullptr;
    const int     n_blocks = (S + B - 1) / B;
    ggml_tensor * args[1]  = { sa_mask };
    ggml_tensor * band = ggml_custom_4d(ctx, GGML_TYPE_F16, B + 2 * window, B, n_blocks, 1, args, 1, dit_band_mask_op,
                                        GGML_N_TASKS_MAX, nullptr);
    return ggml_set_name(band, "sa_mask_band");
}

// Sliding-window attention over the band only: the scores a full product
// would compute outside it are masked to zero weight anyway. Q [head_dim, S,
// H, N], K/V [head_dim, S, Hkv, N] -> heads [head_dim, H, S, N], a view.
static ggml_tensor * attend_band(ggml_context * ctx, const DitModel * m, ggml_tensor * Q, ggml_tensor * K,
                                 ggml_tensor * V, ggml_tensor * band, int S, int N) {
    const DitConfig & c = m->config;
    const int keys = (int) band->ne[0], B = (int) band->ne[1], n_blocks = (int) band->ne[2];
    const int window = (keys - B) / 2, Sq = n_blocks * B, Sk = Sq + 2 * window;
    const int hd = c.head_dim, H = c.n_head, Hkv = c.n_kv_head;
    // zero padding: queries up to whole blocks, keys by the window on each side
    Q = ggml_reshape_4d(ctx, ggml_pad_ext(ctx, Q, 0, 0, 0, Sq - S, 0, 0, 0, 0), hd, B, n_blocks, H * N);
    K = ggml_pad_ext(ctx, K, 0, 0, window, Sk - window - S, 0, 0, 0, 0);
    ggml_tensor * vt = ggml_pad_ext(ctx, ggml_transpose(ctx, V), window, Sk - window - S, 0, 0, 0, 0, 0, 0);
    // overlapping views: block b's keys start B rows after block b - 1's
    ggml_tensor * kb = ggml_view_4d(ctx, K, hd, keys, n_blocks, (int64_t) Hkv * N, K->nb[1], B * K->nb[1], K->nb[2], 0);
    ggml_tensor * vb = ggml_view_4d(ctx, vt, keys, hd, n_blocks, (int64_t) Hkv * N, vt->nb[1], B * vt->nb[0],
                                    vt->nb[2], 0);
    ggml_tensor * p = softmax(ctx, m, dit_attn_product(ctx, m, kb, Q), band, 1.0f / std::sqrt((float) hd));
    ggml_tensor * o = dit_attn_product(ctx, m, vb, p);  // [hd, B, blocks, H * N]
    o = ggml_view_4d(ctx, o, hd, S, H, N, o->nb[1], Sq * o->nb[1], (size_t) H * Sq * o->nb[1], 0);
    return ggml_permute(ctx, o, 0, 2, 1, 3);
}

// An activation the products read: x itself, or rms_norm(x) * norm * scale
// + shift (scale, the whole factor, and shift optional; both broadcast). Its
// F32 value and the kernels' packed rows are each built once, when first
// needed; the rows are packed from the value where that exists, else they
// apply the norm themselves.
struct Act {
    ggml_tensor * x, *norm, *scale, *shift;
    bool          glu;    // x holds gate and up halves: the activation is their swiglu
    bool          heads;  // x is attention heads [head_dim, heads, S, N], any strides
    ggml_tensor * value, *rows, *rows_f16;  // rows for BF16 weights, for F16 weights
};

static Act act_of(ggml_tensor * x, ggml_tensor * norm = nullptr, ggml_tensor * scale = nullptr,
                  ggml_tensor * shift = nullptr) {
    return { x, norm, scale, shift, false, false, nullptr, nullptr, nullptr };
}

static Act act_swiglu(ggml_tensor * gate_up) {
    return { gate_up, nullptr, nullptr, nullptr, true, false, nullptr, nullptr, nullptr };
}

static Act act_heads(ggml_tensor * o) { return { o, nullptr, nullptr, nullptr, false, true, nullptr, nullptr, nullptr }; }

static ggml_tensor * act_value(ggml_context * ctx, const DitModel * m, Act & a) {
    if (a.value) return a.value;
    if (a.glu) return a.value = ggml_swiglu(ctx, a.x);
    if (a.heads) {
        ggml_tensor * o = ggml_is_contiguous(a.x) ? a.x : ggml_cont(ctx, a.x);
        return a.value  = ggml_reshape_3d(ctx, o, a.x->ne[0] * a.x->ne[1], a.x->ne[2], a.x->ne[3]);
    }
    a.value = a.norm ? qwen3_rms_norm(ctx, a.x, a.norm, m->config.rms_eps) : a.x;
    if (a.scale) a.value = ggml_mul(ctx, a.value, a.scale);
    if (a.shift) a.value = ggml_add(ctx, a.value, a.shift);
    return a.value;
}

// Whether the kernels take w times a, and a's packed rows when they do.
static bool act_takes(const DitModel * m, const ggml_tensor * w, const Act & a) {
    if (a.heads) return mm_takes(m, w, a.x, a.x->ne[0] * a.x->ne[1]) && a.x->ne[2] * a.x->ne[3] >= MM_ROWS;
    return mm_takes(m, w, a.x, a.glu ? a.x->ne[0] / 2 : a.x->ne[0]);
}

static ggml_tensor * act_rows(ggml_context * ctx, const DitModel * m, Act & a, ggml_type wtype) {
    ggml_tensor *& rows = wtype == GGML_TYPE_F16 ? a.rows_f16 : a.rows;
    if (rows) return rows;
    // heads packed in place where 16 values never straddle two
    if (a.value || (a.glu && a.x->ne[0] / 2 % 16 != 0) || (a.heads && a.x->ne[0] % 16 != 0)) {
        return rows = mm_rows(ctx, m, wtype, act_value(ctx, m, a));
    }
    if (a.glu) return rows = mm_rows(ctx, m, wtype, a.x, nullptr, nullptr, nullptr, true);
    if (a.heads) return rows = mm_rows(ctx, m, wtype, a.x, nullptr, nullptr, nullptr, false, true);
    return rows = a.norm ? mm_rows(ctx, m, wtype, a.x, f32(ctx, a.norm), a.scale, a.shift) : mm_rows(ctx, m, wtype, a.x);
}

static ggml_tensor * act_product(ggml_context * ctx, const DitModel * m, ggml_tensor * w, Act & a) {
    if (!act_takes(m, w, a)) return ggml_mul_mat(ctx, w, act_value(ctx, m, a));
    return mm_product(ctx, w, act_rows(ctx, m, a, w->type), a.x, a.heads);
}

// Heads [head_dim, heads, S, N] of any strides normed with w and, given the
// table of dit_rope_table_op, turned: [head_dim, S, heads, N] contiguous.
static ggml_tensor * heads_normed(ggml_context * ctx, const DitModel * m, ggml_tensor * x, ggml_tensor * w,
                                  ggml_tensor * rope) {
    ggml_tensor * args[3] = { x, f32(ctx, w), rope };
    return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[2], x->ne[1], x->ne[3], args, rope ? 3 : 2,
                                        dit_heads_op, GGML_N_TASKS_MAX, (void *) &m->config.rms_eps),
                         "heads");
}

// res + (w · o) * gate (gate optional) as one kernel product where the
// kernels take it; w · o alone without res.
static ggml_tensor * project_add(ggml_context * ctx, const DitModel * m, ggml_tensor * w, Act o, ggml_tensor * res,
                                 ggml_tensor * gate) {
    if (!res) return act_product(ctx, m, w, o);
    const int64_t rows = o.heads ? o.x->ne[2] * o.x->ne[3] : ggml_nrows(o.x);
    if (act_takes(m, w, o) && ggml_is_contiguous(res) && res->type == GGML_TYPE_F32 && res->ne[0] == w->ne[1] &&
        ggml_nrows(res) == rows && (!gate || ggml_is_contiguous(gate))) {
        return mm_product(ctx, w, act_rows(ctx, m, o, w->type), o.x, o.heads, res, gate);
    }
    ggml_tensor * y = act_product(ctx, m, w, o);
    return ggml_add(ctx, res, gate ? ggml_mul(ctx, y, gate) : y);
}

static ggml_tensor * dit_self_attention(ggml_context * ctx, const DitModel * m, const DitLayer & L, Act & h,
                                        ggml_tensor * positions, ggml_tensor * rope, ggml_tensor * mask,
                                        ggml_tensor * band, int S, int N, int il, ggml_tensor * res,
                                        ggml_tensor * gate) {
    const DitConfig & c     = m->config;
    const int         q_dim = c.n_head * c.head_dim, kv_dim = c.n_kv_head * c.head_dim;
    ggml_tensor *     Q, *K, *V;
    if (L.sa_qkv) {
        ggml_tensor * p = act_product(ctx, m, L.sa_qkv, h);
        Q = heads(ctx, p, 0, c.head_dim, c.n_head, S, N);
        K = heads(ctx, p, q_dim, c.head_dim, c.n_kv_head, S, N);
        V = heads(ctx, p, q_dim + kv_dim, c.head_dim, c.n_kv_head, S, N);
    } else if (L.sa_qk) {
        ggml_tensor * p = act_product(ctx, m, L.sa_qk, h);
        Q = heads(ctx, p, 0, c.head_dim, c.n_head, S, N);
        K = heads(ctx, p, q_dim, c.head_dim, c.n_kv_head, S, N);
        V = heads(ctx, act_product(ctx, m, L.sa_v, h), 0, c.head_dim, c.n_kv_head, S, N);
    } else {
        Q = heads(ctx, act_product(ctx, m, L.sa_q, h), 0, c.head_dim, c.n_head, S, N);
        K = heads(ctx, act_product(ctx, m, L.sa_k, h), 0, c.head_dim, c.n_kv_head, S, N);
        V = heads(ctx, act_product(ctx, m, L.sa_v, h), 0, c.head_dim, c.n_kv_head, S, N);
    }
    if (rope && il != 0) {
        Q = heads_normed(ctx, m, Q, L.sa_q_norm, rope);
        K = heads_normed(ctx, m, K, L.sa_k_norm, rope);
    } else {
        // layer 0 names its heads after rope in this layout
        Q = qwen3_rms_norm(ctx, Q, L.sa_q_norm, c.rms_eps);
        K = qwen3_rms_norm(ctx, K, L.sa_k_norm, c.rms_eps);
        // Rope over [head_dim, heads, S * N]: one position per token of each sample.
        Q = ggml_reshape_3d(ctx, Q, c.head_dim, c.n_head, S * N);
        K = ggml_reshape_3d(ctx, K, c.head_dim, c.n_kv_head, S * N);
        Q = ggml_rope_ext(ctx, Q, positions, nullptr, c.head_dim, GGML_ROPE_TYPE_NEOX, 0, c.rope_theta, 1.0f, 0.0f,
                          1.0f, 0.0f, 0.0f);
        K = ggml_rope_ext(ctx, K, positions, nullptr, c.head_dim, GGML_ROPE_TYPE_NEOX, 0, c.rope_theta, 1.0f, 0.0f,
                          1.0f, 0.0f, 0.0f);
        if (il == 0) {
            name_out(Q, "layer0_q_after_rope");
            name_out(K, "layer0_k_after_rope");
        }
        Q = ggml_permute(ctx, ggml_reshape_4d(ctx, Q, c.head_dim, c.n_head, S, N), 0, 2, 1, 3);
        K = ggml_permute(ctx, ggml_reshape_4d(ctx, K, c.head_dim, c.n_kv_head, S, N), 0, 2, 1, 3);
    }
    V = ggml_permute(ctx, V, 0, 2, 1, 3);
    Act o = act_heads(mask && band ? attend_band(ctx, m, Q, K, V, band, S, N) : attend(ctx, m, Q, K, V, mask, S, N));
    if (il == 0) name_out(act_value(ctx, m, o), "layer0_attn_out");
    return project_add(ctx, m, L.sa_o_proj, o, res, gate);
}

static ggml_tensor * dit_cross_attention(ggml_context * ctx, const DitModel * m, const DitLayer & L, Act & h,
                                         Act & cond, ggml_tensor * ca_mask, int S, int enc_S, int N, ggml_tensor * res) {
    const DitConfig & c     = m->config;
    const int         q_dim = c.n_head * c.head_dim, kv_dim = c.n_kv_head * c.head_dim;
    ggml_tensor *     Q, *K, *V;
    if (L.ca_qkv || L.ca_kv) {
        ggml_tensor * kv_w;
        if (L.ca_qkv) {
            // Two views of the fused weight: Q rows for h, K and V rows for c.
            ggml_tensor * q_w = ggml_view_2d(ctx, L.ca_qkv, L.ca_qkv->ne[0], q_dim, L.ca_qkv->nb[1], 0);
            kv_w = ggml_view_2d(ctx, L.ca_qkv, L.ca_qkv->ne[0], 2 * kv_dim, L.ca_qkv->nb[1],
                                (size_t) q_dim * L.ca_qkv->nb[1]);
            Q = act_product(ctx, m, q_w, h);
        } else {
            kv_w = L.ca_kv;
            Q    = act_product(ctx, m, L.ca_q, h);
        }
        ggml_tensor * p = act_product(ctx, m, kv_w, cond);
        K = heads(ctx, p, 0, c.head_dim, c.n_kv_head, enc_S, N);
        V = heads(ctx, p, kv_dim, c.head_dim, c.n_kv_head, enc_S, N);
    } else {
        Q = act_product(ctx, m, L.ca_q, h);
        K = heads(ctx, act_product(ctx, m, L.ca_k, cond), 0, c.head_dim, c.n_kv_head, enc_S, N);
        V = heads(ctx, act_product(ctx, m, L.ca_v, cond), 0, c.head_dim, c.n_kv_head, enc_S, N);
    }
    Q = heads(ctx, Q, 0, c.head_dim, c.n_head, S, N);
    if (m->own_kernels) {
        Q = heads_normed(ctx, m, Q, L.ca_q_norm, nullptr);
        K = heads_normed(ctx, m, K, L.ca_k_norm, nullptr);
    } else {
        Q = ggml_permute(ctx, qwen3_rms_norm(ctx, Q, L.ca_q_norm, c.rms_eps), 0, 2, 1, 3);
        K = ggml_permute(ctx, qwen3_rms_norm(ctx, K, L.ca_k_norm, c.rms_eps), 0, 2, 1, 3);
    }
    V = ggml_permute(ctx, V, 0, 2, 1, 3);
    ggml_tensor * o = attend(ctx, m, Q, K, V, ca_mask, S, N);
    return project_add(ctx, m, L.ca_o_proj, act_heads(o), res, nullptr);
}

static ggml_tensor * dit_layer(ggml_context * ctx, const DitModel * m, int il, ggml_tensor * x, ggml_tensor * tproj,
                               Act & cond, ggml_tensor * positions, ggml_tensor * rope, ggml_tensor * sa_mask,
                               ggml_tensor * sa_band, ggml_tensor * ca_mask, int S, int enc_S, int N) {
    const DitLayer & L      = m->layers[il];
    const int        hidden = m->config.hidden;
    ggml_tensor *    mod    = ggml_add(ctx, flat(ctx, L.scale_shift_table), tproj);
    ggml_tensor *    shift_msa = chunk(ctx, mod, hidden, 0), *scale_msa = chunk(ctx, mod, hidden, 1);
    ggml_tensor *    gate_msa = chunk(ctx, mod, hidden, 2), *shift_mlp = chunk(ctx, mod, hidden, 3);
    ggml_tensor *    scale_mlp = chunk(ctx, mod, hidden, 4), *gate_mlp = chunk(ctx, mod, hidden, 5);

    Act h = act_of(x, L.self_attn_norm, ggml_add(ctx, scale_msa, m->one), shift_msa);
    if (il == 0) name_out(act_value(ctx, m, h), "layer0_sa_input");
    // layer 0 names the projection before its gate and residual
    ggml_tensor * sa = dit_self_attention(ctx, m, L, h, positions, rope, L.full_attention ? nullptr : sa_mask, sa_band,
                                          S, N, il, il == 0 ? nullptr : x, gate_msa);
    if (il == 0) {
        name_out(sa, "layer0_sa_output");
        sa = ggml_add(ctx, x, ggml_mul(ctx, sa, gate_msa));
        name_out(sa, "layer0_after_self_attn");
    }
    x = sa;

    Act hc = act_of(x, L.cross_attn_norm);
    x      = dit_cross_attention(ctx, m, L, hc, cond, ca_mask, S, enc_S, N, x);
    if (il == 0) name_out(x, "layer0_after_cross_attn");

    Act hm = act_of(x, L.mlp_norm, ggml_add(ctx, scale_mlp, m->one), shift_mlp);
    Act f  = L.gate_up ? act_swiglu(act_product(ctx, m, L.gate_up, hm))
                       : act_of(ggml_swiglu_split(ctx, act_product(ctx, m, L.gate, hm), act_product(ctx, m, L.up, hm)));
    return project_add(ctx, m, L.down_proj, f, x, gate_mlp);
}

bool dit_build_graph(ggml_context * ctx, const DitModel * m, int T, int enc_S, int N, DitGraph * g) {
    const DitConfig & c = m->config;
    if (T <= 0 || T % c.patch_size != 0 || enc_S < 1 || N < 1) {
        fprintf(stderr, "[DiT] ERROR: cannot build a graph for T=%d enc_S=%d N=%d (patch %d)\n", T, enc_S, N,
                c.patch_size);
        return false;
    }
    const int S          = T / c.patch_size;
    const int cond_width = (int) m->cond_emb_w->ne[0];
    *g                   = DitGraph{};
    g->graph             = ggml_new_graph_custom(ctx, DIT_GRAPH_NODES, false);

    g->latents = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.in_channels, T, N);
    ggml_set_name(g->latents, "input_latents");
    g->enc_hidden = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, cond_width, enc_S, N);
    ggml_set_name(g->enc_hidden, "enc_hidden");
    g->t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_name(g->t, "t");
    g->t_r = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_name(g->t_r, "t_r");
    g->positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t) N * S);
    ggml_set_name(g->positions, "positions");
    g->sa_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, S, S, 1, N);
    ggml_set_name(g->sa_mask, "sa_mask_sw");
    g->ca_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, enc_S, S, 1, N);
    ggml_set_name(g->ca_mask, "ca_mask");
    for (ggml_tensor * in : { g->latents, g->enc_hidden, g->t, g->t_r, g->positions, g->sa_mask, g->ca_mask }) {
        ggml_set_input(in);
    }

    ggml_tensor * tproj_t, *tproj_r;
    ggml_tensor * temb_t = dit_timestep_embed(ctx, m, m->time_embed, g->t, &tproj_t, "_t");
    ggml_tensor * temb_r = dit_timestep_embed(ctx, m, m->time_embed_r, ggml_sub(ctx, g->t, g->t_r), &tproj_r, "_r");
    name_out(temb_t, "temb_t");
    name_out(temb_r, "temb_r");
    ggml_tensor * temb = ggml_add(ctx, temb_t, temb_r);
    name_out(temb, "temb");
    ggml_tensor * tproj = ggml_add(ctx, tproj_t, tproj_r);
    name_out(tproj, "tproj");
    // Two-dimensional embeddings [k, 1] become plain vectors for broadcasting.
    temb  = ggml_reshape_1d(ctx, temb, ggml_nelements(temb));
    tproj = ggml_reshape_1d(ctx, tproj, ggml_nelements(tproj));

    ggml_set_name(g->latents, "proj_in_input");
    ggml_set_output(g->latents);
    ggml_tensor * x = ggml_reshape_3d(ctx, g->latents, (int64_t) c.patch_size * c.in_channels, S, N);
    x               = linear(ctx, m, m->proj_in_w, m->proj_in_b, x);
    name_out(x, "hidden_after_proj_in");

    ggml_tensor * cond = linear(ctx, m, m->cond_emb_w, m->cond_emb_b, g->enc_hidden);
    name_out(cond, "enc_after_cond_emb");

    ggml_tensor * sa_band = dit_band_mask(ctx, m, g->sa_mask, S);
    Act           cond_in = act_of(cond);  // every layer's keys and values read the same rows
    // one table of rotary factors for every layer
    ggml_tensor * rope = nullptr;
    if (m->own_kernels) {
        ggml_tensor * args[1] = { g->positions };
        rope = ggml_custom_4d(ctx, GGML_TYPE_F32, c.head_dim, (int64_t) N * S, 1, 1, args, 1, dit_rope_table_op,
                              GGML_N_TASKS_MAX, (void *) &m->config.rope_theta);
        ggml_set_name(rope, "rope_factors");
    }
    char          name[64];
    for (int il = 0; il < c.n_layer; il++) {
        x = dit_layer(ctx, m, il, x, tproj, cond_in, g->positions, rope, g->sa_mask, sa_band, g->ca_mask, S, enc_S, N);
        if (il % 6 == 0 || il == c.n_layer - 1) {
            snprintf(name, sizeof name, "hidden_after_layer%d", il);
            name_out(x, name);
        }
    }

    ggml_tensor * table = flat(ctx, m->scale_shift_table);
    ggml_tensor * shift = ggml_add(ctx, chunk(ctx, table, c.hidden, 0), temb);
    ggml_tensor * scale = ggml_add(ctx, chunk(ctx, table, c.hidden, 1), temb);
    Act           y_in  = act_of(x, m->norm_out, ggml_add(ctx, scale, m->one), shift);
    ggml_tensor * y     = act_value(ctx, m, y_in);

    // Un-patching: one product gives patch_size frames per token; the bias
    // of out_channels values repeats over them.
    y = dit_product(ctx, m, m->proj_out_w, y);
    y = ggml_reshape_3d(ctx, y, c.out_channels, T, N);
    y = ggml_add(ctx, y, f32(ctx, m->proj_out_b));
    name_out(y, "velocity");
    g->velocity = y;
    ggml_build_forward_expand(g->graph, y);
    return true;
}

void dit_fill_sa_mask(ggml_fp16_t * mask, int S, int N, int window) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    const bool        open = !(window > 0 && window < S);
    for (int n = 0; n < N; n++) {
        for (int i = 0; i < S; i++) {
            ggml_fp16_t * row = mask + ((size_t) n * S + i) * S;
            for (int j = 0; j < S; j++) row[j] = (open || std::abs(i - j) <= window) ? zero : ninf;
        }
    }
}

void dit_fill_ca_mask(ggml_fp16_t * mask, int enc_S, int S, const int * cond_len, int N) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    for (int n = 0; n < N; n++) {
        for (int i = 0; i < S; i++) {
            ggml_fp16_t * row = mask + ((size_t) n * S + i) * enc_S;
            for (int j = 0; j < enc_S; j++) row[j] = j < cond_len[n] ? zero : ninf;
        }
    }
}
