#pragma once

// The one windowed-sinc resampler of the system: a Kaiser-windowed sinc
// (beta 9) tabulated at 256 fractional phases of 64 taps, interpolated
// linearly between phases and normalised by the sum of the weights used, so a
// constant stays constant up to the edges (the first and last input samples
// repeat beyond them). Positions past the last phase interpolate towards
// phase 0 of the next input sample. The cut-off is the input's Nyquist frequency, narrowed
// to the output's when downsampling.

enum {
    RESAMPLE_PHASES = 256,
    RESAMPLE_TAPS   = 64,
};

// Converts planar audio of any channel count (channel c at c * n) from
// rate_in to rate_out. Returns a new planar buffer of channels * n_out floats
// (n_out = floor(n * rate_out / rate_in); equal rates give a copy), or null
// with n_out = 0 for a null input, non-positive arguments or no memory. The
// input is never freed. Thread-safe: all state is local to the call; long
// inputs (over a second of stereo output per thread) are spread over the
// hardware threads, with the same result as on one.
float * audio_resample(const float * in, int n, int rate_in, int rate_out, int channels, int * n_out);

// Fills table[RESAMPLE_PHASES * RESAMPLE_TAPS]: row i belongs to fractional
// position i / 256, tap k weighs the input at distance (31 - k) + i / 256.
// fc is the cut-off as a fraction of the input rate.
void resample_build_kernel(float * table, double fc, double beta);

// Modified Bessel function of the first kind, order 0 (power series).
double resample_bessel_i0(double x);
