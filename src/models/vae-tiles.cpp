/*
 * Cuts a long input into overlapping windows with plain integer arithmetic: one plan is made per
 * input, each tile follows from it and its index alone, and the encoder then turns a tile's window
 * into audio samples.
 */
#include "models/vae-tiles.h"

#include <cstring>

bool vae_tile_plan(VaeTilePlan * plan, int n_frames, int chunk, int overlap) {
    memset(plan, 0, sizeof(*plan));
    if (n_frames < 1 || chunk < 1 || overlap < 0) {
        return false;
    }
    // halving in frames keeps the overlap (and so every window) frame aligned
    while ((long long) chunk - 2LL * overlap <= 0 && overlap > 0) {
        overlap /= 2;
    }
    plan->n_frames = n_frames;
    plan->chunk    = chunk;
    plan->overlap  = overlap;
    plan->stride   = chunk - 2 * overlap;
    // Rounds up, so a partial last core still gets a tile: 100 frames at stride 30 give (100 + 29)
    // / 30 = 4 tiles, the last core holding 10 frames.
    plan->n_tiles  = (int) (((long long) n_frames + plan->stride - 1) / plan->stride);
    return true;
}

VaeTile vae_tile_at(const VaeTilePlan * plan, int i) {
    VaeTile t;
    long long start = (long long) i * plan->stride;
    long long end   = start + plan->stride;
    t.core_start = (int) start;
    t.core_end   = (int) (end < plan->n_frames ? end : plan->n_frames);
    t.win_start  = t.core_start - plan->overlap > 0 ? t.core_start - plan->overlap : 0;
    long long we = (long long) t.core_end + plan->overlap;
    t.win_end    = (int) (we < plan->n_frames ? we : plan->n_frames);
    return t;
}

void vae_tile_samples(const VaeTilePlan * plan, const VaeTile * tile, long long T_audio, long long * s0, long long * s1) {
    *s0 = (long long) tile->win_start * 1920;
    *s1 = tile->win_end == plan->n_frames ? T_audio : (long long) tile->win_end * 1920;
}
