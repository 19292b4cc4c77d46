#pragma once

// The job bodies: run on the worker thread, one at a time. Each picks its
// models from the registry, runs its pipeline against the process-wide
// Store, packs the result into the Job and ends it exactly once.

#include "audio/audio.h"
#include "request.h"
#include "server.h"

#include <vector>

// What a submission hands its job: moved into the queued task, freed with it
// (or earlier by the body, once the pipeline has read it).
struct JobUploads {
    float *            src_audio   = nullptr;  // interleaved 48 kHz stereo, malloc'd
    int                src_samples = 0;        // per channel
    std::vector<float> src_latents;            // frames x 64
    float *            ref_audio   = nullptr;
    int                ref_samples = 0;
    std::vector<float> ref_latents;

    JobUploads() = default;
    JobUploads(const JobUploads &) = delete;
    JobUploads & operator=(const JobUploads &) = delete;
    ~JobUploads();
};

// Frees every upload at once (a body that is done with them).
void job_uploads_release(JobUploads * up);

// Output encoding, fixed by the route from the (first) request.
struct JobOutput {
    bool      is_mp3     = true;
    WavFormat wav_format = wav16;
    int       peak_clip  = 10;
};

enum { MAX_SYNTH_TRACKS = 9 };

void job_run_lm(Job & job, std::vector<Request> & requests, int lm_mode);
void job_run_synth(Job & job, std::vector<Request> & requests, JobUploads & uploads, JobOutput output);
void job_run_understand(Job & job, const Request & request, JobUploads & uploads);
void job_run_vae_encode(Job & job, const Request & request, JobUploads & uploads);
void job_run_vae_decode(Job & job, const Request & request, JobUploads & uploads, JobOutput output);
