#include "audio/resample.h"

#include "audio/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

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

// The windowed sinc at distance t (|t| <= 32) from the output position.
static double kernel_tap(double t, double fc, double beta, double i0_beta) {
    const double pi = 3.141592653589793, two_pi = 6.283185307179586;
    double sinc = fabs(t) < 1e-9 ? 2.0 * fc : sin(two_pi * fc * t) / (pi * t);
    double u = t / HALF_TAPS;
    double window = u >= -1.0 && u <= 1.0 ? resample_bessel_i0(beta * sqrt(1.0 - u * u)) / i0_beta : 0.0;
    return window * sinc;
}

void resample_build_kernel(float * table, double fc, double beta) {
    double i0_beta = resample_bessel_i0(beta);
    for (int i = 0; i < RESAMPLE_PHASES; i++) {
        for (int k = 0; k < RESAMPLE_TAPS; k++) {
            table[i * RESAMPLE_TAPS + k] = (float) kernel_tap((HALF_TAPS - 1 - k) + i * 0.00390625, fc, beta, i0_beta);
        }
    }
}

// Sum of the lanes as a fixed pairwise tree.
static inline float lane_sum(const float * v) {
    static_assert(LANES == 8, "the tree below sums eight lanes");
    return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}

// The taps of one output position: row + w * (next row - row), with the
// row differences precomputed. Eight partial sums in a fixed lane order keep
// the loop vectorised and the result the same on every instruction set.
// ThreadSanitizer builds take one version: the clones' resolver runs before
// its runtime is up and would crash on the instrumentation.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
static void resample_run(const float * table, const float * delta, double ratio, int j_begin, int j_end,
                         const float * const * src, float * const * dst, int channels, int n_in) {
    float coef[RESAMPLE_TAPS];
    float edge[RESAMPLE_TAPS];
    for (int j = j_begin; j < j_end; j++) {
        double x = (double) j / ratio;
        double base = floor(x);
        double p = (x - base) * RESAMPLE_PHASES;
        int row = (int) p;
        float w = (float) (p - row);
        if (row > RESAMPLE_PHASES - 1) {
            row = RESAMPLE_PHASES - 1;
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
        float ws = lane_sum(wsum);
        int64_t first = (int64_t) base - (HALF_TAPS - 1);
        bool inside = first >= 0 && first + RESAMPLE_TAPS <= n_in;
        for (int c = 0; c < channels; c++) {
            const float * in = edge;
            if (inside) {
                in = src[c] + first;
            } else {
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
            float a = lane_sum(acc);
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
    // the phase rows, one more row for fraction 1, and the row differences
    float * table = (float *) malloc((2 * RESAMPLE_PHASES + 1) * RESAMPLE_TAPS * sizeof(float));
    const float ** src = (const float **) malloc((size_t) channels * sizeof(float *));
    float ** dst = (float **) malloc((size_t) channels * sizeof(float *));
    if (!out || !table || !src || !dst) {
        free(out);
        free(table);
        free(src);
        free(dst);
        return nullptr;
    }
    float * delta = table + (RESAMPLE_PHASES + 1) * RESAMPLE_TAPS;
    double fc = 0.5 * (ratio < 1.0 ? ratio : 1.0), beta = 9.0;
    resample_build_kernel(table, fc, beta);
    // Fraction 1 is fraction 0 one input further on: positions past the last
    // phase interpolate towards it instead of snapping to the last row,
    // which would misplace one output in 256 by up to 1/256 sample.
    float * row_one = table + RESAMPLE_PHASES * RESAMPLE_TAPS;
    row_one[0] = (float) kernel_tap(HALF_TAPS, fc, beta, resample_bessel_i0(beta));
    memcpy(row_one + 1, table, (RESAMPLE_TAPS - 1) * sizeof(float));
    for (int i = 0; i < RESAMPLE_PHASES * RESAMPLE_TAPS; i++) {
        delta[i] = table[i + RESAMPLE_TAPS] - table[i];
    }
    for (int c = 0; c < channels; c++) {
        src[c] = in + (size_t) c * n;
        dst[c] = out + (size_t) c * out_len;
    }
    // Outputs are independent, so long inputs are split over threads in
    // contiguous ranges; the result does not depend on the split.
    enum { MIN_THREAD_VALUES = 96000 };  // a second of 48 kHz stereo
    unsigned hw = std::thread::hardware_concurrency();
    int64_t by_work = (int64_t) out_len * channels / MIN_THREAD_VALUES;
    int n_threads = (int) std::max<int64_t>(1, std::min<int64_t>(hw > 0 ? hw : 1, by_work));
    std::vector<std::thread> workers;
    int j_begin = 0;
    for (int t = 0; t < n_threads; t++) {
        int j_end = (int) ((int64_t) out_len * (t + 1) / n_threads);
        if (t == n_threads - 1) {
            resample_run(table, delta, ratio, j_begin, j_end, src, dst, channels, n);
        } else {
            try {
                workers.emplace_back(resample_run, table, delta, ratio, j_begin, j_end, src, dst, channels, n);
            } catch (const std::system_error &) {
                // no thread to be had: this range runs here
                resample_run(table, delta, ratio, j_begin, j_end, src, dst, channels, n);
            }
        }
        j_begin = j_end;
    }
    for (std::thread & w : workers) {
        w.join();
    }
    free(table);
    free(src);
    free(dst);
    *n_out = out_len;
    return out;
}
