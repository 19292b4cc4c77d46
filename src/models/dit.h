#pragma once

// The diffusion transformer: predicts the flow velocity of the latents at
// one time step, for a batch of sequences, conditioned on a condition sequence.

#include "backend.h"
#include "gguf-weights.h"

#include "ggml.h"

#include <cstdint>

enum { DIT_MAX_LAYERS = 32, DIT_GRAPH_NODES = 8192 };

struct DitConfig {
    int32_t hidden;
    int32_t ffn;
    int32_t n_head;
    int32_t n_kv_head;
    int32_t head_dim;
    int32_t n_layer;         // 1 .. 32
    int32_t in_channels;     // context and noisy latent of one frame together
    int32_t out_channels;    // the latent width
    int32_t patch_size;      // latent frames per token
    int32_t sliding_window;  // half-width of the even layers' window, in tokens
    float   rope_theta;
    float   rms_eps;
};

struct TimestepEmbedder {
    ggml_tensor * linear_1_w;
    ggml_tensor * linear_1_b;
    ggml_tensor * linear_2_w;
    ggml_tensor * linear_2_b;
    ggml_tensor * time_proj_w;
    ggml_tensor * time_proj_b;
};

// Exactly one of {sa_qkv}, {sa_qk, sa_v}, {sa_q, sa_k, sa_v}; one of {ca_qkv},
// {ca_q, ca_kv}, {ca_q, ca_k, ca_v}; one of {gate_up}, {gate, up}.
struct DitLayer {
    ggml_tensor * self_attn_norm;
    ggml_tensor * sa_qkv;
    ggml_tensor * sa_qk;
    ggml_tensor * sa_q;
    ggml_tensor * sa_k;
    ggml_tensor * sa_v;
    ggml_tensor * sa_q_norm;
    ggml_tensor * sa_k_norm;
    ggml_tensor * sa_o_proj;
    ggml_tensor * cross_attn_norm;
    ggml_tensor * ca_qkv;
    ggml_tensor * ca_q;
    ggml_tensor * ca_kv;
    ggml_tensor * ca_k;
    ggml_tensor * ca_v;
    ggml_tensor * ca_q_norm;
    ggml_tensor * ca_k_norm;
    ggml_tensor * ca_o_proj;
    ggml_tensor * mlp_norm;
    ggml_tensor * gate_up;
    ggml_tensor * gate;
    ggml_tensor * up;
    ggml_tensor * down_proj;
    ggml_tensor * scale_shift_table;
    int32_t       full_attention;  // odd layers attend over the whole sequence
};

struct DitModel {
    DitConfig        config;
    TimestepEmbedder time_embed;
    TimestepEmbedder time_embed_r;
    ggml_tensor *    proj_in_w;  // F32 [in_channels * patch_size, hidden], permuted at load
    ggml_tensor *    proj_in_b;
    ggml_tensor *    cond_emb_w;  // [condition width, hidden]
    ggml_tensor *    cond_emb_b;
    DitLayer         layers[DIT_MAX_LAYERS];
    ggml_tensor *    norm_out;
    ggml_tensor *    scale_shift_table;
    ggml_tensor *    proj_out_w;  // F32 [hidden, out_channels * patch_size], permuted at load
    ggml_tensor *    proj_out_b;
    ggml_tensor *    null_condition_emb;  // null when the file has none
    BackendPair      pair;                // pair.main is null until a reference is held
    ggml_backend_sched_t sched;
    bool             use_fa;
    bool             full_window;         // sliding layers over the whole S x S mask, not just its band
    bool             own_kernels;         // the CPU kernels below in place of ggml's ops (products, head norms, softmax)
    WeightCtx        weights;
    ggml_tensor *    one;  // 1.0, to form 1 + scale
};

// Fills a value-initialised model. On failure the record may hold a backend
// reference, a scheduler and weights: dit_free gives them back.
bool dit_load(DitModel * m, const char * path, const char * adapter_path, float adapter_scale);
bool dit_read_config(DitConfig * cfg, const char * path);
void dit_free(DitModel * m);

// The keys' values and validity, from an open file.
bool dit_config_from_gguf(DitConfig * cfg, const gguf_context * g);

// Graph inputs and output of one velocity evaluation (see dit_build_graph).
struct DitGraph {
    ggml_cgraph * graph;
    ggml_tensor * latents;    // F32 [in_channels, T, N]: context channels, then x_t
    ggml_tensor * enc_hidden; // F32 [condition width, enc_S, N]
    ggml_tensor * t;          // F32 [1]
    ggml_tensor * t_r;        // F32 [1]
    ggml_tensor * positions;  // I32 [N * S]
    ggml_tensor * sa_mask;    // F16 [S, S, 1, N]
    ggml_tensor * ca_mask;    // F16 [enc_S, S, 1, N]
    ggml_tensor * velocity;   // F32 [out_channels, T, N]
};

// T a multiple of patch_size, enc_S >= 1, N >= 1. Every tensor lives in ctx.
bool dit_build_graph(ggml_context * ctx, const DitModel * m, int T, int enc_S, int N, DitGraph * out);

// w x as ggml_mul_mat computes it, through the model's own kernels where
// own_kernels holds (BF16 or F16 weights, F32 activations of at least one
// block of rows), as the step graph builds its products. own_kernels is set at load
// where the CPU backend computes and has the BF16 dot.
ggml_tensor * dit_product(ggml_context * ctx, const DitModel * m, ggml_tensor * w, ggml_tensor * x);
// Whether t is the result node of such a kernel product: t->src[0] is the
// weight, t->src[1]->src[0] the activations.
bool dit_is_product(const ggml_tensor * t);

// a b as ggml_mul_mat computes it for the attention's F32 operands (a
// broadcast over b's heads and blocks), the model's kernel where own_kernels
// holds and b has a block of rows; and whether t is such a kernel's node
// (operands t->src[0], t->src[1]).
ggml_tensor * dit_attn_product(ggml_context * ctx, const DitModel * m, ggml_tensor * a, ggml_tensor * b);
bool          dit_is_attn_product(const ggml_tensor * t);

// Host-side mask contents: the sliding window of the even layers, and the
// cross-attention mask that hides condition rows past each sample's length.
void dit_fill_sa_mask(ggml_fp16_t * mask, int S, int N, int window);
void dit_fill_ca_mask(ggml_fp16_t * mask, int enc_S, int S, const int * cond_len, int N);
