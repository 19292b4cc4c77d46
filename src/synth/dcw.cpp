/*
 * Moves a latent away from a clean estimate x0, or towards it when the factor is negative. The
 * public entry points dcw_correct and dcw_correct_step differ just in where x0 comes from, and
 * both go through dcw_apply, which turns the mode text and t_curr into one factor per band. The
 * band modes then run dcw_bands in place, while "pix" is handled directly on the values. The
 * separate transform functions and dcw_double do the same arithmetic in full passes through
 * buffers supplied by the caller.
 */
#include "synth/dcw.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// The float nearest to 1 / sqrt(2).
constexpr float DCW_HAAR = 0.70710677f;

// Frames are taken in pairs: with T = 5, band frame 0 comes from frames 0 and 1, band frame 1 from
// frames 2 and 3, and band frame 2 from frame 4 alone.
void dcw_haar_forward(const float * x, int T, int C, float * low, float * high) {
    const int bands = (T + 1) / 2;
    for (int k = 0; k < bands; k++) {
        const float * a  = x + (int64_t) 2 * k * C;
        float *       lo = low + (int64_t) k * C;
        float *       hi = high + (int64_t) k * C;
        if (2 * k + 1 < T) {
            const float * b = a + C;
            for (int c = 0; c < C; c++) {
                lo[c] = (a[c] + b[c]) * DCW_HAAR;
                hi[c] = (a[c] - b[c]) * DCW_HAAR;
            }
        } else {
            // The lone frame acts as if its partner were zero, so sum and difference are equal.
            // The inverse adds them back to 2 * a * DCW_HAAR * DCW_HAAR, which is a up to
            // rounding.
            for (int c = 0; c < C; c++) {
                lo[c] = hi[c] = a[c] * DCW_HAAR;
            }
        }
    }
}

// Undoes dcw_haar_forward because DCW_HAAR squared is about one half. Frames 3 and 1 give low
// 2.828 and high 1.414; their sum scaled returns 3 and their difference scaled returns 1.
void dcw_haar_inverse(const float * low, const float * high, int T, int C, float * x) {
    const int bands = (T + 1) / 2;
    for (int k = 0; k < bands; k++) {
        const float * lo = low + (int64_t) k * C;
        const float * hi = high + (int64_t) k * C;
        float *       a  = x + (int64_t) 2 * k * C;
        for (int c = 0; c < C; c++) {
            a[c] = (lo[c] + hi[c]) * DCW_HAAR;
        }
        if (2 * k + 1 < T) {
            float * b = a + C;
            for (int c = 0; c < C; c++) {
                b[c] = (lo[c] - hi[c]) * DCW_HAAR;
            }
        }
    }
}

// Extrapolates from b0 through b: b = 2, b0 = 1 and f = 0.5 give 2.5, whereas f = -1 lands on b0.
static inline float band_correct(float b, float b0, float f) {
    return (b - b0) * f + b;
}

void dcw_double(float * x, const float * x0, int T, int C, float low_factor, float high_factor, float * low,
                float * high, float * x0_low, float * x0_high) {
    // Leaving here keeps x bit for bit, since even an uncorrected trip through the transform could
    // change it by rounding.
    if (low_factor == 0.0f && high_factor == 0.0f) {
        return;
    }
    dcw_haar_forward(x, T, C, low, high);
    dcw_haar_forward(x0, T, C, x0_low, x0_high);
    // The cast comes before the multiplication by C so that the product is formed in 64 bits.
    const int64_t count = (int64_t) ((T + 1) / 2) * C;
    if (low_factor != 0.0f) {
        for (int64_t i = 0; i < count; i++) {
            low[i] = band_correct(low[i], x0_low[i], low_factor);
        }
    }
    if (high_factor != 0.0f) {
        for (int64_t i = 0; i < count; i++) {
            high[i] = band_correct(high[i], x0_high[i], high_factor);
        }
    }
    dcw_haar_inverse(low, high, T, C, x);
}

// Where x0 comes from: an array, or x - t_next * v formed per element.
struct X0Array {
    const float * x0;
    float         at(const float *, int64_t i) const { return x0[i]; }
};

struct X0FromVelocity {
    const float * v;
    float         t_next;
    // Reads the x passed in at the moment of the call, so callers must fetch this value before
    // they overwrite x[i].
    float         at(const float * x, int64_t i) const { return x[i] - t_next * v[i]; }
};

