/*
 * Advances latents one step with many cheap internal stages, none of which calls the network.
 * Stored velocities give time derivatives, a Taylor polynomial in time stands in for the velocity
 * at each stage, and a precomputed plan of scalars drives the stage recurrence over blocks of
 * elements. A result with a non-finite value is discarded and retried with half the stage count,
 * down to a plain Euler step. The history in SolverState links the steps, so calls must come in
 * time order with a state that starts empty.
 */
#include "synth/stork4.h"

#include "synth/parallel.h"
#include "synth/rock4-tables.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

constexpr int ROCK4_MAX_DEGREE = 148;

// A velocity estimate is dropped when its correction over one step exceeds
// five times the velocity itself.
constexpr double STORK4_STABILITY = 5.0;

void stork4_push_history(SolverState * state, const float * v, int64_t n, float dt) {
    std::vector<StorkHistoryEntry> & h = state->history;
    if (h.size() < 3) {
        h.push_back(StorkHistoryEntry{ std::vector<float>(v, v + n), dt });
        return;
    }
    // Full: the oldest entry's buffer takes the newest velocity.
    std::vector<float> buffer = std::move(h[0].velocity);
    h.erase(h.begin());
    buffer.assign(v, v + n);
    h.push_back(StorkHistoryEntry{ std::move(buffer), dt });
}

// Time runs downward, so the newest entry a lies at t + h_a and b at t + h_a + h_b, where t is the
// time of v. That makes (v_a - v) / h_a a derivative in t itself: v_a = 3, v = 2, h_a = 0.5 gives
// 2. The caller must not have pushed v yet. Arrays may already be written when a lower order is
// returned, so the return value decides what may be read.
int stork4_derivatives(const float * v, int64_t n, const SolverState * state, float * d1, float * d2) {
    const std::vector<StorkHistoryEntry> & h = state->history;
    if (h.empty()) {
        return 0;
    }
    const StorkHistoryEntry & a   = h[h.size() - 1];
    const float               h_a = a.dt;
    if (h_a == 0.0f) {
        return 0;
    }
    const float * v_a = a.velocity.data();
    for (int64_t k = 0; k < n; k++) {
        d1[k] = (v_a[k] - v[k]) / h_a;
    }
    const double r = solver_rms(v, n);
    // d1 times h_a is the velocity change since the last step. An all-zero v skips the test, since
    // any change would exceed five times zero.
    if (r > 0.0 && solver_rms(d1, n) * fabs((double) h_a) > STORK4_STABILITY * r) {
        return 0;
    }
    if (h.size() < 2) {
        return 1;
    }
    const StorkHistoryEntry & b   = h[h.size() - 2];
    const float               h_b = b.dt;
    if (h_b == 0.0f) {
        return 1;
    }
    // Double precision limits the cancellation between nearly equal velocities.
    const double ha = h_a, hb = h_b;
    const double p  = hb * ha * (hb + ha);
    if (fabs(p) < 1e-30) {
        return 1;
    }
    // Second divided difference on the uneven grid t + h_a + h_b, t + h_a, t (doubled).
    const double  scale = 2.0 / p;
    const float * v_b   = b.velocity.data();
    for (int64_t k = 0; k < n; k++) {
        // Check with velocity t^2 at t = 0, h_a = 1, h_b = 2: v = 0, v_a = 1, v_b = 9, so (9 - 3 +
        // 0) * 2 / 6 = 2, the exact second derivative.
        d2[k] = (float) (((double) v_b[k] * ha - (double) v_a[k] * (hb + ha) + (double) v[k] * hb) * scale);
    }
    if (r > 0.0 && solver_rms(d2, n) * (ha * ha) > STORK4_STABILITY * r) {
        return 1;
    }
    return 2;
}

