#pragma once

// Coefficients of the fourth-order orthogonal Runge-Kutta-Chebyshev method
// (ROCK4) for its 50 degrees. Degree rock4_ms[i] owns 2 * rock4_ms[i] - 1
// consecutive recurrence values of rock4_recf, degrees in table order.

#include <cstdint>

#define ROCK4_DEGREES   50
#define ROCK4_RECF_SIZE 4382

extern const int32_t rock4_ms[ROCK4_DEGREES];
extern const double  rock4_recf[ROCK4_RECF_SIZE];
extern const double  rock4_fpa[ROCK4_DEGREES][6];  // finishing stages 1 to 3
extern const double  rock4_fpb[ROCK4_DEGREES][4];  // finishing weights
