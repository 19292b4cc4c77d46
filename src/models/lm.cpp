/*
 * Runs a Qwen3 decoder over a KV cache divided into independent sets, each with its own fill
 * length. Loading reads the configuration from the GGUF metadata, checks it and the tensor shapes,
 * and only then allocates weights, cache and graph arenas. Prefill appends a run of tokens to one
 * set and returns the last token's logits; batch decode appends one token to each of several
 * distinct sets through a graph kept between calls. Both first bring the V cache into the layout
 * the current attention path reads, and both advance the fill lengths only after the graph has
 * run. The scheduler is shared, so a batch graph allocated in it is dropped when prefill needs it.
 */
#include "models/lm.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

// ---- configuration ----------------------------------------------------------

// Start of the value of "key" in a JSON text: after the first quoted
// occurrence of the name, its colon and blanks. No nesting is understood.
static const char * config_value(const char * json, const char * key) {
    char quoted[128];
    // The quotes belong to the search text, so looking for hidden does not stop at hidden_size.
    snprintf(quoted, sizeof(quoted), "\"%s\"", key);
    const char * p = strstr(json, quoted);
    if (!p) return nullptr;
    p = strchr(p + strlen(quoted), ':');
    if (!p) return nullptr;
    p++;
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// The default applies only when the key is absent. A key whose value is not a number, such as
// null, gives 0, because strtol converts nothing.
int32_t lm_config_int(const char * json, const char * key, int32_t def) {
    const char * p = config_value(json, key);
    return p ? (int32_t) strtol(p, nullptr, 10) : def;
}

float lm_config_float(const char * json, const char * key, float def) {
    const char * p = config_value(json, key);
    return p ? strtof(p, nullptr) : def;
}

// Every field starts at its LmConfig default and is passed back in as the fallback, so a key
// missing from the text leaves that one default in place. max_seq is not read here; lm_model_load
// sets it from its argument.
LmConfig lm_config_read(const GgufFile * f) {
    LmConfig c;
    const char * json = gf_get_str(f->gguf, "melvane.config_json");
    if (!json || !*json) {
        fprintf(stderr, "[LM-Config] No melvane.config_json, using 0.6B defaults\n");
        return c;
    }
    c.vocab_size = lm_config_int(json, "vocab_size", c.vocab_size);
    c.hidden     = lm_config_int(json, "hidden_size", c.hidden);
    c.ffn        = lm_config_int(json, "intermediate_size", c.ffn);
    c.n_head     = lm_config_int(json, "num_attention_heads", c.n_head);
    c.n_kv_head  = lm_config_int(json, "num_key_value_heads", c.n_kv_head);
    c.head_dim   = lm_config_int(json, "head_dim", c.head_dim);
    c.n_layer    = lm_config_int(json, "num_hidden_layers", c.n_layer);
    c.rope_theta = lm_config_float(json, "rope_theta", c.rope_theta);
    c.rms_eps    = lm_config_float(json, "rms_norm_eps", c.rms_eps);
    // An absent key keeps the default; a present one counts as true only if its value begins with
    // the letters true.
    if (const char * p = config_value(json, "tie_word_embeddings")) c.tied = strncmp(p, "true", 4) == 0;
    fprintf(stderr, "[LM-Config] %dL, H=%d, V=%d, Nh=%d, Nkv=%d, D=%d, tied=%d\n", c.n_layer, c.hidden,
            c.vocab_size, c.n_head, c.n_kv_head, c.head_dim, c.tied ? 1 : 0);
    return c;
}

// Reduces the model configuration to what the shared Qwen3 code takes. The vocabulary size has no
// place in it, which is why check_config tests that value separately.
static Qwen3Config qwen3_config(const LmConfig & c) {
    Qwen3Config q{};
    q.hidden = c.hidden;
    q.ffn = c.ffn;
    q.n_head = c.n_head;
    q.n_kv_head = c.n_kv_head;
    q.head_dim = c.head_dim;
    q.n_layer = c.n_layer;
    q.rope_theta = c.rope_theta;
    q.rms_eps = c.rms_eps;
    q.causal = true;
    return q;
}

// ---- loading ----------------------------------------------------------------

// One stored tensor against the shape the configuration implies; false with
// one line naming it.
static bool check_shape(const GgufFile * f, const char * name, int64_t ne0, int64_t ne1) {
    const ggml_tensor * t = ggml_get_tensor(f->meta, name);
    if (!t) {
        fprintf(stderr, "[LM-Load] FATAL: tensor %s missing\n", name);
        return false;
    }
    // ne1 = 0 marks a vector. ggml sets unused dimensions to 1, so a norm of width 1024 is stored
    // as [1024, 1, 1, 1] and has to be compared with 1, not 0.
    const int64_t want1 = ne1 > 0 ? ne1 : 1;
    if (t->ne[0] != ne0 || t->ne[1] != want1 || t->ne[2] != 1 || t->ne[3] != 1) {
        fprintf(stderr, "[LM-Load] FATAL: tensor %s is [%lld, %lld, %lld], config wants [%lld, %lld]\n", name,
                (long long) t->ne[0], (long long) t->ne[1], (long long) t->ne[2], (long long) ne0, (long long) want1);
        return false;
    }
    return true;
}

// A value that would reach a ggml assertion or a division, named by its
// key in the configuration text; false after one line.
static bool check_config(const LmConfig & c) {
    static const Qwen3ConfigNames keys = {"hidden_size", "intermediate_size", "num_attention_heads",
                                          "num_key_value_heads", "head_dim", "num_hidden_layers",
                                          "rope_theta", "rms_norm_eps"};
    // An empty string means no fault. The vocabulary size is tested first, and the other values go
    // to the shared check along with the key names, so that a message uses the words of the
    // configuration text.
    const std::string fault = c.vocab_size < 1 ? "vocab_size " + std::to_string(c.vocab_size) + " is below 1"
                                               : qwen3_config_fault(qwen3_config(c), &keys);
    if (fault.empty()) return true;
    fprintf(stderr, "[LM-Load] FATAL: invalid config: %s\n", fault.c_str());
    return false;
}

// Derives every expected shape from the configuration, input width first as ggml orders it. With
// hidden 1024, 16 heads, 8 KV heads and head_dim 128, q_proj must be [1024, 2048], k_proj and
// v_proj [1024, 1024], and o_proj [2048, 1024]. The products are taken in 64 bits so that large
// settings do not overflow.
static bool check_tensors(const GgufFile * f, const LmConfig & c) {
    const int64_t H = c.hidden, q_dim = (int64_t) c.n_head * c.head_dim, kv_dim = (int64_t) c.n_kv_head * c.head_dim;
    if (!check_shape(f, "model.embed_tokens.weight", H, c.vocab_size)) return false;
    if (!check_shape(f, "model.norm.weight", H, 0)) return false;
    const struct { const char * suffix; int64_t ne0, ne1; } shapes[] = {
        {"input_layernorm.weight", H, 0},
        {"post_attention_layernorm.weight", H, 0},
        {"self_attn.q_proj.weight", H, q_dim},
        {"self_attn.k_proj.weight", H, kv_dim},
        {"self_attn.v_proj.weight", H, kv_dim},
        {"self_attn.o_proj.weight", q_dim, H},
        {"self_attn.q_norm.weight", c.head_dim, 0},
        {"self_attn.k_norm.weight", c.head_dim, 0},
        {"mlp.gate_proj.weight", H, c.ffn},
        {"mlp.up_proj.weight", H, c.ffn},
        {"mlp.down_proj.weight", c.ffn, H},
    };
    // The first mismatch ends the check, so one message is printed even if several tensors differ.
    for (int i = 0; i < c.n_layer; i++) {
        for (const auto & s : shapes) {
            char name[160];
            snprintf(name, sizeof(name), "model.layers.%d.%s", i, s.suffix);
            if (!check_shape(f, name, s.ne0, s.ne1)) return false;
        }
    }
    return true;
}

// Each failure after the file is opened closes it, but the backends and whatever else was created
// stay in m, where lm_model_free finds them. A max_seq of 0 or less keeps the configured length,
// and an n_sets below 1 becomes 1.
bool lm_model_load(LmModel * m, const char * path, int max_seq, int n_sets) {
    m->pair = backend_init("LM");
    m->backend = m->pair.main;
    m->cpu_backend = m->pair.cpu;
    m->sched = backend_create_sched(m->pair, 8192);
    m->use_fa = m->pair.accel;
    m->clamp_fp16 = false;

    GgufFile gf{};
    if (!gf_open(&gf, path)) {
        fprintf(stderr, "[LM-Load] FATAL: cannot load %s\n", path);
        gf_close(&gf);
        return false;
    }
    m->config = lm_config_read(&gf);
    LmConfig & c = m->config;
    if (max_seq > 0) c.max_seq = max_seq;
    // The layer and set counts later serve as loop bounds for the arrays in m, so both are limited
    // before anything is indexed with them.
    if (c.n_layer < 1 || c.n_layer > LM_MAX_LAYERS) {
        fprintf(stderr, "[LM-Load] FATAL: invalid n_layers=%d (max %d)\n", c.n_layer, LM_MAX_LAYERS);
        gf_close(&gf);
        return false;
    }
    if (n_sets < 1) n_sets = 1;
    if (n_sets > LM_MAX_SETS) {
        fprintf(stderr, "[LM-Load] FATAL: invalid n_sets=%d (max %d)\n", n_sets, LM_MAX_SETS);
        gf_close(&gf);
        return false;
    }
    // The configuration comes first: the shape check multiplies its values, and batch decoding
    // later divides by the KV head count.
    if (!check_config(c) || !check_tensors(&gf, c)) {
        gf_close(&gf);
        return false;
    }

    // The two extra tensors are the embedding matrix and the final norm, which belong to no layer.
    wctx_init(&m->weights, c.n_layer * QWEN3_LAYER_TENSORS + 2);
    m->embed_tokens = gf_load_tensor(&m->weights, &gf, "model.embed_tokens.weight");
    m->norm = gf_load_tensor_f32(&m->weights, &gf, "model.norm.weight");
    for (int i = 0; i < c.n_layer; i++) {
        char prefix[64];
        snprintf(prefix, sizeof(prefix), "model.layers.%d", i);
        qwen3_layer_load(&m->weights, &gf, &m->layers[i], prefix, i);
    }
    // The result is kept in a variable so that the file is closed whether or not the upload
    // succeeded.
    const bool uploaded = wctx_upload(&m->weights, m->backend);
    gf_close(&gf);
    if (!uploaded) return false;

    // The arenas are separate because a graph's tensors live in its arena and are lost when it is
    // reset. The cached batch graph has one to itself, so building a prefill graph does not
    // destroy it.
    return lm_model_kv_alloc(m, n_sets) && graph_arena_init(&m->arena_prefill, LM_GRAPH_NODES) &&
           graph_arena_init(&m->arena_one, LM_GRAPH_NODES) && graph_arena_init(&m->arena_batch, LM_GRAPH_NODES);
}

// Creates one K and one V tensor per layer, [head_dim, max_seq, n_kv_head, n_sets], and views of
// them for single sets. The transposed V is no second copy but another view of the same bytes, so
// only one V layout is valid at a time and v_trans records which.
bool lm_model_kv_alloc(LmModel * m, int n_sets) {
    const LmConfig & c = m->config;
    m->n_sets = n_sets;
    // Each layer needs K, V and the transposed view, plus one view of each per set: with 2 sets
    // that is 3 · (2 + 1) = 9 tensor headers. The context holds headers only; the data comes from
    // the backend buffer below.
    ggml_init_params params = {(size_t) c.n_layer * (n_sets + 1) * 3 * ggml_tensor_overhead() + 1024, nullptr, true};
    m->kv_ctx = ggml_init(params);
    for (int l = 0; l < c.n_layer; l++) {
        ggml_tensor * k = ggml_new_tensor_4d(m->kv_ctx, GGML_TYPE_F16, c.head_dim, c.max_seq, c.n_kv_head, n_sets);
        ggml_tensor * v = ggml_new_tensor_4d(m->kv_ctx, GGML_TYPE_F16, c.head_dim, c.max_seq, c.n_kv_head, n_sets);
        ggml_format_name(k, "kv_k4_%d", l);
        ggml_format_name(v, "kv_v4_%d", l);
        m->kv_k[l] = k;
        m->kv_v[l] = v;
        const size_t e = sizeof(ggml_fp16_t), row = e * c.max_seq;
        // Here a row is max_seq elements long and there are head_dim rows per KV head, the reverse
        // of V. The size per head is the same, so heads and sets begin at the same offsets in both
        // layouts.
        ggml_tensor * vt = ggml_view_4d(m->kv_ctx, v, c.max_seq, c.head_dim, c.n_kv_head, n_sets, row,
                                        row * c.head_dim, v->nb[3], 0);
        ggml_format_name(vt, "kv_vt4_%d", l);
        m->kv_vt[l] = vt;
        for (int s = 0; s < n_sets; s++) {
            m->kv_k_set[s][l] = ggml_view_3d(m->kv_ctx, k, c.head_dim, c.max_seq, c.n_kv_head, k->nb[1], k->nb[2], s * k->nb[3]);
            m->kv_v_set[s][l] = ggml_view_3d(m->kv_ctx, v, c.head_dim, c.max_seq, c.n_kv_head, v->nb[1], v->nb[2], s * v->nb[3]);
            m->kv_vt_set[s][l] = ggml_view_3d(m->kv_ctx, vt, c.max_seq, c.head_dim, c.n_kv_head, vt->nb[1], vt->nb[2], s * vt->nb[3]);
        }
    }
    for (int s = 0; s < n_sets; s++) m->kv_len[s] = 0;
    // All sets are empty at this point, so the layout can simply be declared without moving data.
    m->v_trans = !m->use_fa;
    // Gives memory to the tensors already in the context and binds the views to it, so the views
    // have to be created before this call.
    m->kv_buffer = ggml_backend_alloc_ctx_tensors(m->kv_ctx, m->backend);
    if (!m->kv_buffer) {
        fprintf(stderr, "[LM-KV] FATAL: failed to allocate KV cache\n");
        return false;
    }
    // Positions past the fill length still take part in the products and are masked only
    // afterwards. A NaN left in fresh memory would survive adding minus infinity, so the cache
    // starts at zero.
    ggml_backend_buffer_clear(m->kv_buffer, 0);
    // Two tensors of two bytes per element: 28 layers, 1 set, 1024 positions, 8 KV heads and
    // head_dim 128 give 112.0 MB.
    const double mb = 2.0 * c.n_layer * n_sets * c.max_seq * c.n_kv_head * c.head_dim * 2 / (1024.0 * 1024.0);
    fprintf(stderr, "[LM-KV] Allocated %d sets x %d layers (4D batched), %.1f MB\n", n_sets, c.n_layer, mb);
    return true;
}

// Drops the cached batch graph's allocation, which sits either in its own allocator or in the
// scheduler. Clearing valid makes the next lm_decode_batch rebuild, so this has to run before
// anything the graph points at is freed or reset.
static void batch_release(LmModel * m) {
    LmBatchGraph & b = m->batch;
    if (b.galloc) ggml_gallocr_free(b.galloc);
    b.galloc = nullptr;
    if (b.in_sched && m->sched) ggml_backend_sched_reset(m->sched);
    b.direct = false;
    b.in_sched = false;
    b.valid = false;
}

// The V layout follows the attention path. Filled sets are transposed in
// place, a layer at a time through one scratch copy.
static void kv_match_path(LmModel * m) {
    // Prefill and batch decode both come through here before building or choosing a graph, so a
    // change of use_fa between calls takes effect at that point. Flash attention reads V as
    // stored, the manual path reads it transposed.
    const bool want = !m->use_fa;
    if (m->v_trans == want) return;
    // With every set empty there is nothing to move and only the flag changes. A cached batch
    // graph needs no release in that case, since use_fa is part of its key.
    bool filled = false;
    for (int s = 0; s < m->n_sets; s++) filled = filled || m->kv_len[s] > 0;
    if (filled) {
        // The scheduler is about to be reset for the conversion graph, so a batch graph allocated
        // in it must go first.
        batch_release(m);
        ggml_reset(m->arena_one.ctx);
        ggml_context * ctx = m->arena_one.ctx;
        ggml_cgraph * gf = ggml_new_graph_custom(ctx, LM_GRAPH_NODES, false);
        for (int l = 0; l < m->config.n_layer; l++) {
            // Source and target are the same memory seen in two layouts. The ggml_cont below
            // completes the transposed copy before ggml_cpy writes it back; copying directly would
            // overwrite elements still to be read. All sets of a layer move together, at full
            // max_seq length.
            ggml_tensor * from = want ? m->kv_v[l] : m->kv_vt[l];
            ggml_tensor * to = want ? m->kv_vt[l] : m->kv_v[l];
            ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_cont(ctx, ggml_transpose(ctx, from)), to));
        }
        ggml_backend_sched_reset(m->sched);
        if (!ggml_backend_sched_alloc_graph(m->sched, gf)) {
            fprintf(stderr, "[LM] FATAL: failed to allocate graph (KV layout)\n");
            exit(1);
        }
        ggml_backend_sched_graph_compute(m->sched, gf);
    }
    // The flag changes only once the data is in the new layout, because the attention builders
    // choose their cache views by it.
    m->v_trans = want;
}

