/*
 * Tests the ROCK4 coefficient tables, the stage recurrence built on them, and the STORK4 solver
 * step that uses both. The tables are checked for shape and against known values or a coefficient
 * file. stork4_rock_step is then compared with a closed-form answer, and the solver with Euler
 * steps and with itself at other stage counts. SolverState carries the velocity history between
 * steps, and entries must be pushed oldest first because the derivative estimates depend on their
 * order and time steps.
 */
#include "synth/rock4-tables.h"
#include "synth/solvers.h"
#include "synth/stork4.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A fixed seed makes the values repeatable within one build. The standard leaves the
// distribution's algorithm open, so tests should compare results with each other or with a
// formula, not with literal samples.
std::vector<float> uniform(int n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> ud(lo, hi);
    std::vector<float>                    v(n);
    for (float & x : v) {
        x = ud(rng);
    }
    return v;
}

// dt is the length of the step taken from the time of v to the next time, so the newest entry's dt
// reaches to the current velocity.
void push(SolverState & s, const std::vector<float> & v, float dt) {
    stork4_push_history(&s, v.data(), (int64_t) v.size(), dt);
}

}  // namespace

TEST(Rock4, TablesHoldThePublishedValues) {
    EXPECT_EQ(rock4_ms[0], 1);
    EXPECT_EQ(rock4_ms[19], 20);
    EXPECT_EQ(rock4_ms[20], 22);
    EXPECT_EQ(rock4_ms[ROCK4_DEGREES - 1], 148);
    int total = 0;
    for (int i = 0; i < ROCK4_DEGREES; i++) {
        // A degree m takes 2m - 1 entries in the packed recurrence table. The first table entries
        // run 1 to 20 without a gap, so degrees 1 to 9 fill 1 + 3 + ... + 17 = 81 entries and
        // degree 10 begins at index 81.
        total += 2 * rock4_ms[i] - 1;
        if (i > 0) {
            // Finding the first degree at or above a stage count relies on this strict order.
            EXPECT_GT(rock4_ms[i], rock4_ms[i - 1]);
        }
    }
    EXPECT_EQ(total, ROCK4_RECF_SIZE);
    const double fpa0[6] = { -0.149352078672699, 0.629768962985252, -0.35520106157365,
                             0.0146745996307541, -0.0558517281602565, 0.590312931352706 };
    const double fpb0[4] = { 0.934502625489809, -0.426556402801135, -0.428612609028723, 0.744370090574855 };
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(rock4_fpa[0][k], fpa0[k]);
    }
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(rock4_fpb[0][k], fpb0[k]);
    }
    const double recf0[5] = { 0.1762962957651941, 0.10671314855438, 0.1296319693918818, 0.006097984609869632,
                              0.07296375286357569 };
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(rock4_recf[k], recf0[k]);
    }
    // Degree 10 starts at 1-based position 82.
    EXPECT_EQ(rock4_recf[81], 0.01595000101933615);
    EXPECT_EQ(rock4_recf[82], 0.01929098080329146);
    EXPECT_EQ(rock4_recf[83], 0.006813771091892661);
}

// The compiled tables are exactly the shared coefficient file.
TEST(Rock4, TablesMatchTheCoefficientFile) {
    const char * dir = getenv("MELVANE_SHARED_DATA");
    // The file is optional: with no directory set, or no file in it, the test is skipped and does
    // not fail.
    if (!dir) {
        GTEST_SKIP() << "MELVANE_SHARED_DATA not set";
    }
    std::ifstream in(std::string(dir) + "/rock4-coefficients.txt");
    if (!in) {
        GTEST_SKIP() << "no rock4-coefficients.txt in " << dir;
    }
    std::map<std::string, std::vector<double>> sections;
    std::string                                line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            // For "[ms]" the closing bracket is at index 3, so two characters are taken from index
            // 1 and the name is "ms".
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        std::istringstream row(line);
        std::string        word;
        while (row >> word) {
            // Numbers are collected without regard to line breaks, so a section may spread its
            // values over as many rows as it likes.
            sections[section].push_back(strtod(word.c_str(), nullptr));
        }
    }
    // Indexing the map creates an empty vector for an absent section, so that case fails here on
    // its size. The loops below index without bounds checks and depend on these four assertions.
    ASSERT_EQ(sections["ms"].size(), (size_t) ROCK4_DEGREES);
    ASSERT_EQ(sections["recf"].size(), (size_t) ROCK4_RECF_SIZE);
    ASSERT_EQ(sections["fpa"].size(), (size_t) ROCK4_DEGREES * 6);
    ASSERT_EQ(sections["fpb"].size(), (size_t) ROCK4_DEGREES * 4);
    for (int i = 0; i < ROCK4_DEGREES; i++) {
        EXPECT_EQ(rock4_ms[i], (int) sections["ms"][i]);
        for (int k = 0; k < 6; k++) {
            // The rows are flattened, six values per degree: row 2, column 3 is element 2 * 6 + 3
            // = 15.
            EXPECT_EQ(rock4_fpa[i][k], sections["fpa"][i * 6 + k]) << i << "," << k;
        }
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(rock4_fpb[i][k], sections["fpb"][i * 4 + k]) << i << "," << k;
        }
    }
    for (int i = 0; i < ROCK4_RECF_SIZE; i++) {
        ASSERT_EQ(rock4_recf[i], sections["recf"][i]) << i;
    }
}

