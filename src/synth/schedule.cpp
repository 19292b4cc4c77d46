/*
 * Produces the list of step start times the sampler walks down. Caller-supplied text wins when it
 * parses to two or more values; otherwise the shifted linear ramp is computed from the step count,
 * which then stays as passed in.
 */
#include "synth/schedule.h"

#include "synth/lists.h"

#include <cstdio>

std::vector<float> synth_schedule_shift(int steps, float shift) {
    std::vector<float> t(steps > 0 ? steps : 0);
    for (int i = 0; i < steps; i++) {
        const float b = 1.0f - (float) i / (float) steps;
        // With steps = 4 and shift = 3 the values are 1, 0.9, 0.75 and 0.5.
        t[i]          = (shift * b) / ((shift - 1.0f) * b + 1.0f);
    }
    return t;
}

std::vector<float> synth_schedule_build(const char * custom_timesteps, int * steps, float shift) {
    if (custom_timesteps && custom_timesteps[0]) {
        std::vector<float> values = synth_parse_float_list(custom_timesteps);
        if (values.size() >= 2) {
            // The loop always ends at time 0: the last value is not a step start.
            values.pop_back();
            *steps = (int) values.size();
            fprintf(stderr, "[Build-Schedule] Custom timesteps: %d steps\n", *steps);
            return values;
        }
        fprintf(stderr, "[Build-Schedule] WARN: custom_timesteps needs >= 2 values, falling back to shift\n");
    }
    return synth_schedule_shift(*steps, shift);
}