// The batch graph goes first, since releasing it may still reset the scheduler, and the backends
// go last, after the buffers and scheduler that depend on them. The closing assignment clears the
// handles, leaving no dangling pointers in m.
void lm_model_free(LmModel * m) {
    if (!m) return;
    batch_release(m);
    graph_arena_free(&m->arena_prefill);
    graph_arena_free(&m->arena_one);
    graph_arena_free(&m->arena_batch);
    if (m->sched) ggml_backend_sched_free(m->sched);
    if (m->head_buffer) ggml_backend_buffer_free(m->head_buffer);
    if (m->head_ctx) ggml_free(m->head_ctx);
    if (m->kv_buffer) ggml_backend_buffer_free(m->kv_buffer);
    if (m->kv_ctx) ggml_free(m->kv_ctx);
    // Weights before the backends: their buffer belongs to the main backend.
    wctx_free(&m->weights);
    if (m->pair.main) backend_release(m->pair);
    *m = LmModel{};
}

// Copies the embedding rows from first_row to the end into a smaller output head. With a
// vocabulary of 1000 and first_row 900 it has 100 rows. A first_row of 0 or of 1000 is refused and
// leaves an existing head untouched, while a failed allocation leaves no partial head at all.
bool lm_partial_head(LmModel * m, int first_row) {
    const LmConfig & c = m->config;
    const int rows = c.vocab_size - first_row;
    if (rows < 1 || rows > c.vocab_size - 1) return false;
    // A second call replaces the first head instead of leaking it; the cached batch graph may point at it.
    batch_release(m);
    if (m->head_buffer) ggml_backend_buffer_free(m->head_buffer);
    if (m->head_ctx) ggml_free(m->head_ctx);
    m->head_buffer = nullptr;
    m->head_ctx = nullptr;
    m->lm_head_phase2 = nullptr;
    ggml_init_params params = {ggml_tensor_overhead(), nullptr, true};
    m->head_ctx = ggml_init(params);
    // Using the embedding's own type gives both tensors the same row size, so rows can be moved as
    // raw bytes even when they are quantized.
    m->lm_head_phase2 = ggml_new_tensor_2d(m->head_ctx, m->embed_tokens->type, c.hidden, rows);
    ggml_set_name(m->lm_head_phase2, "lm_head_phase2");
    m->head_buffer = ggml_backend_alloc_ctx_tensors(m->head_ctx, m->backend);
    if (!m->head_buffer) {
        fprintf(stderr, "[LM] WARNING: failed to allocate partial head buffer, using full vocab\n");
        // The pointer must be null again, because lm_logit_rows and batch_build take a non-null
        // lm_head_phase2 to mean that the partial head is usable.
        ggml_free(m->head_ctx);
        m->head_ctx = nullptr;
        m->lm_head_phase2 = nullptr;
        return false;
    }
    ggml_backend_buffer_set_usage(m->head_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t row_bytes = m->embed_tokens->nb[1], bytes = (size_t) rows * row_bytes;
    std::vector<uint8_t> host(bytes, 0);
    // Rows are contiguous, so one read at the offset of first_row fetches them all; the data
    // passes through host memory on its way to the new buffer.
    ggml_backend_tensor_get(m->embed_tokens, host.data(), (size_t) first_row * row_bytes, bytes);
    ggml_backend_tensor_set(m->lm_head_phase2, host.data(), 0, bytes);
    // Kept so that batch_build can turn a vocabulary index into a row of this shorter matrix.
    m->head_first = first_row;
    fprintf(stderr, "[LM] Partial head: %d rows (%d..%d), %.1f MB\n", rows, first_row, c.vocab_size,
            bytes / (1024.0 * 1024.0));
    return true;
}

// Copies the set's full max_seq length, not just the filled part, and then its fill length.
// Copying through the plain V view is right in either layout, because both views of a set cover
// the same bytes.
void lm_kv_copy(LmModel * m, int src, int dst) {
    assert(src >= 0 && src < m->n_sets && dst >= 0 && dst < m->n_sets);
    if (src == dst) return;
    for (int l = 0; l < m->config.n_layer; l++) {
        ggml_backend_tensor_copy(m->kv_k_set[src][l], m->kv_k_set[dst][l]);
        ggml_backend_tensor_copy(m->kv_v_set[src][l], m->kv_v_set[dst][l]);
    }
    m->kv_len[dst] = m->kv_len[src];
}

// Rounds the length up to a whole number of steps and caps it at max_seq. If the step were 256,
// lengths 1 to 256 would give 256 and 257 would give 512. The window is part of the batch key, so
// coarse steps let one graph serve many successive tokens.
int lm_window(int len, int max_seq) {
    int w = (len + LM_WINDOW_STEP - 1) / LM_WINDOW_STEP * LM_WINDOW_STEP;
    return w < max_seq ? w : max_seq;
}

// The number of floats lm_decode_batch writes per entry, for sizing the caller's buffer. The
// condition has to match the choice of head in batch_build: without a partial head, a request for
// fewer rows still yields the full vocabulary.
int lm_logit_rows(const LmModel * m, int head_rows) {
    return head_rows > 0 && m->lm_head_phase2 ? head_rows : m->config.vocab_size;
}

// ---- graphs -----------------------------------------------------------------

static ggml_tensor * clamp_f16(ggml_context * ctx, ggml_tensor * x, bool on) {
    // 65504 is the largest finite F16 value; anything much beyond it would become infinite when
    // stored in half precision.
    return on ? ggml_clamp(ctx, x, -65504.0f, 65504.0f) : x;
}

static ggml_tensor * input(ggml_context * ctx, ggml_type type, std::initializer_list<int64_t> ne, const char * name) {
    // Dimensions are listed fastest first. The input flag tells the graph allocator that the
    // tensor is filled from outside before the graph runs.
    ggml_tensor * t = ggml_new_tensor(ctx, type, (int) ne.size(), ne.begin());
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Attention of T consecutive tokens of one set. The new K and V are written into the cache inside
// the graph, and the first window positions are then read back, so earlier and new tokens are
// handled alike.
ggml_tensor * lm_attention(ggml_context * ctx, ggml_cgraph * gf, const LmModel * m, int l, ggml_tensor * x,
                           ggml_tensor * positions, ggml_tensor * mask, ggml_tensor * kv_rows, int set, int window,
                           int T, bool last_only) {
    const LmConfig & c = m->config;
    const Qwen3Layer & layer = m->layers[l];
    const int hd = c.head_dim, nkv = c.n_kv_head;
    ggml_tensor *Q, *K, *V;
    qwen3_qkv(ctx, qwen3_config(c), layer, x, positions, T, &Q, &K, &V);
    V = clamp_f16(ctx, V, m->clamp_fp16);

    // Rows of the set are positions: the new tokens go in as [head_dim, T, n_kv_head].
    ggml_tensor * k_set = m->kv_k_set[set][l];
    ggml_tensor * kw = ggml_set_rows(ctx, k_set, ggml_permute(ctx, K, 0, 2, 1, 3), kv_rows);
    ggml_build_forward_expand(gf, kw);
    // The view is taken from the result of the write, not from k_set. That makes the read depend
    // on the write; a view of k_set would let the graph read the rows before they are filled.
    ggml_tensor * k = ggml_view_3d(ctx, kw, hd, window, nkv, k_set->nb[1], k_set->nb[2], 0);
    ggml_tensor * v;
    if (m->v_trans) {
        // Transposed, a position is one element in each of head_dim · n_kv_head rows.
        ggml_tensor * vt_set = m->kv_vt_set[set][l];
        ggml_tensor * cells = ggml_view_3d(ctx, vt_set, 1, c.max_seq, (int64_t) hd * nkv, sizeof(ggml_fp16_t),
                                           vt_set->nb[1], 0);
        // V arrives as [head_dim, n_kv_head, T] and is permuted to [T, head_dim, n_kv_head], so
        // that each channel has its T new elements side by side. The ggml_cont is needed because a
        // reshape requires contiguous data.
        ggml_tensor * src = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, V, 1, 2, 0, 3)), 1, T, (int64_t) hd * nkv);
        ggml_tensor * vw = ggml_set_rows(ctx, cells, src, kv_rows);
        ggml_build_forward_expand(gf, vw);
        v = ggml_view_3d(ctx, vw, window, hd, nkv, vt_set->nb[1], vt_set->nb[2], 0);
    } else {
        ggml_tensor * v_set = m->kv_v_set[set][l];
        ggml_tensor * vw = ggml_set_rows(ctx, v_set, ggml_permute(ctx, V, 0, 2, 1, 3), kv_rows);
        ggml_build_forward_expand(gf, vw);
        v = ggml_view_3d(ctx, vw, hd, window, nkv, v_set->nb[1], v_set->nb[2], 0);
    }
    ggml_tensor * q = ggml_permute(ctx, Q, 0, 2, 1, 3);
    int n_q = T;
    if (last_only && T > 1) {
        // Keeps the query of the last token only, with the head and token strides already swapped
        // as the permute above would do. For T = 5 both views start 4 tokens in. The K and V of
        // all T tokens have been written by now, so the cache stays complete.
        q = ggml_view_3d(ctx, Q, hd, 1, c.n_head, Q->nb[2], Q->nb[1], (size_t) (T - 1) * Q->nb[2]);
        mask = ggml_view_2d(ctx, mask, mask->ne[0], 1, mask->nb[1], (size_t) (T - 1) * mask->nb[1]);
        n_q = 1;
    }
    const float scale = 1.0f / sqrtf((float) hd);
    // The cache is F16 already, so nothing is cast.
    ggml_tensor * o = m->v_trans ? qwen3_attention_manual_vt(ctx, q, k, v, mask, scale)
                                 : qwen3_attention(ctx, q, k, v, mask, scale, true);
    return ggml_mul_mat(ctx, layer.o_proj, ggml_reshape_2d(ctx, o, c.n_head * hd, n_q));
}

