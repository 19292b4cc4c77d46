// Per-step host work of the sampling loop: guidance, one solver step and the
// DCW correction over a batch of 2 items x 15000 frames x 64 channels (the
// longest track, two at once), timed per solver against the time of one DiT
// step.
//
//   bench-solver [--quick] [--dit-ms MS] [--frames T] [--items N] [--stork-substeps S]
//
// The DiT step time is not measured here: --dit-ms gives it, and the line
// says whether it was given or is the default. The default is bench-dit's
// 240 s batch 2 step on 8 quiet cores of the reference machine; the host work
// of 15000 frames against a 240 s step overstates the share, since the DiT
// step grows at least linearly with the length.

#include "bench-util.h"
#include "synth/dcw.h"
#include "synth/parallel.h"
#include "synth/guidance.h"
#include "synth/philox.h"
#include "synth/solvers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

constexpr double DIT_STEP_MS_DEFAULT = 86000.0;  // bench-dit, 240 s, batch 2
constexpr double GOAL                = 0.02;

int main(int argc, char ** argv) {
    bool   quick     = false;
    double dit_ms    = DIT_STEP_MS_DEFAULT;
    bool   dit_given = false;
    int    T = 15000, n_items = 2, substeps = 10;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) {
            quick = true;
        } else if (!strcmp(argv[i], "--dit-ms") && i + 1 < argc) {
            dit_ms    = atof(argv[++i]);
            dit_given = true;
        } else if (!strcmp(argv[i], "--frames") && i + 1 < argc) {
            T = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--items") && i + 1 < argc) {
            n_items = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--stork-substeps") && i + 1 < argc) {
            substeps = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--quick] [--dit-ms MS] [--frames T] [--items N] [--stork-substeps S]\n", argv[0]);
            return 1;
        }
    }
    if (T < 1 || n_items < 1 || dit_ms <= 0) {
        fprintf(stderr, "bench-solver: frames, items and dit-ms must be positive\n");
        return 1;
    }
    const int     C         = 64;
    const int64_t item_size = (int64_t) T * C;
    const int64_t n         = item_size * n_items;
    const int     warmup = 3, reps = quick ? 5 : 20;

    std::vector<int64_t> seeds(n_items);
    for (int i = 0; i < n_items; i++) {
        seeds[i] = 1000 + i;
    }
    std::vector<float> x0(n), cond(n), uncond(n), v(n), x(n);
    for (int i = 0; i < n_items; i++) {
        philox_fill((uint64_t) seeds[i], 0, x0.data() + i * item_size, item_size);
        philox_fill((uint64_t) seeds[i] + 100, 0, cond.data() + i * item_size, item_size);
        philox_fill((uint64_t) seeds[i] + 200, 0, uncond.data() + i * item_size, item_size);
    }

    const char * const solvers[] = { "euler", "sde", "dpm3m", "stork4" };
    for (const char * name : solvers) {
        const SolverInfo * row = solver_find(name);
        SolverState        state;
        state.stork_substeps = substeps;
        state.seeds          = seeds.data();
        state.n_items        = n_items;
        state.item_size      = (int32_t) item_size;
        std::vector<ApgMomentum> momentum(n_items);
        x = x0;
        std::vector<double> t_apg, t_solver, t_dcw, t_total;
        const int           total_steps = warmup + reps;
        for (int step = 0; step < total_steps; step++) {
            // A long schedule keeps every step away from t = 0.
            const float t_curr = 1.0f - (float) step / (float) (total_steps + 1);
            const float t_next = 1.0f - (float) (step + 1) / (float) (total_steps + 1);
            const double a     = bench_now_ms();
            for (int i = 0; i < n_items; i++) {
                apg_guide(cond.data() + i * item_size, uncond.data() + i * item_size, 3.0f, &momentum[i],
                          v.data() + i * item_size, C, T, 2.5f);
            }
            const double b = bench_now_ms();
            state.step     = step;
            row->step(x.data(), v.data(), t_curr, t_next, n, &state);
            const double c = bench_now_ms();
            if (!row->stochastic) {
                for (int i = 0; i < n_items; i++) {
                    dcw_correct_step(x.data() + i * item_size, v.data() + i * item_size, t_next, T, C, "double",
                                     0.05f, 0.05f, t_curr);
                }
            }
            const double d = bench_now_ms();
            if (step >= warmup) {
                t_apg.push_back(b - a);
                t_solver.push_back(c - b);
                t_dcw.push_back(d - c);
                t_total.push_back(d - a);
            }
        }
        const double ms = bench_median(t_total);
        printf("BENCH solver_step solver=%s items=%d frames=%d channels=%d threads=%d stork_substeps=%d ms=%.3f "
               "apg_ms=%.3f solver_ms=%.3f dcw_ms=%.3f dit_ms=%.1f dit_source=%s ratio=%.6f goal=%.2f\n",
               name, n_items, T, C, synth_threads(), substeps, ms, bench_median(t_apg), bench_median(t_solver), bench_median(t_dcw), dit_ms,
               dit_given ? "given" : "default", ms / dit_ms, GOAL);
        fflush(stdout);
    }
    return 0;
}
