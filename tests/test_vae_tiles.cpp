/*
 * Checks the integer arithmetic that cuts a length into overlapping tiles. A plan is made from
 * length, chunk and requested overlap; each tile is then derived from the plan and its index
 * alone, and for the encoder a tile is further mapped to a range of audio samples. Small inputs
 * are swept exhaustively against general rules, while fixed tables pin down exact results, very
 * large values and refusals.
 */
#include "models/vae-tiles.h"

#include <gtest/gtest.h>

// Checks one plan completely: cores partition [0, n) in order, windows add at
// most `overlap` frames of context per side and never exceed the chunk.
static void check_plan(const VaeTilePlan & p, int n, int chunk, int overlap) {
    ASSERT_GT(p.stride, 0);
    ASSERT_EQ(p.stride, chunk - 2 * p.overlap);
    ASSERT_GE(p.overlap, 0);
    ASSERT_LE(p.overlap, overlap);
    // Holds the end of the previous core. Requiring each core to start there rules out gaps and
    // double coverage, and the final comparison with n rules out a missing tail.
    int next = 0;
    for (int i = 0; i < p.n_tiles; i++) {
        VaeTile t = vae_tile_at(&p, i);
        ASSERT_EQ(t.core_start, next) << "n=" << n << " chunk=" << chunk << " overlap=" << overlap << " tile=" << i;
        ASSERT_GT(t.core_end, t.core_start);
        ASSERT_LE(t.core_end, n);
        ASSERT_EQ(t.win_start, std::max(0, t.core_start - p.overlap));
        ASSERT_EQ(t.win_end, std::min(n, t.core_end + p.overlap));
        // A core is at most stride = chunk - 2 * p.overlap frames long, so context on both sides
        // fills the chunk at most.
        ASSERT_LE(t.win_end - t.win_start, chunk);
        next = t.core_end;
    }
    ASSERT_EQ(next, n) << "n=" << n << " chunk=" << chunk << " overlap=" << overlap;
}