// A velocity that depends on time only is a quadratic in t, which a
// fourth-order method integrates exactly: x - h v + h^2/2 d1 - h^3/6 d2.
TEST(Rock4, TimeOnlyVelocityMatchesClosedFormAtEveryDegree) {
    const int                n  = 777;  // not a multiple of the block size
    const std::vector<float> x  = uniform(n, 1), v = uniform(n, 2), d1 = uniform(n, 3, -3, 3), d2 = uniform(n, 4, -6, 6);
    const float              t_curr = 0.62f, t_next = 0.41f;
    // Time runs downwards, so h is positive (about 0.21) and the odd powers of h enter the closed
    // form with a minus sign. Here h^2/2 is about 0.022 and h^3/6 about 0.0015, far above the
    // error limit below.
    const double             h = (double) t_curr - (double) t_next;
    std::vector<float>       y(n);
    // Stage counts that fall between tabled degrees are included, so the mapping to a degree is
    // exercised along with the coefficients.
    for (int s = 1; s <= 148; s++) {
        ASSERT_TRUE(stork4_rock_step(y.data(), x.data(), v.data(), s, t_curr, t_next, 2, d1.data(), d2.data(), n)) << s;
        double e = 0;
        for (int k = 0; k < n; k++) {
            const double exact = x[k] - h * v[k] + h * h / 2 * d1[k] - h * h * h / 6 * d2[k];
            e                  = std::fmax(e, std::fabs(y[k] - exact));
        }
        // Float rounding in the recurrence grows with the stage count m; a wrong
        // coefficient shows as an error of the size of the h^2 and h^3 terms (1e-2).
        int m = 0;
        for (int i = 0; i < ROCK4_DEGREES && !m; i++) {
            // The loop ends as soon as m is set, giving the first tabled degree that is at least
            // s. For s = 21 that is 22, and the limit below becomes 1e-6 + 2e-7 * 22 = 5.4e-6.
            m = rock4_ms[i] >= s ? rock4_ms[i] : 0;
        }
        EXPECT_LT(e, 1e-6 + 2e-7 * m) << "stages " << s << ", degree " << m;
    }
    // Order 0 uses v at every stage: the Euler step up to rounding.
    ASSERT_TRUE(stork4_rock_step(y.data(), x.data(), v.data(), 10, t_curr, t_next, 0, d1.data(), d2.data(), n));
    for (int k = 0; k < n; k++) {
        ASSERT_NEAR(y[k], x[k] - h * v[k], 1e-6);
    }
}

// Elements are independent: the threaded step over a long array equals the
// step over its pieces.
TEST(Rock4, LongArraysMatchTheirPieces) {
    const int                n = 40000, piece = 5000;
    const std::vector<float> x = uniform(n, 5), v = uniform(n, 6), d1 = uniform(n, 7), d2 = uniform(n, 8);
    std::vector<float>       whole(n), pieces(n);
    ASSERT_TRUE(stork4_rock_step(whole.data(), x.data(), v.data(), 24, 0.8f, 0.7f, 2, d1.data(), d2.data(), n));
    // The long array is cut into eight pieces of 5000. The comparison is exact, so an element's
    // result must not depend on its position or on how the work is divided.
    for (int o = 0; o < n; o += piece) {
        ASSERT_TRUE(stork4_rock_step(pieces.data() + o, x.data() + o, v.data() + o, 24, 0.8f, 0.7f, 2, d1.data() + o,
                                     d2.data() + o, piece));
    }
    EXPECT_EQ(whole, pieces);
}

