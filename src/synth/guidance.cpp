#include "synth/guidance.h"

#include <cassert>
#include <cmath>

// Norms below this are treated as zero.
constexpr double APG_TINY = 1e-60;

// Channel sums run in frame order in one accumulator per channel.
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

// The two summing passes of the guide: the momentum update with the channel
// sums of d^2 and cond^2, then the limit and the projection sums. Each
// frame's channels are contiguous, so the inner loops vectorise across
// channels while every channel keeps its own sum in frame order. A limit
// factor of 1 multiplies exactly, so it needs no branch.
template <bool FIRST>
static void apg_sums(const float * cond, const float * uncond, ApgMomentum * m, int C, int T, float norm_threshold,
                     double * s, double * k, double * p) {
    double *     r   = m->running.data();
    const double mom = m->momentum;
    double       dd[APG_MAX_CHANNELS] = {}, qq[APG_MAX_CHANNELS] = {};
    for (int t = 0; t < T; t++) {
        const int64_t base = (int64_t) t * C;
        for (int c = 0; c < C; c++) {
            const double cd = cond[base + c];
            const double d  = cd - (double) uncond[base + c];
            const double rv = FIRST ? d : r[base + c] * mom + d;
            r[base + c]     = rv;
            dd[c] += rv * rv;
            qq[c] += cd * cd;
        }
    }
    for (int c = 0; c < C; c++) {
        s[c] = 1.0;
        if (norm_threshold > 0.0f) {
            const double norm = sqrt(dd[c] > 0.0 ? dd[c] : 0.0);
            if (norm > APG_TINY) {
                const double lim = (double) norm_threshold / norm;
                s[c]             = lim < 1.0 ? lim : 1.0;
            }
        }
        k[c] = qq[c] > APG_TINY ? 1.0 / sqrt(qq[c]) : 0.0;
        p[c] = 0.0;
    }
    for (int t = 0; t < T; t++) {
        const int64_t base = (int64_t) t * C;
        for (int c = 0; c < C; c++) {
            p[c] += (double) cond[base + c] * k[c] * (r[base + c] * s[c]);
        }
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
    assert((int64_t) m->running.size() == count);  // one record per item and run
    std::vector<double> s(C), k(C), p(C);
    if (first) {
        apg_sums<true>(cond, uncond, m, C, T, norm_threshold, s.data(), k.data(), p.data());
    } else {
        apg_sums<false>(cond, uncond, m, C, T, norm_threshold, s.data(), k.data(), p.data());
    }
    const double   gain = (double) scale - 1.0;
    const double * r    = m->running.data();
    const double * sc   = s.data();
    const double * kc   = k.data();
    const double * pc   = p.data();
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
