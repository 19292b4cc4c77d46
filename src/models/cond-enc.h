// Condition encoder: lyric encoder, timbre encoder and caption projection,
// packed into the condition sequence the DiT cross-attends to.
#pragma once

#include "backend.h"
#include "gguf-weights.h"
#include "models/qwen3.h"

#include "ggml-backend.h"

#include <vector>

// Lyric and timbre masks let tokens this far apart see each other.
enum { COND_ENC_WINDOW = 128 };

struct CondEncoder {
    Qwen3Config          lyric_cfg;
    Qwen3Layer           lyric_layers[8];
    ggml_tensor *        lyric_embed_w;
    ggml_tensor *        lyric_embed_b;
    ggml_tensor *        lyric_norm;
    Qwen3Config          timbre_cfg;
    Qwen3Layer           timbre_layers[4];
    ggml_tensor *        timbre_embed_w;
    ggml_tensor *        timbre_embed_b;
    ggml_tensor *        timbre_norm;
    ggml_tensor *        special_token;
    bool                 has_special;
    ggml_tensor *        text_projector;
    ggml_tensor *        null_condition_emb;   // null when the file has none
    BackendPair          pair;
    ggml_backend_t       backend;
    ggml_backend_t       cpu_backend;
    ggml_backend_sched_t sched;
    bool                 use_fa;
    bool                 clamp_fp16;
    WeightCtx            weights;
};

// The fixed configurations (lyric: 8 layers; timbre: 4 layers).
Qwen3Config cond_enc_lyric_config();
Qwen3Config cond_enc_timbre_config();

bool cond_enc_load(CondEncoder * ce, const char * path);
// As cond_enc_load with other configurations (tests run tiny models); the
// layer counts must not exceed 8 and 4.
bool cond_enc_load_config(CondEncoder * ce, const char * path, const Qwen3Config & lyric_cfg,
                          const Qwen3Config & timbre_cfg);

// caption_hidden: S × 1024 floats; lyric_embed: L × 1024 floats; timbre: T
// frames of 64 floats or null. out gets (L + t + S) rows of hidden floats:
// lyric tokens, then the timbre token (t = 1 when timbre is given), then the
// caption tokens.
void cond_enc_forward(CondEncoder * ce, const float * caption_hidden, int S, const float * lyric_embed, int L,
                      const float * timbre, int T, std::vector<float> & out, int * out_len);
void cond_enc_free(CondEncoder * ce);
