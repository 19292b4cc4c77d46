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

// The longest recording a pipeline takes: ten minutes.
enum { AUDIO_MAX_SECONDS = 600 };

// As audio_resample_to_48k, but a recording of more than max_seconds (at
// its own rate, before any resampling) is freed and refused with a line
// naming what it is; max_seconds <= 0 takes any length.
float * audio_resample_to_48k_max(float * planar, int n, int rate, int max_seconds, const char * what, int * n_out);

// An upload: "RIFF" bytes as WAV, anything else as MP3, then to 48000 Hz.
float * audio_decode_48k(const uint8_t * data, uint64_t size, int * n);
// The same, refusing more than max_seconds as audio_resample_to_48k_max does.
float * audio_decode_48k_max(const uint8_t * data, uint64_t size, int max_seconds, int * n);
