#pragma once

// Result bodies of the jobs: multipart/mixed for synthesis and
// understanding, with one fixed boundary, and the JSON texts they carry.
// Parts are appended one track at a time, so that a job holds its body and
// one encoded track, never every track twice.

#include <cstddef>
#include <cstdint>
#include <string>

#define JOB_MULTIPART_BOUNDARY "vane-batch-boundary"

// "multipart/mixed; boundary=vane-batch-boundary"
extern const char * const JOB_MULTIPART_CONTENT_TYPE;

// Bytes job_multipart_add_track appends, for sizing the body once.
size_t job_multipart_track_bytes(size_t audio_bytes, size_t latent_values, const char * part_type);

// One track: its audio part of part_type (no Content-Disposition) and its
// "latent" part (raw little-endian float32, frame after frame).
void job_multipart_add_track(std::string & body, const uint8_t * audio, size_t audio_bytes, const float * latents,
                             size_t latent_values, const char * part_type);

// The closing line; a body of no track is this line alone.
void job_multipart_close(std::string & body);

// The understanding body: the JSON part, the latent part only when
// frames > 0 and latents is not null, the closing line.
std::string job_multipart_understand(const std::string & json, const float * latents, int frames);