// A stage count runs the first tabled degree at or above it, at most 148.
TEST(Rock4, StageCountsMapToDegrees) {
    const int                n = 64;
    const std::vector<float> x = uniform(n, 40), v = uniform(n, 41), d1 = uniform(n, 42), d2 = uniform(n, 43);
    // The inputs stay fixed between calls, so two results can differ only through the degree that
    // was chosen.
    auto                     run = [&](int s) {
        std::vector<float> y(n);
        EXPECT_TRUE(stork4_rock_step(y.data(), x.data(), v.data(), s, 0.9f, 0.6f, 2, d1.data(), d2.data(), n));
        return y;
    };
    // There is no degree 21 in the table, as 20 is followed by 22.
    EXPECT_EQ(run(21), run(22));
    EXPECT_NE(run(21), run(20));
    EXPECT_EQ(run(500), run(148));
    // Equality here means that no degree from 139 to 147 is tabled.
    EXPECT_EQ(run(139), run(148));
    // A count of 0 is accepted and runs as one stage.
    EXPECT_EQ(run(0), run(1));
}

TEST(Stork4, TaylorVelocityByOrder) {
    const float v[2] = { 1, 2 }, d1[2] = { 10, 20 }, d2[2] = { 100, 200 };
    float       f[2];
    stork4_taylor_velocity(f, 0, 0.5f, v, d1, d2, 2);
    EXPECT_EQ(f[1], 2.0f);
    // Without d1 the order falls to 0 even though d2 is given, since the second-order term is not
    // used alone.
    stork4_taylor_velocity(f, 2, 0.5f, v, nullptr, d2, 2);
    EXPECT_EQ(f[1], 2.0f);
    stork4_taylor_velocity(f, 1, 0.5f, v, d1, d2, 2);
    EXPECT_EQ(f[1], 12.0f);
    // Without d2 the first-order term remains: 2 + 0.5 * 20 = 12.
    stork4_taylor_velocity(f, 2, 0.5f, v, d1, nullptr, 2);
    EXPECT_EQ(f[1], 12.0f);
    stork4_taylor_velocity(f, 2, 0.5f, v, d1, d2, 2);
    // The second-order term is 0.5^2 / 2 = 0.125 times 200, so the full value is 12 + 25 = 37.
    EXPECT_EQ(f[1], 12.0f + 0.125f * 200);
}

TEST(Stork4, DerivativeEstimatesAndOrderLimits) {
    const int n = 64;
    // v(t) = a + b t + c t^2 sampled at t = 1.0 (B), 0.8 (A) and 0.7 (now).
    const std::vector<float> a = uniform(n, 10), b = uniform(n, 11), c = uniform(n, 12, -0.5f, 0.5f);
    auto at = [&](float t) {
        std::vector<float> v(n);
        for (int k = 0; k < n; k++) {
            v[k] = a[k] + b[k] * t + c[k] * t * t;
        }
        return v;
    };
    const std::vector<float> vb = at(1.0f), va = at(0.8f), v = at(0.7f);
    std::vector<float>       d1(n), d2(n);

    SolverState empty;
    // The return value is the highest order the history supports, and an empty one supports none.
    EXPECT_EQ(stork4_derivatives(v.data(), n, &empty, d1.data(), d2.data()), 0);

    SolverState one;
    push(one, va, 0.1f);
    EXPECT_EQ(stork4_derivatives(v.data(), n, &one, d1.data(), d2.data()), 1);
    for (int k = 0; k < n; k++) {
        // The entry lies 0.1 later in t than the current velocity, so old minus new over dt has
        // the sign of dv/dt.
        EXPECT_EQ(d1[k], (va[k] - v[k]) / 0.1f);
    }

    SolverState two;
    // The older sample goes in first. Its dt of 0.2 spans 1.0 to 0.8, and the next entry's 0.1
    // spans 0.8 to 0.7.
    push(two, vb, 0.2f);
    push(two, va, 0.1f);
    EXPECT_EQ(stork4_derivatives(v.data(), n, &two, d1.data(), d2.data()), 2);
    for (int k = 0; k < n; k++) {
        // The second derivative of the quadratic is the constant 2c. The tolerance covers float
        // rounding, which grows when small differences are divided by small steps.
        EXPECT_NEAR(d2[k], 2 * c[k], 2e-3) << k;
    }

    SolverState zero_dt;
    push(zero_dt, vb, 0.2f);
    // A zero step in the newest entry makes even the first derivative impossible, so the order is
    // 0.
    push(zero_dt, va, 0.0f);
    EXPECT_EQ(stork4_derivatives(v.data(), n, &zero_dt, d1.data(), d2.data()), 0);

    SolverState zero_older;
    // A zero step in the older entry blocks only the second derivative, so order 1 survives.
    push(zero_older, vb, 0.0f);
    push(zero_older, va, 0.1f);
    EXPECT_EQ(stork4_derivatives(v.data(), n, &zero_older, d1.data(), d2.data()), 1);

    // A jump: rms(d1) * h_A far above five times rms(v).
    std::vector<float> jump = va;
    for (float & e : jump) {
        // The sampled v stays below 1 + 0.7 + 0.245 = 1.945 in size, so five times its rms is
        // under 10, while the jump makes rms(d1) * h_A about 100.
        e += 100.0f;
    }
    SolverState jumped;
    push(jumped, vb, 0.2f);
    push(jumped, jump, 0.1f);
    EXPECT_EQ(stork4_derivatives(v.data(), n, &jumped, d1.data(), d2.data()), 0);

    // A wild older entry only spoils the second derivative.
    std::vector<float> wild = vb;
    for (float & e : wild) {
        e += 1000.0f;
    }
    SolverState curved;
    push(curved, wild, 0.2f);
    push(curved, va, 0.1f);
    EXPECT_EQ(stork4_derivatives(v.data(), n, &curved, d1.data(), d2.data()), 1);
}