// The Taylor polynomial's effective order for the given arrays.
static int taylor_order(int order, const float * d1, const float * d2) {
    // A missing array lowers the order instead of being read: order 2 without d2 becomes 1, and
    // without d1 it becomes 0.
    if (order <= 0 || !d1) {
        return 0;
    }
    return order >= 2 && d2 ? 2 : 1;
}

// The stage velocity f(tau) at one element, for a compile-time Taylor order.
template <int ORDER>
static inline float taylor_at(float delta, float c, float v, float d1, float d2) {
    if (ORDER == 0) {
        return v;
    }
    if (ORDER == 1) {
        return delta * d1 + v;
    }
    return delta * d1 + v + c * d2;
}

template <int ORDER>
static void taylor_fill(float * f, float delta, const float * v, const float * d1, const float * d2, int64_t n) {
    // Half of delta squared, the second-order Taylor weight, is the same for all elements and is
    // computed once.
    const float c = (delta * 0.5f) * delta;
    for (int64_t k = 0; k < n; k++) {
        // The ORDER tests keep d1 and d2 from being indexed at orders that do not use them, when
        // they may be null.
        f[k] = taylor_at<ORDER>(delta, c, v[k], ORDER >= 1 ? d1[k] : 0.0f, ORDER >= 2 ? d2[k] : 0.0f);
    }
}

void stork4_taylor_velocity(float * f, int order, float delta, const float * v, const float * d1, const float * d2,
                            int64_t n) {
    switch (taylor_order(order, d1, d2)) {
        case 0: taylor_fill<0>(f, delta, v, d1, d2, n); break;
        case 1: taylor_fill<1>(f, delta, v, d1, d2, n); break;
        default: taylor_fill<2>(f, delta, v, d1, d2, n); break;
    }
}

// Scalars of one ROCK4 step: stage recurrence and finishing procedure.
struct RockPlan {
    int   m;
    // mu1, mu and b already contain the signed step H; kappa is a pure ratio.
    float mu1;
    float mu[ROCK4_MAX_DEGREE + 1];     // stage j = 2 .. m
    float kappa[ROCK4_MAX_DEGREE + 1];
    float delta[ROCK4_MAX_DEGREE + 1];  // time offset of the stage velocity
    float fin_delta[4];                 // finishing velocities F1 .. F4
    float b[4];
};

// The first degree with at least min(s, 148) stages.
static int rock_degree_index(int s) {
    // Clamping keeps the chosen degree within the RockPlan arrays, and the loop bound keeps the
    // index inside the table. The search relies on rock4_ms being in ascending order.
    const int want = s < ROCK4_MAX_DEGREE ? s : ROCK4_MAX_DEGREE;
    int       i    = 0;
    while (i < ROCK4_DEGREES - 1 && rock4_ms[i] < want) {
        i++;
    }
    return i;
}

static void rock_plan(RockPlan & p, int s, float t_curr, float t_next) {
    // Negative for a normal step, because time falls: 0.75 to 0.5 gives H = -0.25.
    const float H = -(t_curr - t_next);
    const int   i = rock_degree_index(s);
    int mr = 1;  // 1-based start of degree i's recurrence values
    for (int j = 0; j < i; j++) {
        // A degree with m stages stores one mu1 and a mu, kappa pair for each stage 2 to m, which
        // is 2m - 1 values; 5 stages would take 9.
        mr += 2 * rock4_ms[j] - 1;
    }
    auto recf = [](int pos) { return rock4_recf[pos - 1]; };  // 1-based, as the method is written
    p.m                 = rock4_ms[i];
    p.mu1               = (float) recf(mr) * H;
    float tau_prev2     = t_curr;
    float tau_prev      = t_curr + p.mu1;
    for (int j = 2; j <= p.m; j++) {
        // Stage j uses the velocity at the time stage j - 1 reached, so delta is taken before tau
        // moves on. At j = 2 it is mu1, up to rounding.
        p.delta[j]      = tau_prev - t_curr;
        p.mu[j]         = (float) recf(mr + 2 * j - 3) * H;
        p.kappa[j]      = -(float) recf(mr + 2 * j - 2);
        // The same recurrence as for the latents, run on time with a velocity of 1, which keeps
        // each stage's time consistent with its value.
        const float tau = (1.0f - p.kappa[j]) * tau_prev + p.mu[j] + p.kappa[j] * tau_prev2;
        tau_prev2       = tau_prev;
        tau_prev        = tau;
    }
    float a[6];
    for (int k = 0; k < 6; k++) {
        a[k] = (float) rock4_fpa[i][k] * H;
    }
    for (int k = 0; k < 4; k++) {
        p.b[k] = (float) rock4_fpb[i][k] * H;
    }
    const float tau_m = tau_prev;
    // The finishing velocities start at the time the last stage reached; F2, F3 and F4 shift it by
    // the sum of their own one, two and three coefficients.
    p.fin_delta[0]    = tau_m - t_curr;
    p.fin_delta[1]    = (tau_m + a[0]) - t_curr;
    p.fin_delta[2]    = ((tau_m + a[1]) + a[2]) - t_curr;
    p.fin_delta[3]    = ((tau_m + a[3] + a[4]) + a[5]) - t_curr;
}