TEST(VaeTiles, EveryLengthChunkAndOverlapCoversEachFrameOnce) {
    for (int chunk = 1; chunk <= 40; chunk++) {
        // Runs past the largest chunk, so overlaps that leave no positive stride are covered as
        // well.
        for (int overlap = 0; overlap <= 45; overlap++) {
            for (int n = 1; n <= 300; n++) {
                VaeTilePlan p;
                ASSERT_TRUE(vae_tile_plan(&p, n, chunk, overlap));
                check_plan(p, n, chunk, overlap);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

TEST(VaeTiles, LargeValuesDoNotOverflow) {
    static const int cases[][3] = {
        { 15000, 1024, 64 }, { 2000000000, 1024, 64 }, { 2000000000, 2000000000, 0 },
        { 2000000000, 1, 2000000000 }, { 123456789, 1000000, 499999 },
    };
    // Only the last tile is examined, since a plan here can have 2000000000 tiles. In the fourth
    // case twice the requested overlap is 4000000000, more than a 32-bit int can hold.
    for (const auto & c : cases) {
        VaeTilePlan p;
        ASSERT_TRUE(vae_tile_plan(&p, c[0], c[1], c[2]));
        ASSERT_GT(p.stride, 0);
        VaeTile last = vae_tile_at(&p, p.n_tiles - 1);
        EXPECT_EQ(last.core_end, c[0]);
        EXPECT_LT(last.core_start, c[0]);
        EXPECT_LE(last.win_end - last.win_start, c[1]);
    }
}

TEST(VaeTiles, OverlapHalvingAndDefaults) {
    struct Case { int n, chunk, overlap, want_overlap, want_stride, want_tiles; };
    static const Case cases[] = {
        { 2000, 1024, 64, 64, 896, 3 },   // the callers' defaults
        { 1000, 100, 64, 32, 36, 28 },    // 100 - 128 <= 0: halved once
        { 10, 1, 1, 0, 1, 10 },           // halved to nothing: one frame per tile
        { 10, 2, 1, 0, 2, 5 },
        { 10, 3, 1, 1, 1, 10 },
        { 7, 4, 0, 0, 4, 2 },
    };
    // The overlap is halved until chunk - 2 * overlap is positive, and the tile count is n /
    // stride rounded up. For 1000, 100, 64: 100 - 128 is negative, 100 - 64 leaves 36, and 1000 /
    // 36 gives 28 tiles.
    for (const Case & c : cases) {
        VaeTilePlan p;
        ASSERT_TRUE(vae_tile_plan(&p, c.n, c.chunk, c.overlap));
        EXPECT_EQ(p.overlap, c.want_overlap) << c.chunk << "/" << c.overlap;
        EXPECT_EQ(p.stride, c.want_stride) << c.chunk << "/" << c.overlap;
        EXPECT_EQ(p.n_tiles, c.want_tiles) << c.chunk << "/" << c.overlap;
    }
    VaeTilePlan p;
    vae_tile_plan(&p, 2000, 1024, 64);
    // Each row lists core start, core end, window start and window end. Only the middle window
    // spans the full 1024 frames; the outer two are clipped by the ends of the signal.
    const int want[3][4] = { { 0, 896, 0, 960 }, { 896, 1792, 832, 1856 }, { 1792, 2000, 1728, 2000 } };
    for (int i = 0; i < 3; i++) {
        VaeTile t = vae_tile_at(&p, i);
        EXPECT_EQ(t.core_start, want[i][0]);
        EXPECT_EQ(t.core_end, want[i][1]);
        EXPECT_EQ(t.win_start, want[i][2]);
        EXPECT_EQ(t.win_end, want[i][3]);
    }
}

TEST(VaeTiles, RejectsWhatCannotTile) {
    static const int bad[][3] = { { 0, 8, 1 }, { -1, 8, 1 }, { 8, 0, 1 }, { 8, -3, 0 }, { 8, 4, -1 } };
    for (const auto & b : bad) {
        VaeTilePlan p;
        // Preset to a nonzero value so that the zero below proves a refused plan writes the count.
        // A loop over its tiles then does nothing.
        p.n_tiles = 99;
        EXPECT_FALSE(vae_tile_plan(&p, b[0], b[1], b[2]));
        EXPECT_EQ(p.n_tiles, 0);
    }
}

// A tiled encode of N samples must give floor(N / 1920) frames: each window
// must yield exactly the frames it covers (floor of its length / 1920).
TEST(VaeTiles, EncoderSampleWindowsGiveFloorFrames) {
    // Samples left over after the last whole frame, from none up to one short of another frame.
    static const int tails[] = { 0, 1, 959, 960, 1919 };
    for (int chunk = 1; chunk <= 24; chunk++) {
        for (int overlap = 0; overlap <= 26; overlap++) {
            for (int n = chunk; n <= 120; n++) {
                for (int tail : tails) {
                    const long long N = (long long) n * 1920 + tail;
                    VaeTilePlan p;
                    // The plan counts whole frames only, so N is handed over separately for the
                    // tail to be placed.
                    ASSERT_TRUE(vae_tile_plan(&p, (int) (N / 1920), chunk, overlap));
                    long long frames = 0, prev_end = 0;
                    for (int i = 0; i < p.n_tiles; i++) {
                        VaeTile t = vae_tile_at(&p, i);
                        long long s0, s1;
                        vae_tile_samples(&p, &t, N, &s0, &s1);
                        ASSERT_EQ(s0 % 1920, 0);
                        // The division drops the tail: a last window of two frames plus 1919
                        // samples has 5759 samples and still yields 2.
                        ASSERT_EQ((s1 - s0) / 1920, t.win_end - t.win_start) << N << " " << chunk << " " << overlap;
                        ASSERT_LE(s1, N);
                        ASSERT_LE(s1 - s0, (long long) chunk * 1920 + 1919);
                        frames += t.core_end - t.core_start;
                        prev_end = s1;
                    }
                    // The last window must reach the very end of the audio, tail included, even
                    // though the tail adds no frame.
                    ASSERT_EQ(prev_end, N);
                    ASSERT_EQ(frames, N / 1920) << N << " " << chunk << " " << overlap;
                }
            }
        }
    }
}