// Flattened row of position p, KV head h, set s in a [head_dim, max_seq, n_kv_head, n_sets] cache.
static int64_t kv_row(const LmConfig & c, int p, int h, int s) {
    // With max_seq 100 and 4 KV heads, position 7 of head 2 in set 1 is row 7 + 100 · (2 + 4 · 1)
    // = 607.
    return p + (int64_t) c.max_seq * (h + (int64_t) c.n_kv_head * s);
}

// Attention of N single tokens, entry i over its own set. Writes go to
// flattened cache rows (kv_rows) or transposed V cells (v_cells); flash
// attention reads through row indices (read_rows), the manual path picks each
// query head's KV matrix by index (head_sets). Either way one graph serves
// any set ids.
static ggml_tensor * lm_attention_batch(ggml_context * ctx, ggml_cgraph * gf, LmModel * m, int l, ggml_tensor * x,
                                        LmBatchGraph & b, int window, int N) {
    const LmConfig & c = m->config;
    const Qwen3Layer & layer = m->layers[l];
    const int hd = c.head_dim, nkv = c.n_kv_head;
    ggml_tensor *Q, *K, *V;
    qwen3_qkv(ctx, qwen3_config(c), layer, x, b.positions, N, &Q, &K, &V);
    V = b.key.clamp_fp16 ? ggml_clamp(ctx, V, -65504.0f, 65504.0f) : ggml_cont(ctx, V);

    const ggml_tensor * K4 = m->kv_k[l];
    const int64_t total_rows = (int64_t) c.max_seq * nkv * m->n_sets;
    // The rows of K run over the KV heads of entry 0, then those of entry 1 and so on, the same
    // order in which lm_decode_batch fills stage_rows.
    ggml_tensor * kw = ggml_set_rows(ctx, ggml_reshape_2d(ctx, m->kv_k[l], hd, total_rows),
                                     ggml_reshape_2d(ctx, K, hd, (int64_t) nkv * N), b.kv_rows);
    ggml_build_forward_expand(gf, kw);
    const float scale = 1.0f / sqrtf((float) hd);
    ggml_tensor * o;
    if (b.key.use_fa) {
        ggml_tensor * vw = ggml_set_rows(ctx, ggml_reshape_2d(ctx, m->kv_v[l], hd, total_rows),
                                         ggml_reshape_2d(ctx, V, hd, (int64_t) nkv * N), b.kv_rows);
        ggml_build_forward_expand(gf, vw);
        // Row r of head h is position r of set r / (n_kv_head · max_seq): the set offset folds into the row.
        const int64_t rows = (int64_t) (m->n_sets - 1) * nkv * c.max_seq + c.max_seq;
        // The heads' views overlap on purpose: each starts one head further on and reaches into
        // the last set. With 2 sets, 4 KV heads and max_seq 100 a view has 500 rows; head 3 starts
        // at row 300 and ends at 800, exactly the end of the cache.
        ggml_tensor * k = ggml_view_3d(ctx, kw, hd, rows, nkv, K4->nb[1], K4->nb[2], 0);
        ggml_tensor * v = ggml_view_3d(ctx, vw, hd, rows, nkv, K4->nb[1], K4->nb[2], 0);
        ggml_tensor * q = ggml_permute(ctx, ggml_reshape_4d(ctx, Q, hd, c.n_head, 1, N), 0, 2, 1, 3);
        o = ggml_flash_attn_ext_rows(ctx, q, k, v, b.mask, b.read_rows, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(o, GGML_PREC_F32);
    } else {
        // Every KV head of every set is one matrix: K [head_dim, window] and
        // transposed V [window, head_dim]. Query head h of entry i uses matrix
        // head_sets[i][h] = set · n_kv_head + h / (n_head / n_kv_head).
        const ggml_tensor * VT = m->kv_vt[l];
        // In the transposed layout one V vector is spread over head_dim rows, so the cache is
        // treated as single elements, each with its own index. With max_seq 100, head_dim 4 and 2
        // KV heads, element 3 of head 1 in set 1 at position 7 is cell 7 + 100 · (3 + 4 · (1 + 2 ·
        // 1)) = 1507.
        ggml_tensor * vw = ggml_set_rows(ctx, ggml_reshape_2d(ctx, m->kv_vt[l], 1, ggml_nelements(VT)),
                                         ggml_reshape_2d(ctx, V, 1, (int64_t) hd * nkv * N), b.v_cells);
        ggml_build_forward_expand(gf, vw);
        const int64_t mats = (int64_t) nkv * m->n_sets;
        ggml_tensor * k = ggml_view_3d(ctx, kw, hd, window, mats, K4->nb[1], K4->nb[2], 0);
        ggml_tensor * vt = ggml_view_3d(ctx, vw, window, hd, mats, VT->nb[1], VT->nb[2], 0);
        ggml_tensor * s = ggml_mul_mat_id(ctx, k, Q, b.head_sets);  // [window, n_head, N]
        // The scores are reshaped to [window, 1, n_head, N] so that the mask [window, 1, 1, N]
        // applies to all heads of an entry while each entry keeps its own.
        ggml_tensor * p = ggml_soft_max_ext(ctx, ggml_reshape_4d(ctx, s, window, 1, c.n_head, N), b.mask, scale, 0.0f);
        o = ggml_mul_mat_id(ctx, vt, ggml_reshape_3d(ctx, p, window, c.n_head, N), b.head_sets);  // [head_dim, n_head, N]
    }
    return ggml_mul_mat(ctx, layer.o_proj, ggml_reshape_2d(ctx, o, c.n_head * hd, N));
}

// Residual block around an attention result; the MLP half is shared by both graphs.
static ggml_tensor * layer_tail(ggml_context * ctx, const LmModel * m, const Qwen3Layer & layer, ggml_tensor * x,
                                ggml_tensor * attn, bool clamp) {
    // x and attn must hold the same number of tokens, which is why lm_prefill cuts x to the last
    // token in the final layer.
    x = clamp_f16(ctx, ggml_add(ctx, x, attn), clamp);
    ggml_tensor * h = qwen3_rms_norm(ctx, x, layer.post_attention_norm, m->config.rms_eps);
    return clamp_f16(ctx, ggml_add(ctx, x, qwen3_mlp(ctx, layer, h)), clamp);
}

// Appends T tokens to a set after what it already holds, so a long prompt may be fed in several
// calls. logits needs room for vocab_size floats and receives the last token's only. Bad arguments
// return -1 and leave the set unchanged; a graph that cannot be allocated ends the process.
int lm_prefill(LmModel * m, const int32_t * ids, int T, int set, float * logits) {
    const auto t0 = std::chrono::steady_clock::now();
    const LmConfig & c = m->config;
    // The scheduler is reset further down, which would take away this graph's memory. A batch
    // graph with its own allocator is unaffected and stays cached.
    if (m->batch.in_sched) batch_release(m);
    if (set < 0 || set >= m->n_sets) {
        fprintf(stderr, "[LM-Forward] ERROR: set %d out of range (n_sets %d)\n", set, m->n_sets);
        return -1;
    }
    if (T < 1) {
        fprintf(stderr, "[LM-Forward] ERROR: %d tokens\n", T);
        return -1;
    }
    const int L = m->kv_len[set];
    if (L + T > c.max_seq) {
        fprintf(stderr, "[LM-Forward] ERROR: kv_len %d > max_seq %d\n", L + T, c.max_seq);
        return -1;
    }
    kv_match_path(m);
    const int window = lm_window(L + T, c.max_seq);
    GraphArena & arena = T <= 1 ? m->arena_one : m->arena_prefill;
    ggml_reset(arena.ctx);
    ggml_context * ctx = arena.ctx;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, LM_GRAPH_NODES, false);

    ggml_tensor * t_pos = input(ctx, GGML_TYPE_I32, {T}, "positions");
    ggml_tensor * t_mask = input(ctx, GGML_TYPE_F16, {window, T}, "causal_mask");
    ggml_tensor * t_ids = input(ctx, GGML_TYPE_I32, {T}, "token_ids");
    ggml_tensor * t_rows = input(ctx, GGML_TYPE_I64, {T}, "kv_rows");

    ggml_tensor * x = ggml_get_rows(ctx, m->embed_tokens, t_ids);
    for (int l = 0; l < c.n_layer; l++) {
        const Qwen3Layer & layer = m->layers[l];
        ggml_tensor * h = qwen3_rms_norm(ctx, x, layer.input_norm, c.rms_eps);
        // Only the last token's output is wanted: the last layer writes every
        // token's K and V, then carries on with that token alone.
        const bool last = l == c.n_layer - 1;
        ggml_tensor * a = lm_attention(ctx, gf, m, l, h, t_pos, t_mask, t_rows, set, window, T, last);
        if (last && T > 1) x = ggml_view_2d(ctx, x, c.hidden, 1, x->nb[1], (size_t) (T - 1) * x->nb[1]);
        x = layer_tail(ctx, m, layer, x, a, m->clamp_fp16);
    }
    x = qwen3_rms_norm(ctx, x, m->norm, c.rms_eps);
    // The embedding matrix serves as the output head here, always in full; the partial head is
    // used by batch decoding alone.
    ggml_tensor * out = ggml_mul_mat(ctx, m->embed_tokens, x);
    ggml_set_name(out, "logits");
    ggml_set_output(out);
    ggml_build_forward_expand(gf, out);

    ggml_backend_sched_reset(m->sched);
    if (!ggml_backend_sched_alloc_graph(m->sched, gf)) {
        fprintf(stderr, "[LM] FATAL: failed to allocate graph (prefill, %d tokens)\n", T);
        exit(1);
    }
    std::vector<int32_t> pos(T);
    std::vector<int64_t> rows(T);
    // A token's position is also its cache row. With 10 tokens stored and T = 3, both lists are
    // 10, 11, 12.
    for (int t = 0; t < T; t++) pos[t] = rows[t] = L + t;
    std::vector<ggml_fp16_t> mask((size_t) window * T);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    // Token t sees everything stored plus the new tokens up to itself. With L = 10, row 1 opens
    // columns 0 to 11 and shuts the rest, including the unused tail of the window.
    for (int t = 0; t < T; t++)
        for (int j = 0; j < window; j++) mask[(size_t) t * window + j] = j <= L + t ? open : shut;
    // Input data can be set only now, since the tensors have no memory until the graph is
    // allocated.
    ggml_backend_tensor_set(t_ids, ids, 0, (size_t) T * sizeof(int32_t));
    ggml_backend_tensor_set(t_pos, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(t_rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(t_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_sched_graph_compute(m->sched, gf);
    ggml_backend_tensor_get(out, logits, 0, (size_t) c.vocab_size * sizeof(float));
    m->kv_len[set] += T;
    m->forward_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return 0;
}

// Covers what shapes the graph. Set ids and fill lengths are absent because they reach the graph
// as input data, so changing them needs no rebuild.
static bool key_equal(const LmBatchKey & a, const LmBatchKey & b) {
    return a.window == b.window && a.n_entries == b.n_entries && a.head_first == b.head_first &&
           a.head_rows == b.head_rows && a.use_fa == b.use_fa && a.clamp_fp16 == b.clamp_fp16;
}

static void batch_build(LmModel * m, const LmBatchKey & key) {
    const LmConfig & c = m->config;
    LmBatchGraph & b = m->batch;
    // Must precede the arena reset, because the old allocation refers to tensors stored in that
    // arena.
    batch_release(m);
    ggml_reset(m->arena_batch.ctx);
    ggml_context * ctx = m->arena_batch.ctx;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, LM_GRAPH_NODES, false);
    const int N = key.n_entries, window = key.window, nkv = c.n_kv_head;
    b.key = key;
    b.token_ids = input(ctx, GGML_TYPE_I32, {N}, "token_ids");
    b.positions = input(ctx, GGML_TYPE_I32, {N}, "positions");
    b.mask = input(ctx, GGML_TYPE_F16, {window, 1, 1, N}, "attn_mask");
    b.kv_rows = input(ctx, GGML_TYPE_I64, {(int64_t) nkv * N}, "kv_rows");
    // Only the inputs of the chosen attention path are created. The others stay null, and
    // lm_decode_batch tests the pointers to decide what to upload.
    b.read_rows = key.use_fa ? input(ctx, GGML_TYPE_I32, {window, N}, "read_rows") : nullptr;
    b.head_sets = key.use_fa ? nullptr : input(ctx, GGML_TYPE_I32, {c.n_head, N}, "head_sets");
    b.v_cells = key.use_fa ? nullptr : input(ctx, GGML_TYPE_I64, {(int64_t) c.head_dim * nkv * N}, "v_cells");

    ggml_tensor * x = ggml_get_rows(ctx, m->embed_tokens, b.token_ids);
    for (int l = 0; l < c.n_layer; l++) {
        const Qwen3Layer & layer = m->layers[l];
        ggml_tensor * h = qwen3_rms_norm(ctx, x, layer.input_norm, c.rms_eps);
        x = layer_tail(ctx, m, layer, x, lm_attention_batch(ctx, gf, m, l, h, b, window, N), key.clamp_fp16);
    }
    x = qwen3_rms_norm(ctx, x, m->norm, c.rms_eps);
    ggml_tensor * head = m->embed_tokens;
    if (key.head_rows > 0 && m->lm_head_phase2) {
        ggml_tensor * p = m->lm_head_phase2;
        // key.head_first counts in the full vocabulary, the partial head from its own first row.
        // With a head starting at 900, a request for 20 rows from 950 takes rows 50 to 69.
        const int64_t first = key.head_first - m->head_first;
        assert(first >= 0 && first + key.head_rows <= p->ne[1]);
        head = ggml_view_2d(ctx, p, p->ne[0], key.head_rows, p->nb[1], (size_t) first * p->nb[1]);
    }
    b.logits = ggml_mul_mat(ctx, head, x);
    b.logit_rows = (int) head->ne[1];
    ggml_set_name(b.logits, "logits");
    ggml_set_output(b.logits);
    ggml_build_forward_expand(gf, b.logits);
    b.graph = gf;

    bool all_main = true;
    // If the main backend supports every node, the graph gets its own allocator and runs without
    // the scheduler, which also lets it outlive a prefill. One unsupported node, or a failed
    // allocation, sends it to the scheduler instead.
    for (int i = 0; i < ggml_graph_n_nodes(gf) && all_main; i++)
        all_main = ggml_backend_supports_op(m->backend, ggml_graph_node(gf, i));
    if (all_main) {
        b.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m->backend));
        b.direct = ggml_gallocr_alloc_graph(b.galloc, gf);
        if (!b.direct) {
            ggml_gallocr_free(b.galloc);
            b.galloc = nullptr;
        }
    }
    if (!b.direct) {
        ggml_backend_sched_reset(m->sched);
        if (!ggml_backend_sched_alloc_graph(m->sched, gf)) {
            fprintf(stderr, "[LM] FATAL: failed to allocate graph (batch decode, N=%d)\n", N);
            exit(1);
        }
        // Tells lm_prefill and batch_release that this graph occupies the scheduler.
        b.in_sched = true;
    }
    // The staging buffers get the sizes of the input tensors once per graph, so decoding steps
    // that reuse the graph do not resize them.
    b.stage_pos.resize(N);
    b.stage_rows.resize((size_t) nkv * N);
    b.stage_read.resize(key.use_fa ? (size_t) window * N : 0);
    b.stage_heads.resize(key.use_fa ? 0 : (size_t) c.n_head * N);
    b.stage_cells.resize(key.use_fa ? 0 : (size_t) c.head_dim * nkv * N);
    b.stage_mask.resize((size_t) window * N);
    b.valid = true;
}

