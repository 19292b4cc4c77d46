// Scalar reference of the Qwen3-family networks, written independently of
// the ggml graphs: reads the GGUF file itself, accumulates in double.
#pragma once

#include "models/qwen3.h"

#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

struct RefFile {
    gguf_context *  gguf = nullptr;
    ggml_context *  meta = nullptr;
    const uint8_t * base = nullptr;
    size_t          size = 0;
    size_t          data_offset = 0;
};

bool ref_open(RefFile * f, const char * path);
void ref_close(RefFile * f);
bool ref_has(const RefFile & f, const std::string & name);
// Whole tensor as floats, ne0 fastest.
std::vector<float> ref_tensor(const RefFile & f, const std::string & name);

// Activations: T rows of width floats, row after row (ggml [width, T]).
typedef std::vector<double> RefMat;

// 0 allows, anything else forbids query i attending key j.
typedef bool (*RefMaskFn)(int i, int j, int window);
bool ref_mask_open(int i, int j, int window);
bool ref_mask_causal(int i, int j, int window);
bool ref_mask_window(int i, int j, int window);

// y = W x (+ b): W stored [in, out].
RefMat ref_linear(const RefFile & f, const std::string & w, const char * b, const RefMat & x, int T);
RefMat ref_rms_norm(const RefFile & f, const std::string & w, const RefMat & x, int T, float eps);
RefMat ref_layer(const RefFile & f, const Qwen3Config & cfg, const std::string & prefix, const RefMat & x, int T,
                 RefMaskFn mask, int window);

std::vector<float> ref_text_enc_forward(const RefFile & f, const Qwen3Config & cfg, const std::vector<int32_t> & ids);

// Condition sequence: lyric rows, timbre row (when timbre frames are given), caption rows.
std::vector<float> ref_cond_enc(const RefFile & f, const Qwen3Config & lyric, const Qwen3Config & timbre,
                                const std::vector<float> & caption, int S, const std::vector<float> & lyric_embed,
                                int L, const std::vector<float> & timbre_frames, int T, bool has_special);

// The six projected values of one group of 5 frames.
std::vector<double> ref_fsq_project(const RefFile & f, const Qwen3Config & cfg, const float * frames);
// 5 frames of latent floats for six dequantised values.
std::vector<float> ref_fsq_detok(const RefFile & f, const Qwen3Config & cfg, const float z[6]);

// Relative RMS difference |a - b| / |b|.
double ref_rel_err(const float * a, const float * b, size_t n);

// The planning language model ("model.embed_tokens.weight", "model.layers.%d.*",
// "model.norm.weight"; the head is the embedding), one token at a time over
// a cache of keys and values per sequence.
struct RefLmLayer {
    std::vector<float> in_norm, post_norm, q, k, v, o, q_norm, k_norm, gate, up, down;
};
struct RefLm {
    Qwen3Config             cfg;
    int                     vocab = 0;
    std::vector<float>      embed, norm;
    std::vector<RefLmLayer> layers;
};
struct RefLmSeq {
    std::vector<RefMat> k, v;  // per layer: positions × n_kv_head × head_dim
    int                 len = 0;
};
void ref_lm_load(RefLm * lm, const RefFile & f, const Qwen3Config & cfg, int vocab);
// Appends token; with logits, the logits of ids head_first .. vocab - 1 for the next position.
void ref_lm_step(const RefLm & lm, RefLmSeq & seq, int32_t token, int head_first, std::vector<double> * logits);
