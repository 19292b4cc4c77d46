#include "audio/resample.h"

#include "audio/audio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

enum { HALF_TAPS = RESAMPLE_TAPS / 2, LANES = 8 };

double resample_bessel_i0(double x) {
    double q = x * x / 4.0;
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 29; k++) {
        term *= q / ((double) k * k);
        sum += term;
        if (term < 1e-15 * sum) {
            break;
        }
    }
    return sum;
}

void resample_build_kernel(float * table, double fc, double beta) {
    const double pi = 3.141592653589793, two_pi = 6.283185307179586;
    double i0_beta = resample_bessel_i0(beta);
    for (int i = 0; i < RESAMPLE_PHASES; i++) {
        for (int k = 0; k < RESAMPLE_TAPS; k++) {
            double t = (HALF_TAPS - 1 - k) + i * 0.00390625;
            double sinc = fabs(t) < 1e-9 ? 2.0 * fc : sin(two_pi * fc * t) / (pi * t);
            double u = t / HALF_TAPS;
            double window = u >= -1.0 && u <= 1.0 ? resample_bessel_i0(beta * sqrt(1.0 - u * u)) / i0_beta : 0.0;
            table[i * RESAMPLE_TAPS + k] = (float) (window * sinc);
        }
    }
}

// The taps of one output position: row + w * (next row - row), with the
// row differences precomputed. Eight partial sums in a fixed lane order keep
// the loop vectorised and the result the same on every instruction set.
__attribute__((target_clones("avx2", "default")))
static void resample_run(const float * table, const float * delta, double ratio, int n_out,
                         const float * const * src, float * const * dst, int channels, int n_in) {
    float coef[RESAMPLE_TAPS];
    float edge[RESAMPLE_TAPS];
    for (int j = 0; j < n_out; j++) {
        double x = (double) j / ratio;
        double base = floor(x);
        double p = (x - base) * RESAMPLE_PHASES;
        int ip = (int) p;
        int row = ip;
        float w = (float) (p - ip);
        if (ip >= RESAMPLE_PHASES - 1) {
            row = RESAMPLE_PHASES - 2;
            w = 1.0f;
        }
        const float * t = table + row * RESAMPLE_TAPS;
        const float * d = delta + row * RESAMPLE_TAPS;
        float wsum[LANES] = {0};
        for (int k = 0; k < RESAMPLE_TAPS; k += LANES) {
            for (int l = 0; l < LANES; l++) {
                coef[k + l] = t[k + l] + w * d[k + l];
                wsum[l] += coef[k + l];
            }
        }
        float ws = ((wsum[0] + wsum[1]) + (wsum[2] + wsum[3])) + ((wsum[4] + wsum[5]) + (wsum[6] + wsum[7]));
        int64_t first = (int64_t) base - (HALF_TAPS - 1);
        bool inside = first >= 0 && first + RESAMPLE_TAPS <= n_in;
        for (int c = 0; c < channels; c++) {
            const float * in = src[c] + first;
            if (!inside) {
                // the first and last samples repeat beyond the edges
                for (int k = 0; k < RESAMPLE_TAPS; k++) {
                    int64_t m = first + k;
                    m = m < 0 ? 0 : (m > n_in - 1 ? n_in - 1 : m);
                    edge[k] = src[c][m];
                }
                in = edge;
            }
            float acc[LANES] = {0};
            for (int k = 0; k < RESAMPLE_TAPS; k += LANES) {
                for (int l = 0; l < LANES; l++) {
                    acc[l] += coef[k + l] * in[k + l];
                }
            }
            float a = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
            dst[c][j] = ws > 1e-12f ? a / ws : 0.0f;
        }
    }
}

float * audio_resample(const float * in, int n, int rate_in, int rate_out, int channels, int * n_out) {
    *n_out = 0;
    if (!in || n <= 0 || rate_in <= 0 || rate_out <= 0 || channels <= 0) {
        return nullptr;
    }
    size_t total_in = (size_t) n * (size_t) channels;
    if (rate_in == rate_out) {
        float * copy = audio_alloc(total_in);
        if (!copy) {
            fprintf(stderr, "[Audio-Resample] OOM passthrough buffer (%zu bytes)\n", total_in * sizeof(float));
            return nullptr;
        }
        memcpy(copy, in, total_in * sizeof(float));
        *n_out = n;
        return copy;
    }
    double ratio = (double) rate_out / (double) rate_in;
    double want = (double) n * ratio;
    // the count is an int32 like every sample count
    if (want < 1.0 || want >= 2147483648.0) {
        return nullptr;
    }
    int out_len = (int) want;
    float * out = audio_alloc((size_t) out_len * (size_t) channels);
    float * table = (float *) malloc(2 * RESAMPLE_PHASES * RESAMPLE_TAPS * sizeof(float));
    const float ** src = (const float **) malloc((size_t) channels * sizeof(float *));
    float ** dst = (float **) malloc((size_t) channels * sizeof(float *));
    if (!out || !table || !src || !dst) {
        free(out);
        free(table);
        free(src);
        free(dst);
        return nullptr;
    }
    float * delta = table + RESAMPLE_PHASES * RESAMPLE_TAPS;
    resample_build_kernel(table, 0.5 * (ratio < 1.0 ? ratio : 1.0), 9.0);
    for (int i = 0; i < RESAMPLE_PHASES * RESAMPLE_TAPS; i++) {
        // the last row has no successor; it is used only with w = 1 from row 254
        delta[i] = i + RESAMPLE_TAPS < RESAMPLE_PHASES * RESAMPLE_TAPS ? table[i + RESAMPLE_TAPS] - table[i] : 0.0f;
    }
    for (int c = 0; c < channels; c++) {
        src[c] = in + (size_t) c * n;
        dst[c] = out + (size_t) c * out_len;
    }
    resample_run(table, delta, ratio, out_len, src, dst, channels, n);
    free(table);
    free(src);
    free(dst);
    *n_out = out_len;
    return out;
}
