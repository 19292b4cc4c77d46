#pragma once

// Initial latents: item i's T x C values are the first T x C values of the
// Philox normal stream of its own seed (frame-major), so a track depends on
// its seed alone. Cover noise starts the trajectory part-way down instead.

#include <cstdint>
#include <vector>

// noise (n x item_size floats): item i from seeds[i].
void synth_noise_fill(const int64_t * seeds, int n, int64_t item_size, float * noise);

// Index of the schedule time nearest to level; the lower index wins ties.
int synth_noise_nearest(const float * schedule, int steps, float level);

// Mixes the source into every item's noise at time t: noise = (1 - t) * src +
// t * noise, frame f reading source frame min(f, T_src - 1).
void synth_noise_blend(float * noise, int n, int T, int C, const float * src, int T_src, float t);

struct CoverNoise {
    float level;    // 1 - strength
    int   nearest;  // schedule index of t_star: the steps dropped from the front
    float t_star;
};

// Cover noise of strength in (0, 1]: blends at the schedule time nearest to
// 1 - strength and removes the schedule entries before it; the caller takes
// the new schedule length as its step count (and moves its cover switch).
CoverNoise synth_noise_cover(float * noise, int n, int T, int C, const float * src, int T_src, float strength,
                             std::vector<float> & schedule);
