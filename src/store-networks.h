#pragma once

// The store's typed operations: one require per kind of network, and the
// per-file caches of tokenizers, metadata state machines, DiT metadata and
// silence latents.

#include "models/dit.h"
#include "store.h"

#include <cstdint>
#include <vector>

struct BpeTokenizer;
struct MetaFsm;
struct TextEncoder;
struct CondEncoder;
struct FsqTokenizer;
struct FsqDetokenizer;
struct VaeEncoder;
struct VaeDecoder;
struct LmModel;

enum { DIT_SILENCE_FRAMES = 15000, DIT_SILENCE_VALUES = 15000 * 64 };

struct DitMeta {
    DitConfig          config;
    std::vector<float> silence_latent;      // 15000 frames of 64 channels
    std::vector<float> null_condition_emb;  // empty when the file has none
    bool               is_turbo;
};

// Null when the load fails (the loader has said why).
LmModel *        store_require_lm(Store * s, const ModelKey & key);
TextEncoder *    store_require_text_enc(Store * s, const ModelKey & key);
CondEncoder *    store_require_cond_enc(Store * s, const ModelKey & key);
DitModel *       store_require_dit(Store * s, const ModelKey & key);
FsqTokenizer *   store_require_fsq_tok(Store * s, const ModelKey & key);
FsqDetokenizer * store_require_fsq_detok(Store * s, const ModelKey & key);
VaeEncoder *     store_require_vae_enc(Store * s, const ModelKey & key);
VaeDecoder *     store_require_vae_dec(Store * s, const ModelKey & key);

// Cached until store_free; null on failure (not remembered).
BpeTokenizer * store_bpe(Store * s, const char * path);
// The first vocabulary size asked for builds it; later calls answer the same machine.
MetaFsm *      store_fsm(Store * s, const char * path, int32_t vocab_size);
DitMeta *      store_dit_meta(Store * s, const char * path);
// DIT_SILENCE_VALUES floats.
const float *  store_silence_latent(Store * s, const char * path);

// The silence latent of an open DiT file into out, or false with its line:
// the tensor must be F32 and hold at least DIT_SILENCE_VALUES values.
bool dit_read_silence(const GgufFile * f, const char * path, std::vector<float> * out);
