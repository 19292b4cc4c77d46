// The planning language model: a causal Qwen3 decoder with a key/value cache
// of several independent sequences ("KV sets"), prefill of one set, batched
// one-token decode over any sets, and a partial output head.
//
//   LmModel * m = store_require_lm(store, key);       // loaded by the store only
//   m->kv_len[0] = 0;                                  // callers reset the sets they use
//   if (lm_prefill(m, ids, n, 0, logits) != 0) ...;    // -1: does not fit, nothing computed
//   lm_kv_copy(m, 0, 1);                               // shared prompt into set 1
//   int32_t tok[2] = {a, b}, sets[2] = {0, 1};
//   lm_decode_batch(m, tok, sets, 2, rows, 0, 0);      // 2 rows of vocab_size logits
#pragma once

#include "backend.h"
#include "gguf-weights.h"
#include "models/qwen3.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <cstdint>
#include <vector>

enum { LM_MAX_LAYERS = 64, LM_MAX_SETS = 32, LM_GRAPH_NODES = 16384, LM_WINDOW_STEP = 256 };

struct LmConfig {
    int32_t vocab_size = 217204;
    int32_t hidden     = 1024;
    int32_t ffn        = 3072;
    int32_t n_head     = 16;
    int32_t n_kv_head  = 8;
    int32_t head_dim   = 128;
    int32_t n_layer    = 28;
    float   rope_theta = 1000000.0f;
    float   rms_eps    = 1e-6f;
    bool    tied       = true;  // reported only: the head is always the embedding
    int32_t max_seq    = 8192;
};

// What the cached batch-decode graph was built for. Set ids are not part of
// it: they reach the graph as row indices in input tensors.
struct LmBatchKey {
    int32_t window;
    int32_t n_entries;
    int32_t head_first;
    int32_t head_rows;
    bool    use_fa;
    bool    clamp_fp16;
};

struct LmBatchGraph {
    bool           valid;
    LmBatchKey     key;
    int32_t        logit_rows;
    ggml_cgraph *  graph;
    ggml_tensor *  token_ids;   // I32 [N]
    ggml_tensor *  positions;   // I32 [N]
    ggml_tensor *  kv_rows;     // I64 [n_kv_head · N]: flattened cache rows written
    ggml_tensor *  read_rows;   // I32 [window, N]: rows each entry attends over (flash attention)
    ggml_tensor *  head_sets;   // I32 [n_head, N]: KV matrix of each query head (manual attention)
    ggml_tensor *  v_cells;     // I64 [head_dim · n_kv_head · N]: transposed V elements written (manual)
    ggml_tensor *  mask;        // F16 [window, 1, 1, N]
    ggml_tensor *  logits;      // F32 [logit_rows, N]
    ggml_gallocr_t galloc;      // own allocator when the main backend runs every node
    bool           direct;      // allocated by galloc on the main backend
    bool           in_sched;    // the scheduler holds its allocation
    std::vector<int32_t>     stage_pos;
    std::vector<int64_t>     stage_rows;
    std::vector<int32_t>     stage_read;
    std::vector<int32_t>     stage_heads;
    std::vector<int64_t>     stage_cells;
    std::vector<ggml_fp16_t> stage_mask;
};

struct LmModel {
    LmConfig      config;
    ggml_tensor * embed_tokens;  // [hidden, vocab_size], token lookup and output head
    ggml_tensor * norm;          // [hidden] F32
    Qwen3Layer    layers[LM_MAX_LAYERS];

    // Rows head_first .. vocab_size - 1 of the embedding, for audio-code decoding.
    ggml_tensor *         lm_head_phase2;
    ggml_context *        head_ctx;
    ggml_backend_buffer_t head_buffer;
    int32_t               head_first;

    WeightCtx            weights;
    BackendPair          pair;
    ggml_backend_t       backend;
    ggml_backend_t       cpu_backend;
    ggml_backend_sched_t sched;

    bool use_fa;      // flash attention; pipelines clear it when forbidden
    bool clamp_fp16;  // clamp activations to the F16 range

