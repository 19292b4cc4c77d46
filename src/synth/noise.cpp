/*
 * Fills the batch's starting latents with seeded noise and, for cover runs, blends a source into
 * them. synth_noise_cover picks the schedule entry nearest to 1 - strength, blends at that time,
 * then cuts the earlier entries so sampling starts there. t_star is read before the cut, because
 * the index refers to the uncut schedule.
 */
#include "synth/noise.h"

#include "synth/philox.h"

#include <cmath>

void synth_noise_fill(const int64_t * seeds, int n, int64_t item_size, float * noise) {
    for (int i = 0; i < n; i++) {
        philox_fill((uint64_t) seeds[i], 0, noise + i * item_size, item_size);
    }
}

int synth_noise_nearest(const float * schedule, int steps, float level) {
    int   best      = 0;
    float best_dist = INFINITY;
    for (int i = 0; i < steps; i++) {
        const float d = fabsf(schedule[i] - level);
        if (d < best_dist) {
            best      = i;
            best_dist = d;
        }
    }
    return best;
}

void synth_noise_blend(float * noise, int n, int T, int C, const float * src, int T_src, float t) {
    if (T_src <= 0) {
        return;
    }
    const float keep = 1.0f - t;
    for (int i = 0; i < n; i++) {
        float * item = noise + (int64_t) i * T * C;
        for (int f = 0; f < T; f++) {
            // Frames past the source repeat its last frame.
            const float * s = src + (int64_t) (f < T_src ? f : T_src - 1) * C;
            float *       x = item + (int64_t) f * C;
            for (int c = 0; c < C; c++) {
                x[c] = keep * s[c] + t * x[c];
            }
        }
    }
}

CoverNoise synth_noise_cover(float * noise, int n, int T, int C, const float * src, int T_src, float strength,
                             std::vector<float> & schedule) {
    CoverNoise r;
    r.level   = 1.0f - strength;
    r.nearest = synth_noise_nearest(schedule.data(), (int) schedule.size(), r.level);
    // With schedule {1, 0.75, 0.5} and strength 0.3, level 0.7 picks index 1, t_star is 0.75 and
    // one entry is dropped. An empty schedule gives 1, which keeps pure noise.
    r.t_star  = schedule.empty() ? 1.0f : schedule[r.nearest];
    synth_noise_blend(noise, n, T, C, src, T_src, r.t_star);
    schedule.erase(schedule.begin(), schedule.begin() + r.nearest);
    return r;
}