static inline bool is_finite_bits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    // An exponent field of all ones means infinity or NaN. Testing the bits also works under
    // compiler options that assume such values never occur.
    return (bits & 0x7F800000u) != 0x7F800000u;
}

// Every element runs through all stages independently, so blocks of elements
// are carried through the whole recurrence while they sit in L1.
template <int ORDER>
static bool rock_run(const RockPlan & p, float * y, const float * x, const float * v, const float * d1,
                     const float * d2, int64_t n) {
    constexpr int64_t BLOCK    = 512;
    // Rounded up so that a short last block is covered: n = 1000 gives two blocks, of 512 and 488
    // elements.
    const int64_t     n_blocks = (n + BLOCK - 1) / BLOCK;
    float             c[ROCK4_MAX_DEGREE + 1];
    for (int j = 2; j <= p.m; j++) {
        c[j] = (p.delta[j] * 0.5f) * p.delta[j];
    }
    float cf[4];
    for (int k = 0; k < 4; k++) {
        cf[k] = (p.fin_delta[k] * 0.5f) * p.fin_delta[k];
    }
    int all_finite = 1;
#pragma omp parallel for schedule(static) num_threads(synth_threads()) reduction(&& : all_finite) if (n >= SYNTH_PARALLEL_MIN / 4)
    for (int64_t blk = 0; blk < n_blocks; blk++) {
        const int64_t start = blk * BLOCK;
        const int64_t len   = n - start < BLOCK ? n - start : BLOCK;
        const float * xb    = x + start;
        const float * vb    = v + start;
        const float * d1b   = ORDER >= 1 ? d1 + start : nullptr;
        const float * d2b   = ORDER >= 2 ? d2 + start : nullptr;
        // Declared inside the loop, so each block has its own pair and threads share no scratch
        // memory.
        float         prev[BLOCK], prev2[BLOCK];
        for (int64_t k = 0; k < len; k++) {
            prev2[k] = xb[k];
            prev[k]  = xb[k] + p.mu1 * vb[k];  // the first stage uses the true velocity
        }
        float * yp  = prev;
        float * yp2 = prev2;
        for (int j = 2; j <= p.m; j++) {
            const float one_k = 1.0f - p.kappa[j], mu = p.mu[j], kap = p.kappa[j], dl = p.delta[j], cj = c[j];
            for (int64_t k = 0; k < len; k++) {
                const float f = taylor_at<ORDER>(dl, cj, vb[k], ORDER >= 1 ? d1b[k] : 0.0f, ORDER >= 2 ? d2b[k] : 0.0f);
                // Y_j overwrites Y_{j-2}, which no later stage reads.
                yp2[k] = one_k * yp[k] + mu * f + kap * yp2[k];
            }
            // After the swap yp is the newest stage and yp2 the one before it, ready to be
            // overwritten; when the loop ends yp holds stage m.
            float * t = yp;
            yp        = yp2;
            yp2       = t;
        }
        float * yb = y + start;
        int     ok = 1;
        for (int64_t k = 0; k < len; k++) {
            const float e1 = ORDER >= 1 ? d1b[k] : 0.0f, e2 = ORDER >= 2 ? d2b[k] : 0.0f;
            const float f1 = taylor_at<ORDER>(p.fin_delta[0], cf[0], vb[k], e1, e2);
            const float f2 = taylor_at<ORDER>(p.fin_delta[1], cf[1], vb[k], e1, e2);
            const float f3 = taylor_at<ORDER>(p.fin_delta[2], cf[2], vb[k], e1, e2);
            const float f4 = taylor_at<ORDER>(p.fin_delta[3], cf[3], vb[k], e1, e2);
            const float out = yp[k] + p.b[0] * f1 + p.b[1] * f2 + p.b[2] * f3 + p.b[3] * f4;
            yb[k]           = out;
            // A bad value clears the flag but the block is still finished, so y is fully written
            // even on failure.
            ok &= is_finite_bits(out) ? 1 : 0;
        }
        all_finite = all_finite && ok;
    }
    return all_finite != 0;
}