    // Per layer K and V, F16 [head_dim, max_seq, n_kv_head, n_sets]; set s is slice s of dim 3.
    ggml_context *        kv_ctx;
    ggml_backend_buffer_t kv_buffer;
    ggml_tensor *         kv_k[LM_MAX_LAYERS];
    ggml_tensor *         kv_v[LM_MAX_LAYERS];
    ggml_tensor *         kv_k_set[LM_MAX_SETS][LM_MAX_LAYERS];  // [head_dim, max_seq, n_kv_head]
    ggml_tensor *         kv_v_set[LM_MAX_SETS][LM_MAX_LAYERS];
    // Without flash attention V is held transposed in the same bytes,
    // [max_seq, head_dim, n_kv_head, n_sets], so that both attention products
    // are plain matrix products. The layout follows use_fa; a switch with
    // filled sets transposes them.
    ggml_tensor *         kv_vt[LM_MAX_LAYERS];
    ggml_tensor *         kv_vt_set[LM_MAX_SETS][LM_MAX_LAYERS];  // [max_seq, head_dim, n_kv_head]
    bool                  v_trans;
    int32_t               kv_len[LM_MAX_SETS];  // positions filled per set
    int32_t               n_sets;

    GraphArena arena_prefill;  // two or more tokens
    GraphArena arena_one;      // one-token prefills
    GraphArena arena_batch;    // the cached batch-decode graph

    LmBatchGraph batch;

    double forward_ms;  // time spent in lm_prefill and lm_decode_batch, for benchmarks
};

// model must be zeroed-constructed (LmModel{}). max_seq > 0 replaces the
// configured context; n_sets < 1 counts as 1. On false the caller frees the
// record with lm_model_free.
bool lm_model_load(LmModel * model, const char * path, int max_seq, int n_sets);
// Releases everything the record holds and resets it. Accepts null.
void lm_model_free(LmModel * model);

LmConfig lm_config_read(const GgufFile * f);
// First "key" in the JSON text, then its colon; the number after it, else def.
int32_t  lm_config_int(const char * json, const char * key, int32_t def);
float    lm_config_float(const char * json, const char * key, float def);

// False after its FATAL line when the cache cannot be allocated.
bool lm_model_kv_alloc(LmModel * model, int n_sets);

// Builds lm_head_phase2 from rows first_row .. vocab_size - 1; false when
// that range is empty or the whole vocabulary, or it cannot be allocated.
bool lm_partial_head(LmModel * model, int first_row);

// The whole K and V slices of set src onto set dst, and its length.
void lm_kv_copy(LmModel * model, int src, int dst);

// Attention span for a sequence of len positions: the next multiple of 256, at most max_seq.
int lm_window(int len, int max_seq);

// Appends T >= 1 tokens to set `set`; logits receives vocab_size floats for
// the last one. 0, or -1 (with an ERROR line, nothing computed or changed)
// when the set has no room for them.
int lm_prefill(LmModel * model, const int32_t * ids, int T, int set, float * logits);

// Appends ids[i] to set sets[i] for each of the n entries (distinct sets, any
// order) and writes n rows of logits, row i for entry i. With head_rows > 0
// and a partial head a row holds head_rows floats (ids head_first ..);
// otherwise vocab_size. -1 with an ERROR line, nothing changed, when a set
// has no room or a set id is out of range.
int lm_decode_batch(LmModel * model, const int32_t * ids, const int32_t * sets, int n, float * logits,
                    int head_first, int head_rows);

// Floats per row that lm_decode_batch writes for these head arguments.
int lm_logit_rows(const LmModel * model, int head_rows);

// Attention of layer l over one set for the prefill graph: writes K and V
// of the T tokens at kv_rows, then attends over the first `window` rows.
// [hidden, T], or [hidden, 1] for the last token alone with last_only.
ggml_tensor * lm_attention(ggml_context * ctx, ggml_cgraph * gf, const LmModel * model, int l, ggml_tensor * x,
                           ggml_tensor * positions, ggml_tensor * mask, ggml_tensor * kv_rows, int set, int window,
                           int T, bool last_only);
