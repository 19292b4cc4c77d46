#include "synth/guidance.h"

#include "synth/parallel.h"

#include <omp.h>

#include <cassert>
#include <cmath>

// Norms below this are treated as zero.
constexpr double APG_TINY = 1e-60;

// Channel sums must run in frame order in one accumulator per channel, so
// threads split the channels, never the frames; groups of 8 keep every
// thread's doubles on cache lines of their own.
constexpr int APG_GROUP        = 8;
constexpr int APG_MAX_CHANNELS = 256;

void apg_momentum_update(ApgMomentum * m, const double * diff, int64_t count) {
    if (!m->initialised) {
        m->running.assign(diff, diff + count);
        m->initialised = true;
        return;
    }
    double * r = m->running.data();
    for (int64_t i = 0; i < count; i++) {
        r[i] = r[i] * m->momentum + diff[i];
    }
}

void apg_project(const double * diff, const double * cond, double * parallel, double * orthogonal, int C, int T) {
    for (int c = 0; c < C; c++) {
        double q = 0.0;
        for (int t = 0; t < T; t++) {
            q += cond[(int64_t) t * C + c] * cond[(int64_t) t * C + c];
        }
        const double k = q > APG_TINY ? 1.0 / sqrt(q) : 0.0;
        double       p = 0.0;
        for (int t = 0; t < T; t++) {
            p += cond[(int64_t) t * C + c] * k * diff[(int64_t) t * C + c];
        }
        for (int t = 0; t < T; t++) {
            const int64_t i = (int64_t) t * C + c;
            parallel[i]     = cond[i] * k * p;
            orthogonal[i]   = diff[i] - parallel[i];
        }
    }
}

// Channels c0 .. c1 - 1 of the fused guide: the momentum update with the
// channel sums of d^2 and cond^2, then the limit and the projection sums.
// Each frame's channels are contiguous, so the inner loops vectorise across
// channels while every channel keeps its own sum in frame order. A limit
// factor of 1 multiplies exactly, so it needs no branch.
template <bool FIRST>
static void apg_channels(const float * cond, const float * uncond, ApgMomentum * m, int C, int T, int c0, int c1,
                         float norm_threshold, double * s_out, double * k_out, double * p_out) {
    double *     r   = m->running.data() + c0;
    const float * cn = cond + c0;
    const float * un = uncond + c0;
    const double mom = m->momentum;
    const int    w   = c1 - c0;
    double       dd[APG_MAX_CHANNELS] = {}, qq[APG_MAX_CHANNELS] = {};
    for (int t = 0; t < T; t++) {
        const int64_t base = (int64_t) t * C;
        for (int j = 0; j < w; j++) {
            const double cd = cn[base + j];
            const double d  = cd - (double) un[base + j];
            const double rv = FIRST ? d : r[base + j] * mom + d;
            r[base + j]     = rv;
            dd[j] += rv * rv;
            qq[j] += cd * cd;
        }
    }
    double s[APG_MAX_CHANNELS], k[APG_MAX_CHANNELS], p[APG_MAX_CHANNELS] = {};
    for (int j = 0; j < w; j++) {
        s[j] = 1.0;
        if (norm_threshold > 0.0f) {
            const double norm = sqrt(dd[j] > 0.0 ? dd[j] : 0.0);
            if (norm > APG_TINY) {
                const double lim = (double) norm_threshold / norm;
                s[j]             = lim < 1.0 ? lim : 1.0;
            }
        }
        k[j] = qq[j] > APG_TINY ? 1.0 / sqrt(qq[j]) : 0.0;
    }
    for (int t = 0; t < T; t++) {
        const int64_t base = (int64_t) t * C;
        for (int j = 0; j < w; j++) {
            p[j] += (double) cn[base + j] * k[j] * (r[base + j] * s[j]);
        }
    }
    for (int j = 0; j < w; j++) {
        s_out[c0 + j] = s[j];
        k_out[c0 + j] = k[j];
        p_out[c0 + j] = p[j];
    }
}

void apg_guide(const float * cond, const float * uncond, float scale, ApgMomentum * m, float * out, int C, int T,
               float norm_threshold) {
    assert(C <= APG_MAX_CHANNELS);
    const int64_t count = (int64_t) T * C;
    const bool    first = !m->initialised;
    if (first) {
        m->running.resize(count);
        m->initialised = true;
    }
    std::vector<double> s(C), k(C), p(C);
    // One contiguous range of whole groups of channels per thread.
    const int groups          = (C + APG_GROUP - 1) / APG_GROUP;
    const int threads         = count >= SYNTH_PARALLEL_MIN ? omp_get_max_threads() : 1;
    const int groups_per_part = (groups + threads - 1) / threads;
    const int n_parts         = (groups + groups_per_part - 1) / groups_per_part;
    const int width           = groups_per_part * APG_GROUP;
#pragma omp parallel for schedule(static, 1) num_threads(n_parts) if (n_parts > 1)
    for (int part = 0; part < n_parts; part++) {
        const int c0 = part * width;
        const int c1 = c0 + width < C ? c0 + width : C;
        if (first) {
            apg_channels<true>(cond, uncond, m, C, T, c0, c1, norm_threshold, s.data(), k.data(), p.data());
        } else {
            apg_channels<false>(cond, uncond, m, C, T, c0, c1, norm_threshold, s.data(), k.data(), p.data());
        }
    }
    const double   gain = (double) scale - 1.0;
    const double * r    = m->running.data();
    const double * sc   = s.data();
    const double * kc   = k.data();
    const double * pc   = p.data();
#pragma omp parallel for schedule(static) if (count >= SYNTH_PARALLEL_MIN)
    for (int t = 0; t < T; t++) {
        const int64_t base = (int64_t) t * C;
        for (int c = 0; c < C; c++) {
            const double cd         = cond[base + c];
            const double d          = r[base + c] * sc[c];
            const double parallel   = cd * kc[c] * pc[c];
            const double orthogonal = d - parallel;
            out[base + c]           = (float) (gain * orthogonal + cd);
        }
    }
}
