#pragma once

// Understanding: a recording (audio or latents) -> 5 Hz audio codes -> the
// language model's description of it, as a request that synthesis can use
// directly. The VAE encoder, the FSQ tokenizer and the language model are
// required one after another, each released before the next.

#include "cancel.h"
#include "request.h"
#include "store.h"

#include <cstdint>
#include <vector>

enum { UNDERSTAND_MAX_STEPS = 4096 };

struct UnderstandParams {
    const char * model_path;  // language model; null: tokenizer-only mode (needs dump_dir)
    const char * dit_path;    // carries the FSQ tokenizer and the silence latent
    const char * vae_path;    // encoder
    const char * dump_dir;    // null: no dumps
    int32_t      max_seq;     // KV context of the language model
    int32_t      max_batch;   // KV sets: 2 x max_batch
    bool         use_fsm;
    bool         use_fa;
    int32_t      vae_chunk;    // latent frames per encoder tile
    int32_t      vae_overlap;  // overlap frames per tile side
};

void understand_params_default(UnderstandParams * p);

// Milliseconds of the last run's stages, for benchmarks; zero when a stage
// did not run. decode_net_ms is the part of decode_ms spent in the network.
struct UnderstandTimings {
    double  total_ms;
    double  load_ms;  // all three networks' loads and unloads
    double  encode_ms;
    double  tokenize_ms;
    double  prefill_ms;
    double  decode_ms;
    double  decode_net_ms;
    int32_t prompt_tokens;
    int32_t decode_steps;
};

// Holds keys, not models; the params' texts stay the caller's.
struct UnderstandContext {
    Store *           store;
    UnderstandParams  params;
    bool              has_lm;
    ModelKey          key_lm;
    ModelKey          key_vae_enc;
    ModelKey          key_fsq_tok;
    UnderstandTimings last;
};

// Loads nothing; null (with its line) when a required path is missing.
UnderstandContext * understand_load(Store * store, const UnderstandParams * params);

// Latents (n_frames frames of 64 floats) win when given with n_frames > 0;
// otherwise audio (n_samples interleaved 48 kHz stereo pairs). The request
// gives the sampling settings, lm_seed (resolved by the caller) and seed.
// latents_out / frames_out (optional) receive the encoded latents when audio
// was encoded. 0, or -1 with result untouched.
int understand_run(UnderstandContext * ctx, const float * audio, int n_samples, const float * latents, int n_frames,
                   const Request * request, Request * result, std::vector<float> * latents_out, int * frames_out,
                   CancelFn cancel, void * cancel_user);

// Accepts null.
void understand_free(UnderstandContext * ctx);
