/*
 * Maps a solver name to its step function and implements the Euler, ancestral and multistep
 * updates plus an RMS helper. Each step moves x in place from t_curr to t_next using the current
 * velocity. Whatever a solver must remember between steps lives in the caller's SolverState, so
 * one state has to follow one trajectory in step order.
 */
#include "synth/solvers.h"

#include "synth/philox.h"
#include "synth/stork4.h"

#include <cmath>
#include <cstring>

static const SolverInfo solver_table[] = {
    { "euler",  "ODE Euler",     solver_euler_step,  1, 1, false, false },
    { "sde",    "SDE Ancestral", solver_sde_step,    1, 1, false, true  },
    { "dpm3m",  "DPM++ 3M",      solver_dpm3m_step,  1, 3, true,  false },
    { "stork4", "STORK 4",       solver_stork4_step, 1, 4, true,  false },
};

const SolverInfo * solver_find(const char * name) {
    if (!name || !name[0]) {
        // The default is the first row, so euler has to stay at the top of the table.
        return &solver_table[0];
    }
    for (const SolverInfo & row : solver_table) {
        if (strcmp(row.name, name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

void solver_euler_step(float * x, const float * v, float t_curr, float t_next, int64_t n, SolverState *) {
    const float h = t_curr - t_next;
    for (int64_t k = 0; k < n; k++) {
        x[k] = x[k] - h * v[k];
    }
}

void solver_sde_step(float * x, const float * v, float t_curr, float t_next, int64_t, SolverState * state) {
    const float        keep      = 1.0f - t_next;
    const int64_t      item_size = state->item_size;
    std::vector<float> eps(item_size);
    for (int32_t item = 0; item < state->n_items; item++) {
        // Step i of an item draws the stream of its seed + i + 1 (wrapping).
        philox_fill((uint64_t) state->seeds[item] + (uint64_t) state->step + 1u, 0, eps.data(), item_size);
        float *       xi = x + item * item_size;
        const float * vi = v + item * item_size;
        const float * e  = eps.data();
        for (int64_t j = 0; j < item_size; j++) {
            // x - t_curr * v estimates the clean latents, which are then mixed with fresh noise at
            // level t_next: at t_next = 0.25 the result is 0.75 clean plus 0.25 noise.
            xi[j] = (xi[j] - t_curr * vi[j]) * keep + t_next * e[j];
        }
    }
}

void solver_dpm3m_step(float * x, const float * v, float t_curr, float t_next, int64_t n, SolverState * state) {
    const float h = t_curr - t_next;
    // History grows by one velocity per call, so the first call is Euler, the second uses two
    // velocities and later ones three. Each weight set sums to 1, so a constant velocity
    // reproduces the Euler step.
    if (state->v_prev.empty()) {
        solver_euler_step(x, v, t_curr, t_next, n, state);
    } else if (state->v_prev2.empty()) {
        const float * vp = state->v_prev.data();
        for (int64_t k = 0; k < n; k++) {
            x[k] = x[k] - h * (1.5f * v[k] - 0.5f * vp[k]);
        }
    } else {
        const float   c0  = 23.0f / 12.0f;
        const float   c1  = 16.0f / 12.0f;
        const float   c2  = 5.0f / 12.0f;
        const float * vp  = state->v_prev.data();
        const float * vp2 = state->v_prev2.data();
        for (int64_t k = 0; k < n; k++) {
            x[k] = x[k] - h * (c0 * v[k] - c1 * vp[k] + c2 * vp2[k]);
        }
    }
    // The oldest buffer is reused for the newest velocity.
    state->v_prev2.swap(state->v_prev);
    state->v_prev.assign(v, v + n);
}

double solver_rms(const float * x, int64_t count) {
    if (count <= 0) {
        return 0.0;
    }
    // Eight interleaved sums break the add chain; the order stays fixed.
    double  lane[8] = {};
    int64_t k       = 0;
    for (; k + 8 <= count; k += 8) {
        for (int j = 0; j < 8; j++) {
            lane[j] += (double) x[k + j] * (double) x[k + j];
        }
    }
    // The tail goes in before the lanes; reordering the additions can change the last bits of the
    // result.
    double sum = 0.0;
    for (; k < count; k++) {
        sum += (double) x[k] * (double) x[k];
    }
    for (double l : lane) {
        sum += l;
    }
    return sqrt(sum / (double) count);
}
