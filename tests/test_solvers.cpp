/*
 * Checks the solvers against answers known in closed form. run_loop carries a start vector through
 * a schedule, asking a field for the velocity at each step and passing both to a row of the solver
 * table. Two fields with exact end points then bound the error and the convergence order. The
 * other tests call the steps and the RMS directly to pin the table, the multistep formulas and the
 * noise bit for bit.
 */
#include "synth/philox.h"
#include "synth/schedule.h"
#include "synth/solvers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// v(x, t) for every element.
using Field = std::function<void(const std::vector<float> & x, float t, std::vector<float> & v)>;

// The sampling loop's use of a solver: evaluate, step, and at the last step
// write x - t * v instead.
std::vector<float> run_loop(const SolverInfo * row, const std::vector<float> & schedule, std::vector<float> x,
                            const Field & field, int stork_substeps = 10, int n_items = 1,
                            const int64_t * seeds = nullptr) {
    // One state serves the whole run because the multistep solvers keep earlier velocities in it.
    // A new run needs a fresh one, or its first step would use the history of the last.
    SolverState state;
    state.stork_substeps = stork_substeps;
    state.seeds          = seeds;
    state.n_items        = n_items;
    // x.size() must be a multiple of n_items: 4096 elements in 2 items give 2048 each.
    state.item_size      = (int32_t) (x.size() / n_items);
    std::vector<float> v(x.size());
    const int          steps = (int) schedule.size();
    for (int i = 0; i < steps; i++) {
        field(x, schedule[i], v);
        // The last entry has no schedule[i + 1] to step to, so a schedule of 12 entries makes 11
        // solver calls and this one closing step.
        if (i == steps - 1) {
            for (size_t k = 0; k < x.size(); k++) {
                x[k] = x[k] - schedule[i] * v[k];
            }
        } else {
            // Set before the call because the sde noise is chosen by seed and step.
            state.step = i;
            row->step(x.data(), v.data(), schedule[i], schedule[i + 1], (int64_t) x.size(), &state);
        }
    }
    return x;
}

std::vector<float> gaussian(int n, uint32_t seed) {
    std::mt19937                    rng(seed);
    std::normal_distribution<float> nd;
    std::vector<float>              v(n);
    for (float & x : v) {
        x = nd(rng);
    }
    return v;
}

// Data x0 ~ N(mu, s^2) per element: the exact flow-matching velocity is linear
// in x, and the ODE carries noise z at t = 1 to mu + s * z at t = 0.
struct GaussianData {
    std::vector<double> mu, s;
    explicit GaussianData(int n) : mu(n), s(n) {
        std::mt19937 rng(99);
        for (int k = 0; k < n; k++) {
            // mu and s take turns on one generator, so swapping the two lines would change the
            // data.
            mu[k] = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
            s[k]  = std::uniform_real_distribution<double>(0.3, 0.8)(rng);
        }
    }
    // With x = (1 - t) * x0 + t * z, m and var are the mean and variance of x, e0 the expected x0
    // and eps the expected z given x. For mu = 0, s = 0.5, t = 0.5 and x = 1: var = 0.3125, e0 =
    // 0.4, eps = 1.6, so v = 1.2, and 0.5 * 0.4 + 0.5 * 1.6 gives x back. As s is at least 0.3,
    // var stays above 0.
    void velocity(const std::vector<float> & x, float t, std::vector<float> & v) const {
        for (size_t k = 0; k < x.size(); k++) {
            const double m   = (1.0 - t) * mu[k];
            const double var = (1.0 - t) * (1.0 - t) * s[k] * s[k] + (double) t * t;
            const double e0  = mu[k] + (1.0 - t) * s[k] * s[k] / var * (x[k] - m);
            const double eps = t / var * (x[k] - m);
            v[k]             = (float) (eps - e0);
        }
    }
    // z must be the noise the run started from, since the exact end point is computed from it.
    double max_error(const std::vector<float> & out, const std::vector<float> & z) const {
        double e = 0;
        for (size_t k = 0; k < out.size(); k++) {
            e = std::fmax(e, std::fabs(out[k] - (mu[k] + s[k] * z[k])));
        }
        return e;
    }
};

const char * const solver_names[] = { "euler", "sde", "dpm3m", "stork4" };

}  // namespace

