#pragma once

// Latent files: ".vae" (raw float32 frames of 64), ".nac8" and ".nac4"
// (per-frame half-precision scale and 8- or 4-bit values). Frame-major.

#include <cstdint>

#define LATENT_CHANNELS 64

// The format is told by the content. Returns a malloc'd array of
// n_frames * 64 floats (release with free), or null.
float * latent_read_file(const char * path, int * n_frames);

// False when the file cannot be created or fully written (nothing is left).
bool latent_write_vae(const char * path, const float * latents, int n_frames);
bool latent_write_nac8(const char * path, const float * latents, int n_frames);
bool latent_write_nac4(const char * path, const float * latents, int n_frames);

// IEEE half precision, round to nearest even.
uint16_t latent_f32_to_f16(float v);
float    latent_f16_to_f32(uint16_t h);
