#pragma once

// The synthesis pipeline: requests in, 48 kHz stereo tracks out. Generation
// (synth_run) and decoding (synth_decode) are split by a SynthJob so that
// every group generates before any decode, and one network is held at a time.

#include "cancel.h"
#include "request.h"
#include "store.h"

#include <cstdint>
#include <vector>

struct DitMeta;
struct SynthJob;

struct SynthParams {
    const char * text_encoder_path;  // also the key of the cached tokenizer
    const char * dit_path;           // also holds the condition encoder, FSQ, silence and null condition
    const char * vae_path;
    const char * adapter_path;       // null: none
    float        adapter_scale;
    bool         use_fa;
    bool         clamp_fp16;
    bool         batch_cfg;          // guidance as one batch of 2N, else two passes
    int32_t      vae_chunk;          // latent frames per VAE tile
    int32_t      vae_overlap;        // overlap frames per tile side
    const char * dump_dir;           // null: no dumps
};

void synth_params_default(SynthParams * p);

struct SynthContext {
    Store *         store;
    SynthParams     params;  // dump_dir is held below
    const char *    dump_dir;
    const DitMeta * meta;    // the store's
    int32_t         out_channels;
    int32_t         context_channels;
    ModelKey        key_text_enc, key_cond_enc, key_fsq_tok, key_fsq_detok, key_dit, key_vae_enc, key_vae_dec;
};

// Planar stereo: n_samples left, then n_samples right. A failed track has data null.
struct SynthAudio {
    float * data;
    int32_t n_samples;
    int32_t sample_rate;
};

// The optional recordings of a batch, read and never kept. Audio is 48 kHz
// interleaved stereo (frames = sample frames), latents frames of 64 floats;
// a null pointer or a count <= 0 is absent.
struct SynthSources {
    const float * src_audio         = nullptr;
    int           src_audio_frames  = 0;
    const float * src_latents       = nullptr;
    int           src_latent_frames = 0;
    const float * ref_audio         = nullptr;
    int           ref_audio_frames  = 0;
    const float * ref_latents       = nullptr;
    int           ref_latent_frames = 0;
};

// Loads no network: reads the DiT metadata through the store.
SynthContext * synth_load(Store * store, const SynthParams * params);
void           synth_free(SynthContext * ctx);

// n in 1 .. 9 requests; job-wide settings come from requests[0].
SynthJob *    synth_run(SynthContext * ctx, const Request * requests, const SynthSources * src, int n, CancelFn cancel,
                        void * user);
// Item i's T x 64 output latents inside the job.
const float * synth_job_latents(const SynthJob * job, int i, int * T);
// Fills n records in item order; -1 on failure or cancellation.
int           synth_decode(SynthContext * ctx, SynthJob * job, SynthAudio * audio, CancelFn cancel, void * user);
void          synth_job_free(SynthJob * job);
void          synth_audio_free(SynthAudio * audio);

// Every group generates first, then every group decodes. audio holds one
// record per request of all groups, in order; latents_out (optional) gets
// every track's latents before any decoding.
int synth_run_groups(SynthContext * ctx, const std::vector<std::vector<Request>> & groups, const SynthSources * src,
                     SynthAudio * audio, std::vector<std::vector<float>> * latents_out, CancelFn cancel, void * user);
