// FSQ tokenizer (5 latent frames -> one audio code) and detokenizer
// (one code -> 5 latent frames), both small Qwen3 encoders.
#pragma once

#include "backend.h"
#include "gguf-weights.h"
#include "models/qwen3.h"

#include "ggml-backend.h"

enum {
    FSQ_GROUP_FRAMES = 5,      // latent frames per audio code
    FSQ_DIGITS       = 6,
    FSQ_CODE_COUNT   = 64000,  // 8·8·8·5·5·5
    FSQ_BATCH_GROUPS = 64,     // codes computed together in one graph
};

struct FsqTokenizer {
    ggml_tensor *        acoustic_proj_w, *acoustic_proj_b;
    ggml_tensor *        pool_embed_w, *pool_embed_b;
    ggml_tensor *        special_token;
    Qwen3Layer           layers[2];
    ggml_tensor *        norm;
    ggml_tensor *        project_in_w, *project_in_b;
    Qwen3Config          cfg;
    BackendPair          pair;
    ggml_backend_t       backend;
    ggml_backend_t       cpu_backend;
    ggml_backend_sched_t sched;
    bool                 use_fa;
    WeightCtx            weights;
};

struct FsqDetokenizer {
    ggml_tensor *        project_out_w, *project_out_b;
    ggml_tensor *        embed_w, *embed_b;
    ggml_tensor *        special_tokens;
    Qwen3Config          cfg;
    Qwen3Layer           layers[2];
    ggml_tensor *        norm;
    ggml_tensor *        proj_out_w, *proj_out_b;
    BackendPair          pair;
    ggml_backend_t       backend;
    ggml_backend_t       cpu_backend;
    ggml_backend_sched_t sched;
    bool                 use_fa;
    WeightCtx            weights;
};

// The fixed configuration of both encoders.
Qwen3Config fsq_config();

bool fsq_tok_load(FsqTokenizer * tok, const char * path);
bool fsq_tok_load_config(FsqTokenizer * tok, const char * path, const Qwen3Config & cfg);   // tests: n_layer <= 2
void fsq_tok_free(FsqTokenizer * tok);
bool fsq_detok_load(FsqDetokenizer * det, const char * path);
bool fsq_detok_load_config(FsqDetokenizer * det, const char * path, const Qwen3Config & cfg);
void fsq_detok_free(FsqDetokenizer * det);

// Six projected values -> code in 0 … 63999 (digits 8, 8, 8, 5, 5, 5, first fastest).
int fsq_quantize(const float z[FSQ_DIGITS]);
// Code -> six values in [-1, 1]; codes above 63999 wrap.
void fsq_dequantize(int code, float z[FSQ_DIGITS]);

// T frames of 64 floats -> ceil(T / 5) codes; a partial last group is filled
// from pad_frames (at least 4 frames). Returns the code count, -1 when the
// graph cannot be allocated, 0 when its context memory cannot be obtained.
int fsq_tokenize(FsqTokenizer * tok, const float * latents, int T, int * codes, const float * pad_frames);
// n codes -> 5·n frames of 64 floats in out. Returns 5·n, or -1.
int fsq_detokenize(FsqDetokenizer * det, const int * codes, int n, float * out);