// Null and "" fall back to euler, while other names must match exactly, in case and without
// trailing space. An nfe of 1 agrees with run_loop, which evaluates the field once per step.
TEST(Solvers, TableAndLookup) {
    struct Row {
        const char * name;
        const char * display;
        int          order;
        bool         multistep, stochastic;
    };
    const Row rows[] = {
        { "euler", "ODE Euler", 1, false, false },
        { "sde", "SDE Ancestral", 1, false, true },
        { "dpm3m", "DPM++ 3M", 3, true, false },
        { "stork4", "STORK 4", 4, true, false },
    };
    for (const Row & r : rows) {
        const SolverInfo * s = solver_find(r.name);
        ASSERT_NE(s, nullptr) << r.name;
        EXPECT_STREQ(s->display_name, r.display);
        EXPECT_EQ(s->nfe, 1);
        EXPECT_EQ(s->order, r.order);
        EXPECT_EQ(s->multistep, r.multistep);
        EXPECT_EQ(s->stochastic, r.stochastic);
    }
    EXPECT_STREQ(solver_find("")->name, "euler");
    EXPECT_STREQ(solver_find(nullptr)->name, "euler");
    EXPECT_EQ(solver_find("Euler"), nullptr);
    EXPECT_EQ(solver_find("dpm3m "), nullptr);
}

// v = (x - mu) / t points every x at mu: x - t v = mu whatever x is, so every
// solver must end exactly there.
TEST(Solvers, StraightLineFieldReturnsItsTarget) {
    const int                n  = 4096;
    const std::vector<float> mu = gaussian(n, 5), x1 = gaussian(n, 6);
    const Field              field = [&](const std::vector<float> & x, float t, std::vector<float> & v) {
        for (int k = 0; k < n; k++) {
            // Divides by t, so the schedule must not contain 0.
            v[k] = (x[k] - mu[k]) / t;
        }
    };
    // One seed for each of the two items. The noise sde adds does not matter here, since the
    // closing step lands on mu from any x.
    const int64_t seeds[2] = { 3, -4 };
    for (const char * name : solver_names) {
        for (float shift : { 1.0f, 3.0f }) {
            const std::vector<float> out = run_loop(solver_find(name), synth_schedule_shift(12, shift), x1, field, 10, 2, seeds);
            double                   e   = 0;
            for (int k = 0; k < n; k++) {
                e = std::fmax(e, std::fabs(out[k] - mu[k]));
            }
            EXPECT_LT(e, 2e-5) << name << " shift " << shift;
        }
    }
}

// The error of the deterministic solvers on Gaussian data shrinks at their
// order in this loop (the final x - t v step is first order, so the
// multistep solvers show 2).
TEST(Solvers, ConvergenceOrderOnGaussianData) {
    const int                n = 2048;
    const GaussianData       data(n);
    const std::vector<float> z     = gaussian(n, 7);
    const Field              field = [&](const std::vector<float> & x, float t, std::vector<float> & v) { data.velocity(x, t, v); };
    struct Case {
        const char * name;
        double       lo, hi;
    };
    // sde is left out: its added noise moves the end point away from mu + s * z.
    const Case cases[] = { { "euler", 0.8, 1.2 }, { "dpm3m", 1.7, 2.4 }, { "stork4", 1.7, 2.4 } };
    for (const Case & c : cases) {
        std::string trace;
        double      prev = 0, order = 0;
        for (int steps : { 16, 32, 64, 128 }) {
            const double e = data.max_error(run_loop(solver_find(c.name), synth_schedule_shift(steps, 1.0f), z, field), z);
            if (prev > 0) {
                // Steps double from run to run, so an error that falls to a quarter gives log2(4)
                // = 2. Later pairs overwrite earlier ones, and only 64 to 128 is judged.
                order = std::log2(prev / e);
            }
            trace += " " + std::to_string(steps) + ":" + std::to_string(e);
            prev = e;
        }
        EXPECT_GT(order, c.lo) << c.name << trace;
        EXPECT_LT(order, c.hi) << c.name << trace;
    }
}

