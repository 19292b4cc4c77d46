#pragma once

// Descending time-step schedules of the sampling loop. A schedule holds the
// start times t_0 ... t_{steps-1}; the end point 0 is implied.

#include <vector>

// steps values t_i = shift * b / ((shift - 1) * b + 1) with b = 1 - i / steps:
// t_0 = 1, the last shift / (steps + shift - 1).
std::vector<float> synth_schedule_shift(int steps, float shift);

// Custom time steps when custom_timesteps (may be null) holds 2 or more
// values: the first count - 1 of them, unsorted, and *steps = count - 1.
// Otherwise the shift schedule of *steps steps (with a warning when the text
// was non-empty). Prints the "[Build-Schedule]" lines.
std::vector<float> synth_schedule_build(const char * custom_timesteps, int * steps, float shift);
