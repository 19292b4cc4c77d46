#pragma once

// The VAE: 48 kHz stereo audio <-> 64-channel latents at 25 Hz (1920 samples
// per frame). Encoder and decoder are separate models read from one GGUF file.

#include "backend.h"
#include "cancel.h"

#include "ggml.h"
#include "ggml-backend.h"

#include <cstdint>
#include <vector>

#define VAE_HOP_SAMPLES 1920
#define VAE_LATENT_CH   64

struct VaeResUnit {
    ggml_tensor * snake1_alpha;
    ggml_tensor * snake1_inv_beta;
    ggml_tensor * conv1_w;
    ggml_tensor * conv1_b;
    ggml_tensor * snake2_alpha;
    ggml_tensor * snake2_inv_beta;
    ggml_tensor * conv2_w;
    ggml_tensor * conv2_b;
    int32_t       dilation;
};

struct VaeEncBlock {
    VaeResUnit    res[3];
    ggml_tensor * snake_alpha;
    ggml_tensor * snake_inv_beta;
    ggml_tensor * conv_w;
    ggml_tensor * conv_b;
    int32_t       in_ch, out_ch, stride, kernel, padding;
};

struct VaeDecBlock {
    ggml_tensor * snake_alpha;
    ggml_tensor * snake_inv_beta;
    ggml_tensor * conv_t_w;
    ggml_tensor * conv_t_b;
    int32_t       in_ch, out_ch, stride, kernel;
    VaeResUnit    res[3];
};

// One cached graph per model, rebuilt only when the input length changes.
struct VaeGraphCache {
    ggml_context *     graph_ctx;
    void *             graph_mem;
    ggml_cgraph *      graph;
    ggml_tensor *      input;
    ggml_tensor *      output;
    int32_t            cached_len;   // 0: no graph
    int32_t            input_pad;    // zero steps around each input row
    std::vector<float> staging;      // planar input, only grows
    struct VaeOpState * ops;         // one per fused operation of the graph
    int                 n_ops;
};

struct VaeEncoder {
    ggml_tensor * conv1_w;
    ggml_tensor * conv1_b;
    VaeEncBlock   blocks[5];
    ggml_tensor * snake_alpha;
    ggml_tensor * snake_inv_beta;
    ggml_tensor * conv2_w;
    ggml_tensor * conv2_b;
    BackendPair             backend;     // main and CPU backend
    ggml_backend_sched_t    sched;
    ggml_backend_buffer_t   weight_buffer;
    ggml_context *          weight_ctx;
    VaeGraphCache           cache;
};

struct VaeDecoder {
    ggml_tensor * conv1_w;
    ggml_tensor * conv1_b;
    VaeDecBlock   blocks[5];
    ggml_tensor * snake_alpha;
    ggml_tensor * snake_inv_beta;
    ggml_tensor * conv2_w;
    BackendPair             backend;     // main and CPU backend
    ggml_backend_sched_t    sched;
    ggml_backend_buffer_t   weight_buffer;
    ggml_context *          weight_ctx;
    VaeGraphCache           cache;
};

// Fill a value-initialised record; false after one FATAL line, with the
// file closed. The record's free then gives back what the load took.
bool vae_enc_load(VaeEncoder * enc, const char * path);
bool vae_dec_load(VaeDecoder * dec, const char * path);

// Accept a record that was never loaded or was freed already.
void vae_enc_free(VaeEncoder * enc);
void vae_dec_free(VaeDecoder * dec);

// Tests: graphs built from now on use only ggml's generic operations, as on
// a backend without our CPU operations.
void vae_set_generic_ops(bool generic);

// Graph construction only. Signals are [T, C] (planar).
ggml_tensor * vae_res_unit(ggml_context * ctx, const VaeResUnit * unit, ggml_tensor * x);
ggml_tensor * vae_enc_build(ggml_context * ctx, const VaeEncoder * enc, ggml_tensor * input);
ggml_tensor * vae_dec_build(ggml_context * ctx, const VaeDecoder * dec, ggml_tensor * input);

// Encoder on T_audio interleaved stereo samples; returns T_latent or -1. The
// result stays in the graph's output ([T_latent, 128]) until the next call.
int vae_enc_compute(VaeEncoder * enc, const float * audio, int T_audio);

// One window: writes T_latent frame-major frames of 64 values.
int vae_enc_encode(VaeEncoder * enc, const float * audio, int T_audio, float * latents, int max_T_latent);

// Tiled encode, chunk and overlap in latent frames; returns the frames
// written (floor(T_audio / 1920) whenever it tiles) or -1 on failure or
// cancellation. cancel (may be null) is polled before each tile.
int vae_enc_encode_tiled(VaeEncoder * enc, const float * audio, int T_audio, float * latents, int max_T_latent,
                         int chunk, int overlap, CancelFn cancel = nullptr, void * user = nullptr);

// Decodes frames start .. start + T - 1 of frame-major latents; returns
// 1920 * T or -1. The result stays in the graph's output ([T_audio, 2]).
int vae_ggml_decode(VaeDecoder * dec, const float * latents, int T, int start);

// Tiled decode into out (2 * max_T_audio floats); returns the samples per
// channel, out then planar (left block, right block right after it), or -1
// on failure or cancellation. cancel (may be null) is polled before each tile.
int vae_ggml_decode_tiled(VaeDecoder * dec, const float * latents, int T_latent, float * out, int max_T_audio,
                          int chunk, int overlap, CancelFn cancel, void * user);
