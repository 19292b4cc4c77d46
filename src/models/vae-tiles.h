#pragma once

// Tile plan of a tiled VAE encode or decode, in latent frames for both
// directions: every window starts on a frame boundary, so a tile computes the
// same frames a single window over the whole input would, and the kept cores
// cover the frames exactly once.

struct VaeTilePlan {
    int n_frames;   // latent frames of the whole input
    int chunk;      // window length in frames
    int overlap;    // context frames per side, after halving
    int stride;     // core length in frames, chunk - 2 * overlap
    int n_tiles;
};

struct VaeTile {
    int core_start, core_end;   // frames this tile contributes
    int win_start, win_end;     // frames the tile's window covers
};

// Halves the overlap until the stride is positive. Returns false (and
// leaves the plan zeroed) for n_frames < 1, chunk < 1 or overlap < 0.
bool vae_tile_plan(VaeTilePlan * plan, int n_frames, int chunk, int overlap);

// Tile i (0 <= i < n_tiles) of the plan.
VaeTile vae_tile_at(const VaeTilePlan * plan, int i);

// Audio samples [*s0, *s1) of an encoder tile over T_audio samples, with the
// plan made over T_audio / 1920 frames: windows start on frame boundaries and
// the last one ends at T_audio, so it sees the tail as a single window would.
void vae_tile_samples(const VaeTilePlan * plan, const VaeTile * tile, long long T_audio, long long * s0, long long * s1);