// Appends ids[i] to sets[i] for n distinct sets and writes n rows of logits in entry order, each
// lm_logit_rows long. All entries are checked before any cache data changes, so a return of -1
// leaves every set as it was.
int lm_decode_batch(LmModel * m, const int32_t * ids, const int32_t * sets, int n, float * logits, int head_first,
                    int head_rows) {
    const auto t0 = std::chrono::steady_clock::now();
    const LmConfig & c = m->config;
    if (n < 1 || n > m->n_sets) {
        fprintf(stderr, "[LM-Batch] ERROR: %d entries for %d sets\n", n, m->n_sets);
        return -1;
    }
    // One window serves the whole batch and must hold the longest set including its new token;
    // shorter sets mask the remainder.
    int longest = 0;
    for (int i = 0; i < n; i++) {
        const int s = sets[i];
        if (s < 0 || s >= m->n_sets) {
            fprintf(stderr, "[LM-Batch] ERROR: set %d out of range (n_sets %d)\n", s, m->n_sets);
            return -1;
        }
        if (m->kv_len[s] + 1 > c.max_seq) {
            fprintf(stderr, "[LM-Batch] ERROR: kv_len %d > max_seq %d (set %d)\n", m->kv_len[s] + 1, c.max_seq, s);
            return -1;
        }
        if (m->kv_len[s] + 1 > longest) longest = m->kv_len[s] + 1;
        // Two entries on one set would write the same KV row.
        for (int j = 0; j < i; j++) {
            if (sets[j] == s) {
                fprintf(stderr, "[LM-Batch] ERROR: set %d given twice\n", s);
                return -1;
            }
        }
    }
    kv_match_path(m);
    LmBatchKey key = {lm_window(longest, c.max_seq), n, head_first, head_rows, m->use_fa, m->clamp_fp16};
    LmBatchGraph & b = m->batch;
    // While the batch size, the head range and the rounded window stay the same, the existing
    // graph is reused and only its inputs are refilled.
    if (!b.valid || !key_equal(b.key, key)) batch_build(m, key);

    const int window = key.window, nkv = c.n_kv_head;
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    for (int i = 0; i < n; i++) {
        const int s = sets[i], L = m->kv_len[s];
        b.stage_pos[i] = L;
        for (int h = 0; h < nkv; h++) b.stage_rows[(size_t) i * nkv + h] = kv_row(c, L, h, s);
        if (key.use_fa) {
            // Rows are given for head 0 only, since the stride of the K and V views adds the
            // offset of the other heads.
            for (int j = 0; j < window; j++) b.stage_read[(size_t) i * window + j] = (int32_t) kv_row(c, j, 0, s);
        } else {
            // Several query heads share one KV head. With 16 heads and 8 KV heads rep is 2, so
            // query head 5 of set 3 uses matrix 3 · 8 + 5 / 2 = 26.
            const int rep = c.n_head / nkv;
            for (int h = 0; h < c.n_head; h++) b.stage_heads[(size_t) i * c.n_head + h] = s * nkv + h / rep;
            // Element (d, h) of the new V goes to row d + head_dim · (h + n_kv_head · s), column L.
            for (int h = 0; h < nkv; h++)
                for (int d = 0; d < c.head_dim; d++)
                    b.stage_cells[((size_t) i * nkv + h) * c.head_dim + d] =
                        L + (int64_t) c.max_seq * (d + (int64_t) c.head_dim * (h + (int64_t) nkv * s));
        }
        // Column L is the token being added and must be open to itself; the columns beyond it hold
        // nothing valid for this set.
        for (int j = 0; j < window; j++) b.stage_mask[(size_t) i * window + j] = j <= L ? open : shut;
    }
    ggml_backend_tensor_set(b.token_ids, ids, 0, (size_t) n * sizeof(int32_t));
    ggml_backend_tensor_set(b.positions, b.stage_pos.data(), 0, b.stage_pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(b.kv_rows, b.stage_rows.data(), 0, b.stage_rows.size() * sizeof(int64_t));
    if (b.read_rows) ggml_backend_tensor_set(b.read_rows, b.stage_read.data(), 0, b.stage_read.size() * sizeof(int32_t));
    if (b.head_sets) {
        ggml_backend_tensor_set(b.head_sets, b.stage_heads.data(), 0, b.stage_heads.size() * sizeof(int32_t));
        ggml_backend_tensor_set(b.v_cells, b.stage_cells.data(), 0, b.stage_cells.size() * sizeof(int64_t));
    }
    ggml_backend_tensor_set(b.mask, b.stage_mask.data(), 0, b.stage_mask.size() * sizeof(ggml_fp16_t));
    if (b.direct) ggml_backend_graph_compute(m->backend, b.graph);
    else ggml_backend_sched_graph_compute(m->sched, b.graph);
    ggml_backend_tensor_get(b.logits, logits, 0, (size_t) n * b.logit_rows * sizeof(float));
    // The new rows count as stored only after the computation. The lengths could not be raised
    // earlier, as L gave the position, the cache row and the mask limit.
    for (int i = 0; i < n; i++) m->kv_len[sets[i]] += 1;
    m->forward_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return 0;
}