bool stork4_rock_step(float * y, const float * x, const float * v, int s, float t_curr, float t_next, int order,
                      const float * d1, const float * d2, int64_t n) {
    RockPlan p;
    rock_plan(p, s, t_curr, t_next);
    switch (taylor_order(order, d1, d2)) {
        case 0: return rock_run<0>(p, y, x, v, d1, d2, n);
        case 1: return rock_run<1>(p, y, x, v, d1, d2, n);
        default: return rock_run<2>(p, y, x, v, d1, d2, n);
    }
}

void solver_stork4_step(float * x, const float * v, float t_curr, float t_next, int64_t n, SolverState * state) {
    const float h = t_curr - t_next;
    // No earlier velocity exists yet to estimate a derivative from. This step does not clear the
    // history, so a new run needs a fresh state.
    if (state->step == 0) {
        solver_euler_step(x, v, t_curr, t_next, n, state);
        stork4_push_history(state, v, n, h);
        return;
    }
    // Left uninitialised: the derivatives are read only up to the order that
    // stork4_derivatives wrote, and y is written whole.
    std::unique_ptr<float[]> d1(new float[n]), d2(new float[n]), y(new float[n]);
    const int                order = stork4_derivatives(v, n, state, d1.get(), d2.get());
    int                      s     = state->stork_substeps < 2 ? 2 : state->stork_substeps;
    bool                     done  = false;
    int                      tried = -1;
    // Ten substeps are tried as 10, 5 and 2. A start of 600 is clamped to the same degree at 600,
    // 300 and 150, so those count as one attempt.
    while (s >= 2) {
        // Halving a huge stage count keeps landing on degree 148: the same
        // computation would fail the same way, so only new degrees are tried.
        const int degree = rock_degree_index(s);
        if (degree != tried) {
            tried = degree;
            if (stork4_rock_step(y.get(), x, v, s, t_curr, t_next, order, d1.get(), d2.get(), n)) {
                // x is replaced only after a fully finite result, so each retry and the Euler
                // fallback start from the original latents.
                memcpy(x, y.get(), (size_t) n * sizeof(float));
                done = true;
                break;
            }
        }
        s /= 2;
    }
    if (!done) {
        solver_euler_step(x, v, t_curr, t_next, n, state);
        fprintf(stderr, "[STORK4] step %d t=%.4f: all sub steps NaN, Euler fallback\n", state->step, t_curr);
    }
    // Pushed last, whichever path was taken: earlier, v would be compared with itself and the
    // first derivative would come out as zero.
    stork4_push_history(state, v, n, h);
}