TEST(Stork4, HistoryKeepsTheNewestThree) {
    SolverState              s;
    const std::vector<float> v(5, 1.0f);
    for (int i = 1; i <= 5; i++) {
        std::vector<float> vi(5, (float) i);
        push(s, vi, (float) i);
        EXPECT_LE(s.history.size(), 3u);
    }
    ASSERT_EQ(s.history.size(), 3u);
    for (int i = 0; i < 3; i++) {
        // After pushes with dt 1 to 5 the entries left are 3, 4 and 5, oldest at index 0.
        EXPECT_EQ(s.history[i].dt, (float) (i + 3));
        EXPECT_EQ(s.history[i].velocity[4], (float) (i + 3));
    }
}

TEST(Stork4, StepsFirstEulerThenRock) {
    const int                n = 300;
    const std::vector<float> x0 = uniform(n, 20), v0 = uniform(n, 21), v1 = uniform(n, 22);
    std::vector<float>       x = x0;
    SolverState              s;
    s.stork_substeps = 10;
    solver_stork4_step(x.data(), v0.data(), 1.0f, 0.9f, n, &s);
    for (int k = 0; k < n; k++) {
        // The step length is written as the same float subtraction the step has to make, since
        // 1.0f - 0.9f is not the same float as 0.1f.
        EXPECT_EQ(x[k], x0[k] - (1.0f - 0.9f) * v0[k]);
    }
    ASSERT_EQ(s.history.size(), 1u);

    // Stage counts below 2 are raised to 2; more stages give another step.
    auto second_step = [&](int substeps) {
        SolverState t = s;
        // Each run works on a copy, so all of them start from the same one-entry history. The step
        // number is set by hand so that the run is not treated as the first, Euler step.
        t.step           = 1;
        t.stork_substeps = substeps;
        std::vector<float> y = x;
        solver_stork4_step(y.data(), v1.data(), 0.9f, 0.8f, n, &t);
        EXPECT_EQ(t.history.size(), 2u);
        return y;
    };
    const std::vector<float> s0 = second_step(0), s1 = second_step(1), s2 = second_step(2), s3 = second_step(3);
    EXPECT_EQ(s0, s2);
    EXPECT_EQ(s1, s2);
    EXPECT_NE(s3, s2);
}

TEST(Stork4, NonFiniteStagesFallBackToEuler) {
    const int                n = 100;
    const std::vector<float> x0 = uniform(n, 30), v = uniform(n, 31);
    // The huge count, 1073741824, must end in the same single line and the same Euler result as
    // 10.
    for (int substeps : { 10, 1 << 30 }) {
        SolverState s;
        s.step           = 1;
        s.stork_substeps = substeps;
        push(s, v, NAN);  // a NaN dt is not 0: the estimates become NaN
        std::vector<float> x = x0;
        testing::internal::CaptureStderr();
        solver_stork4_step(x.data(), v.data(), 0.5f, 0.25f, n, &s);
        // The whole captured text is compared, so a line per failed attempt would break the test.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[STORK4] step 1 t=0.5000: all sub steps NaN, Euler fallback\n");
        for (int k = 0; k < n; k++) {
            // 0.5 - 0.25 is exact in binary, so the Euler result can be compared without a
            // tolerance.
            EXPECT_EQ(x[k], x0[k] - 0.25f * v[k]);
        }
        // The fallback still records the current velocity next to the entry pushed above.
        EXPECT_EQ(s.history.size(), 2u);
    }
}
