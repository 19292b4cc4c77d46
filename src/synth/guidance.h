#pragma once

// Adaptive projected guidance: the conditional/unconditional difference is
// smoothed over the steps by a negative momentum, norm-limited per latent
// channel, and only its part orthogonal to the conditional velocity, scaled
// by (scale - 1), is added to the conditional velocity. Float64 throughout.
// Blocks are T frames of C float values, frame after frame.

#include <cstdint>
#include <vector>

// Per-item running difference of one guided run.
struct ApgMomentum {
    double              momentum = -0.75;
    std::vector<double> running;  // T x C once initialised
    bool                initialised = false;
};

// The first call copies diff; later ones set running = running * momentum + diff.
void apg_momentum_update(ApgMomentum * m, const double * diff, int64_t count);

// Per channel: parallel = the projection of diff onto cond, orthogonal = diff - parallel.
void apg_project(const double * diff, const double * cond, double * parallel, double * orthogonal, int C, int T);

// out = cond + (scale - 1) x (orthogonal part of the smoothed, limited difference);
// threshold <= 0 skips the norm limit. out may not alias cond or uncond.
void apg_guide(const float * cond, const float * uncond, float scale, ApgMomentum * m, float * out, int C, int T,
               float norm_threshold);
