// Test models of the Qwen3-family networks: every tensor and key their
// loaders read, at any size. Projections are scaled by 1/sqrt(input width)
// and norms lie near 1, so activations stay O(1) through deep stacks and a
// wrongly wired weight changes the result.
#pragma once

#include "models/qwen3.h"
#include "testmodel.h"

// Stored types of one layer's weights.
struct Qwen3Types {
    ggml_type q, k, v, o, gate, up, down;
    ggml_type norm;
};
Qwen3Types qwen3_types(ggml_type proj, ggml_type norm = GGML_TYPE_F32);

// A weight [in, out] scaled for O(1) outputs; a norm weight in [0.8, 1.2).
void tm_proj(TestModel * tm, const char * name, ggml_type type, int64_t in, int64_t out);
void tm_norm(TestModel * tm, const char * name, ggml_type type, int64_t n);

void tm_qwen3_layer(TestModel * tm, const char * prefix, const Qwen3Config & cfg, const Qwen3Types & types);

// Text encoder file: "embed_tokens.weight" [hidden, vocab], "norm.weight", "layers.%d.*".
// omit: the name of one layer's down projection to leave out, or null.
void tm_text_enc(TestModel * tm, const Qwen3Config & cfg, int vocab, const Qwen3Types & types,
                 const char * omit = nullptr);

// Condition encoder tensors of a DiT file; text_width = caption and lyric
// embedding width (1024), latent_width = timbre frame width (64).
void tm_cond_enc(TestModel * tm, const Qwen3Config & lyric, const Qwen3Config & timbre, int text_width,
                 int latent_width, bool special_token, bool null_condition, const Qwen3Types & types);

// FSQ tokenizer and detokenizer tensors of a DiT file.
void tm_fsq(TestModel * tm, const Qwen3Config & cfg, int latent_width, const Qwen3Types & types);
