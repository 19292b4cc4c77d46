#pragma once

// Audio that enters the system as WAV or MP3 bytes.

#include <cstdint>

// MP3 (any layer and rate minimp3 decodes) to planar stereo at the file's
// rate; mono feeds both channels. Null when no frame yields samples.
float * mp3_decode(const uint8_t * data, uint64_t size, int * n, int * rate);

// Takes ownership of a planar stereo buffer at rate and returns it at
// 48000 Hz (the same buffer when already there), printing the resample
// lines; null with n_out = 0 when it cannot be resampled.
float * audio_resample_to_48k(float * planar, int n, int rate, int * n_out);

// An upload: "RIFF" bytes as WAV, anything else as MP3, then to 48000 Hz.
float * audio_decode_48k(const uint8_t * data, uint64_t size, int * n);
