// Causal 28-layer Qwen3 text encoder: caption hidden states and lyric
// token embeddings for the condition encoder.
#pragma once

#include "backend.h"
#include "gguf-weights.h"
#include "models/qwen3.h"

#include "ggml-backend.h"

struct TextEncoder {
    Qwen3Config          config;
    Qwen3Layer           layers[32];
    ggml_tensor *        embed_tokens;
    ggml_tensor *        norm;
    BackendPair          pair;
    ggml_backend_t       backend;
    ggml_backend_t       cpu_backend;
    ggml_backend_sched_t sched;
    bool                 use_fa;     // false: explicit scores (manual path)
    bool                 host_attn;  // with use_fa: our causal CPU kernel instead of flash attention
    WeightCtx            weights;
};

// The fixed configuration of the text encoder.
Qwen3Config text_enc_config();

// enc must be zeroed (TextEncoder{}). True when loaded.
bool text_enc_load(TextEncoder * enc, const char * path);
// As text_enc_load with another configuration (tests run tiny models).
bool text_enc_load_config(TextEncoder * enc, const char * path, const Qwen3Config & config);

// Final hidden states of n >= 1 tokens: out holds n × hidden floats.
void text_enc_forward(TextEncoder * enc, const int32_t * ids, int n, float * out);
// Embedding rows only: out holds n × hidden floats.
void text_enc_embed(TextEncoder * enc, const int32_t * ids, int n, float * out);
void text_enc_free(TextEncoder * enc);
