#pragma once

// DCW correction: after a solver step the latent's difference from the step's
// clean-latent estimate x0 is amplified (or, with a negative factor, reduced)
// in the low or high band of a one-level Haar transform along the frames, in
// both bands, or directly ("pix"). Latents are T frames of C floats; a band
// holds (T + 1) / 2 frames, a lone last frame is carried in both bands.

// low, high: (T + 1) / 2 x C floats each.
void dcw_haar_forward(const float * x, int T, int C, float * low, float * high);

// Writes all T frames of x.
void dcw_haar_inverse(const float * low, const float * high, int T, int C, float * x);

// Low band corrected with low_factor, high band with high_factor (0 leaves a
// band alone, NaN does not). The four band buffers are scratch space.
void dcw_double(float * x, const float * x0, int T, int C, float low_factor, float high_factor, float * low,
                float * high, float * x0_low, float * x0_high);

// The correction of one item in place on x by mode "low", "high", "double" or
// "pix" (exact, case-sensitive; any other text acts as "low").
void dcw_correct(float * x, const float * x0, int T, int C, const char * mode, float dcw_scaler,
                 float dcw_high_scaler, float t_curr);

// dcw_correct against x0 = x - t_next * v, formed element by element on the
// fly: the loop's form, with no x0 array.
void dcw_correct_step(float * x, const float * v, float t_next, int T, int C, const char * mode, float dcw_scaler,
                      float dcw_high_scaler, float t_curr);