TEST(Solvers, Dpm3mSwitchesFormulaByHistory) {
    // Constant x = 0 and one value per call make each formula visible.
    std::vector<float> x(3, 0.0f);
    // Shared by the three calls below, whose order builds up the history.
    SolverState        state;
    const float        va[3] = { 1, 1, 1 }, vb[3] = { 2, 2, 2 }, vc[3] = { 4, 4, 4 };
    solver_dpm3m_step(x.data(), va, 1.0f, 0.5f, 3, &state);
    EXPECT_EQ(x[0], -0.5f);  // Euler
    solver_dpm3m_step(x.data(), vb, 0.5f, 0.25f, 3, &state);
    // The second step has one earlier velocity: 1.5 * 2 - 0.5 * 1 = 2.5, times 0.25, takes x from
    // -0.5 to -1.125.
    EXPECT_EQ(x[0], -0.5f - 0.25f * (1.5f * 2 - 0.5f * 1));
    const float before = x[0];
    solver_dpm3m_step(x.data(), vc, 0.25f, 0.125f, 3, &state);
    // With two earlier velocities the third-order weights apply: (92 - 32 + 5) / 12 = 65 / 12,
    // times 0.125, lowers x by about 0.677.
    EXPECT_EQ(x[0], before - 0.125f * (23.0f / 12 * 4 - 16.0f / 12 * 2 + 5.0f / 12 * 1));
    // The history has moved on by one: vc is the newest, vb the one before, and va is dropped.
    EXPECT_EQ(state.v_prev[0], 4.0f);
    EXPECT_EQ(state.v_prev2[0], 2.0f);
}

// With x = 0 and v = 0 an sde step leaves t_next * noise, so the noise is visible.
TEST(Solvers, SdeNoiseIsTheStreamOfSeedPlusStepPlusOne) {
    const int      item    = 5000;  // threaded
    // The last two seeds test the wrap: at step 1, -1 becomes 1 and INT64_MAX becomes 2^63 + 1.
    const int64_t  seeds[] = { 41, 42, INT64_MAX, -1 };
    const int      n_items = 4;
    std::vector<float> v(item * n_items, 0.0f);
    auto noise_at = [&](int step) {
        std::vector<float> x(item * n_items, 0.0f);
        SolverState        state;
        state.seeds     = seeds;
        state.n_items   = n_items;
        state.item_size = item;
        state.step      = step;
        solver_sde_step(x.data(), v.data(), 1.0f, 0.5f, (int64_t) x.size(), &state);
        for (float & e : x) {
            // Dividing by 0.5 undoes t_next exactly in float, so the bitwise comparisons below
            // hold.
            e /= 0.5f;
        }
        return x;
    };
    const std::vector<float> s0 = noise_at(0), s1 = noise_at(1);
    // Seed 41 at step 1 sees what seed 42 sees at step 0.
    EXPECT_EQ(0, memcmp(s1.data(), s0.data() + item, item * sizeof(float)));
    for (int k = 0; k < n_items; k++) {
        std::vector<float> expect(item);
        // Step 1 plus one makes the 2. The index j restarts at 0 in each item, so an item's noise
        // does not depend on its place in the batch.
        const PhiloxKey    key = philox_key((uint64_t) seeds[k] + 2u);  // wrapping sum
        for (int j = 0; j < item; j++) {
            expect[j] = philox_normal(key, (uint32_t) j);
        }
        EXPECT_EQ(0, memcmp(s1.data() + k * item, expect.data(), item * sizeof(float))) << "item " << k;
    }
    for (float e : s1) {
        uint32_t b;
        memcpy(&b, &e, 4);
        // The low half of the float's bits is zero, so each noise value fits bfloat16 without
        // rounding.
        ASSERT_EQ(b & 0xFFFF, 0u);
    }
}

TEST(Solvers, RmsInDoublePrecision) {
    std::vector<float> big(100000, 3.0f);
    big[7] = -3.0f;
    EXPECT_DOUBLE_EQ(solver_rms(big.data(), (int64_t) big.size()), 3.0);
    // The square, 1e-60, is far below the smallest float, about 1.4e-45, so a float sum would come
    // out as 0.
    const float tiny[2] = { 1e-30f, 1e-30f };
    EXPECT_NEAR(solver_rms(tiny, 2), 1e-30, 1e-36);  // squares underflow in float
    // A count of 0 must give 0, not the NaN of 0 / 0.
    EXPECT_EQ(solver_rms(tiny, 0), 0.0);
}
