#pragma once

// Uploads of the submission routes, checked and bounded where they enter:
// latents (frames of 64 little-endian floats) and WAV or MP3 recordings,
// decoded to 48 kHz interleaved stereo.

#include "audio/wav.h"

#include <cstdint>
#include <string>
#include <vector>

enum {
    UPLOAD_MAX_LATENT_FRAMES = 15000,     // the silence latent's length, 600 s
    UPLOAD_MAX_SAMPLES       = 28800000,  // 10 minutes at 48000 Hz: this many or more is refused
    UPLOAD_MIN_RATE          = WAV_MIN_RATE,  // the rates the WAV reader takes
    UPLOAD_MAX_RATE          = WAV_MAX_RATE,
};

// The reply of a refused submission; status 0 while nothing is wrong.
struct RouteError {
    int         status = 0;
    std::string message;
};

// Sets err (when not set already) and answers false.
bool route_fail(RouteError * err, int status, const std::string & message);

// A latent part named part: a positive multiple of 256 bytes, at most 15000
// frames, every value finite. Fills out with frames x 64 floats.
bool upload_latents(const std::string & bytes, const char * part, std::vector<float> * out, RouteError * err);

// Samples per channel at 48000 Hz that decoding the upload would give, read
// from its WAV header or MP3 frame headers without decoding (an upper bound
// for MP3, stopping once past limit); -1 when the bytes are no audio the
// decoder takes or the rate is outside UPLOAD_MIN_RATE .. UPLOAD_MAX_RATE.
int64_t upload_probe_samples(const uint8_t * data, uint64_t size, int64_t limit);

// A recording part: refused with 413 "<part> exceeds max duration (10 min)"
// before anything is decoded when it would reach UPLOAD_MAX_SAMPLES, with
// 400 "Failed to decode audio" when it does not decode to at least one sample.
// On success *interleaved is a malloc'd buffer of 2 x samples floats.
bool upload_audio(const std::string & bytes, const char * part, float ** interleaved, int * samples, RouteError * err);
