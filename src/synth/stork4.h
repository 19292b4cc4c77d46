#pragma once

// stork4: a ROCK4 stabilised Runge-Kutta-Chebyshev step whose stage
// velocities are extrapolated by a Taylor polynomial in t, with the first and
// second time derivatives estimated from the velocities of earlier steps. One
// DiT evaluation per step whatever the stage count.

#include "synth/solvers.h"

#include <cstdint>

// The step function of the solver table's "stork4" row.
void solver_stork4_step(float * x, const float * v, float t_curr, float t_next, int64_t n, SolverState * state);

// Derivative estimates from the history (d1, d2: n floats each, zero-filled
// by the caller). Returns the usable order 0, 1 or 2; unstable estimates
// lower it.
int stork4_derivatives(const float * v, int64_t n, const SolverState * state, float * d1, float * d2);

// f = v + delta * d1 (+ delta^2 / 2 * d2 at order 2); d1 and d2 may be null.
void stork4_taylor_velocity(float * f, int order, float delta, const float * v, const float * d1, const float * d2,
                            int64_t n);

// One ROCK4 step of the first degree >= min(s, 148) stages from t_curr to
// t_next into y (n floats). True when every value of y is finite.
bool stork4_rock_step(float * y, const float * x, const float * v, int s, float t_curr, float t_next, int order,
                      const float * d1, const float * d2, int64_t n);

// Appends (copy of v, dt); the oldest of more than 3 entries is dropped.
void stork4_push_history(SolverState * state, const float * v, int64_t n, float dt);
