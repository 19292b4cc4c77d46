// Pre-norm Qwen3-style transformer layer shared by the text encoder, the
// condition encoder, the FSQ models, the language model and the DiT.
#pragma once

#include "ggml.h"
#include "work-claim.h"

#include <string>

struct GgufFile;
struct WeightCtx;

struct Qwen3Config {
    int32_t hidden;
    int32_t ffn;
    int32_t n_head;
    int32_t n_kv_head;
    int32_t head_dim;
    int32_t n_layer;
    float   rope_theta;
    float   rms_eps;
    bool    causal;
};

// Exactly one of {qkv}, {qk, v}, {q, k, v} is set, and one of {gate_up},
// {gate, up}. Fused rows keep the order Q, K, V and gate, up.
struct Qwen3Layer {
    ggml_tensor * input_norm;
    ggml_tensor * post_attention_norm;
    ggml_tensor * qkv;
    ggml_tensor * qk;
    ggml_tensor * q;
    ggml_tensor * k;
    ggml_tensor * v;
    ggml_tensor * o_proj;
    ggml_tensor * q_norm;
    ggml_tensor * k_norm;
    ggml_tensor * gate_up;
    ggml_tensor * gate;
    ggml_tensor * up;
    ggml_tensor * down_proj;
};

// Names of Qwen3Config's values in messages: the fields' own, or the keys a
// network's file gives them.
struct Qwen3ConfigNames {
    const char *hidden, *ffn, *n_head, *n_kv_head, *head_dim, *n_layer, *rope_theta, *rms_eps;
};

// Empty when graphs can be built from cfg; otherwise what is wrong with the
// first value that would reach a ggml assertion or a division: a size below
// 1, query heads that do not share the key/value heads evenly, an odd head
// width (rotary positions turn pairs), or a rope base or norm epsilon that
// is not a positive finite number. names: null for the field names.
std::string qwen3_config_fault(const Qwen3Config & cfg, const Qwen3ConfigNames * names = nullptr);

// False after "<tag> FATAL: invalid <network> config: <fault>" when cfg has a fault.
bool qwen3_config_check(const Qwen3Config & cfg, const char * tag, const char * network);

// Tensors one layer declares at most (for sizing a WeightCtx).
enum { QWEN3_LAYER_TENSORS = 11 };

// Whether every tensor of the layer at `prefix` has the shape cfg implies;
// false after one FATAL line under `tag`.
bool qwen3_layer_check(const GgufFile * gf, const char * tag, const char * prefix, const Qwen3Config & cfg);

// The same for cfg.n_layer layers named by the printf format `fmt` ("layers.%d").
bool qwen3_layers_check(const GgufFile * gf, const char * tag, const char * fmt, const Qwen3Config & cfg);

// prefix: stored layer name without a trailing dot ("layers.3").
// log_index 0 prints the fusion found; any other value prints nothing.
void qwen3_layer_load(WeightCtx * wctx, const GgufFile * gf, Qwen3Layer * layer, const char * prefix, int log_index);

// Projections of the normalised input x [hidden, T]: Q [head_dim, n_head, T]
// and K [head_dim, n_kv_head, T] head-normed and rotated at positions, V
// [head_dim, n_kv_head, T] (a view of a fused product: rows contiguous only).
void qwen3_qkv(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer, ggml_tensor * x,
               ggml_tensor * positions, int T, ggml_tensor ** q, ggml_tensor ** k, ggml_tensor ** v);

// The job claim of qwen3_attention_causal_host lives until the graph has
// run. The operations of one graph run one after another, so one claim
// serves all of them: each leaves it re-armed.

// Attention paths of the encoder layers.
enum Qwen3Attn {
    QWEN3_ATTN_MANUAL,       // explicit scores, F32
    QWEN3_ATTN_FLASH,        // flash attention, K and V rounded to F16
    QWEN3_ATTN_CAUSAL_HOST,  // causal only, no mask: qwen3_attention_causal_host
};

// x: normalised input [hidden, T]; positions I32 [T]; mask F16 [T, T] or null.
// use_fa selects QWEN3_ATTN_FLASH, else QWEN3_ATTN_MANUAL.
ggml_tensor * qwen3_enc_attention(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer,
                                  ggml_tensor * x, ggml_tensor * positions, ggml_tensor * mask, int T, bool use_fa);
// jobs: for QWEN3_ATTN_CAUSAL_HOST, else unused.
ggml_tensor * qwen3_enc_attention_path(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer,
                                       ggml_tensor * x, ggml_tensor * positions, ggml_tensor * mask, int T,
                                       Qwen3Attn attn, WorkClaim * jobs);

// q [head_dim, Tq, n_head], k and v [head_dim, Tk, n_kv_head] -> [head_dim, n_head, Tq], contiguous.
ggml_tensor * qwen3_attention_manual(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                     ggml_tensor * mask, float scale);
// The same with V given transposed, vt [Tk, head_dim, n_kv_head].
ggml_tensor * qwen3_attention_manual_vt(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * vt,
                                        ggml_tensor * mask, float scale);

// Flash attention (K and V handed over in F16, F32 accumulation) or the
// manual path: q [head_dim, Tq, n_head, ...] -> [head_dim, n_head, Tq, ...].
ggml_tensor * qwen3_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                              ggml_tensor * mask, float scale, bool use_fa);

// Causal attention, F32 throughout, as one CPU operation: q [head_dim, n_head,
// T], k and v [head_dim, n_kv_head, T] with contiguous rows, all in host
// memory -> [head_dim, n_head, T], scaled by 1/sqrt(head_dim). Each block of
// query rows computes scores only up to its last row; threads take blocks
// from `jobs` as they finish.
ggml_tensor * qwen3_attention_causal_host(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                          WorkClaim * jobs);

ggml_tensor * qwen3_mlp(ggml_context * ctx, const Qwen3Layer & layer, ggml_tensor * x);

ggml_tensor * qwen3_enc_layer(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer,
                              ggml_tensor * x, ggml_tensor * positions, ggml_tensor * mask, int T, bool use_fa);

// All cfg.n_layer layers with one mask, then the final RMS norm.
ggml_tensor * qwen3_enc_stack(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer * layers,
                              ggml_tensor * final_norm, ggml_tensor * x, ggml_tensor * positions,
                              ggml_tensor * mask, int T, bool use_fa);
ggml_tensor * qwen3_enc_stack_path(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer * layers,
                                   ggml_tensor * final_norm, ggml_tensor * x, ggml_tensor * positions,
                                   ggml_tensor * mask, int T, Qwen3Attn attn, WorkClaim * jobs);

// rms_norm(x) * w, with w cast to F32 when stored otherwise.
ggml_tensor * qwen3_rms_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps);

// Host-side F16 mask [n, n]: 0 where |i - j| <= window (and j <= i when
// causal), minus infinity elsewhere. window < 0 means unlimited.
void qwen3_fill_mask(ggml_fp16_t * mask, int n, int window, bool causal);

// t itself when F32, else a cast of it (norm weights and biases of other types).
ggml_tensor * qwen3_f32(ggml_context * ctx, ggml_tensor * t);

// w · x + b, b broadcast over the columns of x (b may be null).
ggml_tensor * qwen3_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x);
