#pragma once

// Independent scalar reference of the VAE (double accumulation), reading the
// weights straight from the GGUF file. Slow: meant for a few frames.

#include <vector>

struct VaeRef;

VaeRef * vae_ref_load(const char * path);
void     vae_ref_free(VaeRef * ref);

// Frame-major latents [T][64] -> planar stereo (left 1920 T, then right).
std::vector<double> vae_ref_decode(VaeRef * ref, const float * latents, int T);

// Interleaved stereo, n samples -> frame-major latents [n / 1920][64].
std::vector<double> vae_ref_encode(VaeRef * ref, const float * audio, int n);
