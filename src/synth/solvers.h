#pragma once

// Solvers of the flow-matching trajectory. Time runs downward from 1 (noise)
// to 0 (clean latents); v is the velocity at (x, t_curr), and x - t * v
// estimates the clean latents. A step advances x in place from t_curr to
// t_next; the loop itself writes x - t * v at its last step and calls no
// solver there.

#include <cstdint>
#include <vector>

struct SolverState;

// x (n values, updated in place), v (n values), t_curr > t_next.
typedef void (*SolverStepFn)(float * x, const float * v, float t_curr, float t_next, int64_t n, SolverState * state);

struct SolverInfo {
    const char * name;          // value of the request field "solver"
    const char * display_name;  // printed by the loop
    SolverStepFn step;
    int32_t      nfe;           // DiT evaluations per step (printed only)
    int32_t      order;         // order of accuracy (printed only)
    bool         multistep;     // keeps state across steps (informational)
    bool         stochastic;    // injects fresh noise: the loop skips DCW after its steps
};

// One remembered stork4 step.
struct StorkHistoryEntry {
    std::vector<float> velocity;  // the velocity the step was taken with
    float              dt;        // t_curr - t_next of that step
};

// Solver memory of one generation; create it value-initialised, fill the last
// four fields, set step before every call.
struct SolverState {
    int32_t                        step = 0;
    std::vector<float>             v_prev;   // dpm3m
    std::vector<float>             v_prev2;  // dpm3m
    std::vector<StorkHistoryEntry> history;  // stork4, oldest first, at most 3
    int32_t                        stork_substeps = 10;
    const int64_t *                seeds          = nullptr;  // one per item, the caller's
    int32_t                        n_items        = 0;
    int32_t                        item_size      = 0;  // floats per item: T x 64
};

// The row named name (exact, case-sensitive); null or "" gives euler; null
// when no row matches.
const SolverInfo * solver_find(const char * name);

void solver_euler_step(float * x, const float * v, float t_curr, float t_next, int64_t n, SolverState * state);
void solver_sde_step(float * x, const float * v, float t_curr, float t_next, int64_t n, SolverState * state);
void solver_dpm3m_step(float * x, const float * v, float t_curr, float t_next, int64_t n, SolverState * state);

// sqrt(sum x^2 / count), squares formed and summed in double precision.
double solver_rms(const float * x, int64_t count);