// Transform, band correction and inverse fused per frame pair: each output
// value sees exactly the operations of the separate passes, without the
// band buffers. A zero factor leaves its band as the transform gave it.
template <typename X0>
static void dcw_bands(float * x, X0 src, int T, int C, float fl, float fh) {
    const int bands = (T + 1) / 2;
    const bool do_low = fl != 0.0f, do_high = fh != 0.0f;
    for (int k = 0; k < bands; k++) {
        const int64_t ia = (int64_t) 2 * k * C;
        float *       a  = x + ia;
        if (2 * k + 1 < T) {
            float * b = a + C;
            for (int c = 0; c < C; c++) {
                const float xa = a[c], xb = b[c];
                // Both estimates are fetched before a[c] or b[c] is stored, because the velocity
                // form derives them from these same two elements. No other iteration touches this
                // pair, so working in place is sound.
                const float ya = src.at(x, ia + c), yb = src.at(x, ia + C + c);
                float       lo = (xa + xb) * DCW_HAAR;
                float       hi = (xa - xb) * DCW_HAAR;
                if (do_low) {
                    lo = band_correct(lo, (ya + yb) * DCW_HAAR, fl);
                }
                if (do_high) {
                    hi = band_correct(hi, (ya - yb) * DCW_HAAR, fh);
                }
                a[c] = (lo + hi) * DCW_HAAR;
                b[c] = (lo - hi) * DCW_HAAR;
            }
        } else {
            for (int c = 0; c < C; c++) {
                const float xa = a[c];
                // The estimate's lone frame has one value for both bands. With a single active
                // factor f the frame therefore moves by half the correction, x + f * (x - x0) / 2;
                // with both factors equal to f it moves by the whole.
                const float y0 = src.at(x, ia + c) * DCW_HAAR;
                float       lo = xa * DCW_HAAR;
                float       hi = lo;
                if (do_low) {
                    lo = band_correct(lo, y0, fl);
                }
                if (do_high) {
                    hi = band_correct(hi, y0, fh);
                }
                a[c] = (lo + hi) * DCW_HAAR;
            }
        }
    }
}

template <typename X0>
static void dcw_apply(float * x, X0 src, int T, int C, const char * mode, float dcw_scaler, float dcw_high_scaler,
                      float t_curr) {
    const int64_t count = (int64_t) T * C;
    if (mode && strcmp(mode, "pix") == 0) {
        // This mode ignores t_curr and dcw_high_scaler, so its strength stays the same at every
        // step.
        const float f = dcw_scaler;
        if (f == 0.0f) {
            return;
        }
        // x0 is read before x[i] is written: the on-the-fly form sees the old x.
        for (int64_t i = 0; i < count; i++) {
            x[i] = (x[i] - src.at(x, i)) * f + x[i];
        }
        return;
    }
    float fl = 0.0f, fh = 0.0f;
    if (mode && strcmp(mode, "high") == 0) {
        // The low band is weighted by t_curr and the high band by 1 - t_curr. In "double" mode
        // with t_curr = 0.75 and both scalers 0.1, the factors are 0.075 and 0.025.
        fh = (1.0f - t_curr) * dcw_scaler;
    } else if (mode && strcmp(mode, "double") == 0) {
        fl = t_curr * dcw_scaler;
        fh = (1.0f - t_curr) * dcw_high_scaler;
    } else {
        // A null mode also ends up here and is treated as "low".
        fl = t_curr * dcw_scaler;
    }
    // Besides zero scalers this catches the ends of the range, such as t_curr = 0 in "low" mode or
    // t_curr = 1 in "high" mode.
    if (fl == 0.0f && fh == 0.0f) {
        return;
    }
    dcw_bands(x, src, T, C, fl, fh);
}

void dcw_correct(float * x, const float * x0, int T, int C, const char * mode, float dcw_scaler,
                 float dcw_high_scaler, float t_curr) {
    dcw_apply(x, X0Array{ x0 }, T, C, mode, dcw_scaler, dcw_high_scaler, t_curr);
}

void dcw_correct_step(float * x, const float * v, float t_next, int T, int C, const char * mode, float dcw_scaler,
                      float dcw_high_scaler, float t_curr) {
    // Here x is the latent after the step and t_next the time it has reached. With x = 1, v = 0.4
    // and t_next = 0.5 the estimate is 0.8, and "pix" with scaler 0.1 yields 1.02.
    dcw_apply(x, X0FromVelocity{ v, t_next }, T, C, mode, dcw_scaler, dcw_high_scaler, t_curr);
}
