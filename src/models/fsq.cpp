/*
 * Turns latent frames into integer codes and back, one code for each group of FSQ_GROUP_FRAMES
 * frames. Encoding pads the frames to whole groups, runs them through a small transformer, keeps
 * one output row per group and packs its six numbers into a code; decoding unpacks the digits,
 * spreads each code over a group of frames and runs a second transformer. Both directions work in
 * chunks of up to FSQ_BATCH_GROUPS groups and keep the built graph while the chunk size stays the
 * same. A record must be loaded before it is used, and its free function also cleans up after a
 * failed load.
 */
#include "models/fsq.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

// Number of steps each digit can take. fsq_dequantize tells only 8 from the rest, so a level count
// other than 8 or 5 needs a new case there.
static const int k_levels[FSQ_DIGITS] = {8, 8, 8, 5, 5, 5};
// Place value of each digit: the product of the levels before it, so 512 = 8 * 8 * 8 and 2560 =
// 512 * 5. It must change together with k_levels. The codes run from 0 to 63999.
static const int k_place[FSQ_DIGITS]  = {1, 8, 64, 512, 2560, 12800};

Qwen3Config fsq_config() {
    Qwen3Config c{};
    c.hidden = 2048;
    c.ffn = 6144;
    c.n_head = 16;
    c.n_kv_head = 8;
    c.head_dim = 128;
    c.n_layer = 2;
    c.rope_theta = 1000000.0f;
    c.rms_eps = 1e-6f;
    // The encoder's group token stands first in its group and has to see the frames after it,
    // which causal attention would hide.
    c.causal = false;
    return c;
}

// Squashes each value with tanh, rounds it to the nearest of L levels and adds it up in mixed
// radix. For z all zero, the digits with 8 levels get floor(3.5 + 0.5) = 4 and those with 5 get
// floor(2 + 0.5) = 2, so the code is 4 * 73 + 2 * 15872 = 32036.
int fsq_quantize(const float z[FSQ_DIGITS]) {
    int code = 0;
    for (int k = 0; k < FSQ_DIGITS; k++) {
        const int L = k_levels[k];
        const float f = floorf((tanhf(z[k]) + 1.0f) * (float) (L - 1) * 0.5f + 0.5f);
        // The comparison comes before the cast because converting NaN to int is undefined in C++;
        // NaN becomes digit 0.
        int d = f >= 0.0f ? (int) f : 0;   // also catches NaN
        if (d > L - 1) d = L - 1;
        code += d * k_place[k];
    }
    return code;
}

// Reads the digits back by place value. Code 32036 gives 4, 4, 4, 2, 2, 2, hence 4 / 3.5 - 1 =
// 0.143 three times and 0 three times. The result is the centre of the level, not the z that was
// quantized. A code of 64000 or more wraps in the last digit.
void fsq_dequantize(int code, float z[FSQ_DIGITS]) {
    for (int k = 0; k < FSQ_DIGITS; k++) {
        const int L = k_levels[k];
        const int d = (code / k_place[k]) % L;
        // Level d of L maps onto evenly spaced values from -1 to 1.
        z[k] = L == 8 ? (float) d / 3.5f - 1.0f : (float) d * 0.5f - 1.0f;
    }
}

// fmt must hold exactly one %d, which takes the layer index; the expanded prefix has to fit in 95
// characters.
static void load_layers(WeightCtx * w, const GgufFile * gf, Qwen3Layer * layers, int n, const char * fmt) {
    for (int i = 0; i < n; i++) {
        char prefix[96];
        snprintf(prefix, sizeof(prefix), fmt, i);
        qwen3_layer_load(w, gf, &layers[i], prefix, -1);
    }
}

bool fsq_tok_load(FsqTokenizer * tok, const char * path) { return fsq_tok_load_config(tok, path, fsq_config()); }

// Goes from config check to backend, shape checks, weights and scheduler, and returns false at the
// first step that fails. Past the config check a failed load still holds a backend reference, so
// the caller has to call fsq_tok_free in that case too.
bool fsq_tok_load_config(FsqTokenizer * tok, const char * path, const Qwen3Config & cfg) {
    if (!qwen3_config_check(cfg, "[Tok]", "FSQ tokenizer")) return false;
    assert(cfg.n_layer <= 2);
    tok->pair = backend_init("Tokenizer");
    tok->backend = tok->pair.main;
    tok->cpu_backend = tok->pair.cpu;
    tok->use_fa = tok->pair.accel;
    tok->cfg = cfg;

    GgufFile gf{};
    if (!gf_open(&gf, path)) {
        fprintf(stderr, "[Tok] FATAL: cannot load %s\n", path);
        return false;
    }
    const int64_t H = cfg.hidden;
    // Every shape is checked before any weight is loaded, so a mismatched file leaves the weight
    // context untouched. The width of a latent frame does not come from the config: tok_build and
    // fsq_tokenize read it from the projection's ne[0]. The special token is checked by element
    // count because tok_build reshapes it.
    if (!gf_check_shape(&gf, "[Tok]", "tokenizer.audio_acoustic_proj.weight", -1, H) ||
        !gf_check_shape(&gf, "[Tok]", "tokenizer.audio_acoustic_proj.bias", H) ||
        !gf_check_shape(&gf, "[Tok]", "tokenizer.attention_pooler.embed_tokens.weight", H, H) ||
        !gf_check_shape(&gf, "[Tok]", "tokenizer.attention_pooler.embed_tokens.bias", H) ||
        !gf_check_count(&gf, "[Tok]", "tokenizer.attention_pooler.special_token", H) ||
        !gf_check_shape(&gf, "[Tok]", "tokenizer.attention_pooler.norm.weight", H) ||
        !gf_check_shape(&gf, "[Tok]", "tokenizer.quantizer.project_in.weight", H, FSQ_DIGITS) ||
        !gf_check_shape(&gf, "[Tok]", "tokenizer.quantizer.project_in.bias", FSQ_DIGITS) ||
        !qwen3_layers_check(&gf, "[Tok]", "tokenizer.attention_pooler.layers.%d", cfg)) {
        gf_close(&gf);
        return false;
    }
    wctx_init(&tok->weights, 30);
    WeightCtx * w = &tok->weights;
    tok->acoustic_proj_w = gf_load_tensor(w, &gf, "tokenizer.audio_acoustic_proj.weight");
    tok->acoustic_proj_b = gf_load_tensor(w, &gf, "tokenizer.audio_acoustic_proj.bias");
    tok->pool_embed_w = gf_load_tensor(w, &gf, "tokenizer.attention_pooler.embed_tokens.weight");
    tok->pool_embed_b = gf_load_tensor(w, &gf, "tokenizer.attention_pooler.embed_tokens.bias");
    tok->special_token = gf_load_tensor(w, &gf, "tokenizer.attention_pooler.special_token");
    tok->norm = gf_load_tensor(w, &gf, "tokenizer.attention_pooler.norm.weight");
    tok->project_in_w = gf_load_tensor(w, &gf, "tokenizer.quantizer.project_in.weight");
    tok->project_in_b = gf_load_tensor(w, &gf, "tokenizer.quantizer.project_in.bias");
    load_layers(w, &gf, tok->layers, cfg.n_layer, "tokenizer.attention_pooler.layers.%d");
    // The result is kept rather than returned at once, so that the file is closed on success and
    // failure alike.
    const bool ok = wctx_upload(w, tok->backend);
    gf_close(&gf);
    if (!ok) return false;
    // Created last, so sched stays null after a failed load of a value-initialised record. The
    // size matches the 4096 nodes tok_build reserves for its graph.
    tok->sched = backend_create_sched(tok->pair, 4096);
    fprintf(stderr, "[Tok] Loaded: 2 layers, H=%d, pool_window=5\n", cfg.hidden);
    return true;
}

// Accepts null and partly loaded records. The scheduler goes before the backends it refers to, and
// clearing the record keeps a second call from releasing them twice.
void fsq_tok_free(FsqTokenizer * tok) {
    if (!tok) return;
    if (tok->sched) ggml_backend_sched_free(tok->sched);
    if (tok->pair.main) backend_release(tok->pair);
    wctx_free(&tok->weights);
    *tok = FsqTokenizer{};
}

bool fsq_detok_load(FsqDetokenizer * det, const char * path) {
    return fsq_detok_load_config(det, path, fsq_config());
}

// Same sequence and same duty on failure as fsq_tok_load_config: fsq_detok_free must follow a
// failed load as well.
bool fsq_detok_load_config(FsqDetokenizer * det, const char * path, const Qwen3Config & cfg) {
    if (!qwen3_config_check(cfg, "[Load]", "FSQ detokenizer")) return false;
    assert(cfg.n_layer <= 2);
    det->cfg = cfg;
    det->pair = backend_init("Detokenizer");
    det->backend = det->pair.main;
    det->cpu_backend = det->pair.cpu;
    det->use_fa = det->pair.accel;

    GgufFile gf{};
    if (!gf_open(&gf, path)) {
        fprintf(stderr, "[Load] FATAL: cannot load %s\n", path);
        return false;
    }
    const int64_t H = cfg.hidden;
    const ggml_tensor * out_w = ggml_get_tensor(gf.meta, "detokenizer.proj_out.weight");
    // The latent width is taken from the file. A missing tensor gives -1 instead of a null
    // dereference, and the checks below then deal with the absent weight. The same width is used
    // for the bias, which ties the two together.
    const int64_t latent_width = out_w ? out_w->ne[1] : -1;
    if (!gf_check_shape(&gf, "[Load]", "tokenizer.quantizer.project_out.weight", FSQ_DIGITS, H) ||
        !gf_check_shape(&gf, "[Load]", "tokenizer.quantizer.project_out.bias", H) ||
        !gf_check_shape(&gf, "[Load]", "detokenizer.embed_tokens.weight", H, H) ||
        !gf_check_shape(&gf, "[Load]", "detokenizer.embed_tokens.bias", H) ||
        !gf_check_shape(&gf, "[Load]", "detokenizer.norm.weight", H) ||
        !gf_check_shape(&gf, "[Load]", "detokenizer.proj_out.weight", H, latent_width) ||
        !gf_check_shape(&gf, "[Load]", "detokenizer.proj_out.bias", latent_width) ||
        !gf_check_count(&gf, "[Load]", "detokenizer.special_tokens", H * FSQ_GROUP_FRAMES) ||
        !qwen3_layers_check(&gf, "[Load]", "detokenizer.layers.%d", cfg)) {
        gf_close(&gf);
        return false;
    }
    wctx_init(&det->weights, 30);
    WeightCtx * w = &det->weights;
    det->project_out_w = gf_load_tensor(w, &gf, "tokenizer.quantizer.project_out.weight");
    det->project_out_b = gf_load_tensor(w, &gf, "tokenizer.quantizer.project_out.bias");
    det->embed_w = gf_load_tensor(w, &gf, "detokenizer.embed_tokens.weight");
    det->embed_b = gf_load_tensor(w, &gf, "detokenizer.embed_tokens.bias");
    det->norm = gf_load_tensor(w, &gf, "detokenizer.norm.weight");
    det->proj_out_w = gf_load_tensor(w, &gf, "detokenizer.proj_out.weight");
    det->proj_out_b = gf_load_tensor(w, &gf, "detokenizer.proj_out.bias");
    det->special_tokens = gf_load_tensor(w, &gf, "detokenizer.special_tokens");
    load_layers(w, &gf, det->layers, cfg.n_layer, "detokenizer.layers.%d");
    const bool ok = wctx_upload(w, det->backend);
    gf_close(&gf);
    if (!ok) return false;
    det->sched = backend_create_sched(det->pair, 4096);
    fprintf(stderr, "[Load] Detokenizer: FSQ(6->2048) + 2L encoder(S=5, 2048->64)\n");
    return true;
}

void fsq_detok_free(FsqDetokenizer * det) {
    if (!det) return;
    if (det->sched) ggml_backend_sched_free(det->sched);
    if (det->pair.main) backend_release(det->pair);
    wctx_free(&det->weights);
    *det = FsqDetokenizer{};
}

// An ne1 of 0 asks for a one-dimensional tensor, as the position inputs need. The input flag makes
// ggml allocate the tensor at the start of the graph, so that it can be filled before the compute.
static ggml_tensor * new_input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, const char * name) {
    ggml_tensor * t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Several groups run as one sequence: positions restart in every group and
// a block-diagonal mask keeps each group's attention to itself, so a compute
// gives the same values as one per group with far wider matrix products.
static void upload_groups(ggml_tensor * pos, ggml_tensor * mask, int group_len, int groups) {
    // With group_len 6 and 2 groups, n is 12 and the positions run 0..5, 0..5. Row 7 is in group 1
    // and column 5 in group 0, so that mask entry is minus infinity and gets no weight after the
    // softmax. The mask has n * n entries, so its size grows with the square of the chunk.
    const int n = group_len * groups;
    std::vector<int32_t> p(n);
    for (int i = 0; i < n; i++) p[i] = i % group_len;
    ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> m((size_t) n * n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) m[(size_t) i * n + j] = i / group_len == j / group_len ? open : shut;
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
}

// One built graph with its inputs and output. groups is the chunk size it was built for; the 0 of
// a value-initialised record matches no chunk, which forces the first build.
struct GroupGraph {
    ggml_context * ctx;
    ggml_cgraph *  gf;
    ggml_tensor *  in, *pos, *mask, *out;
    int            groups;
};

static void tok_build(FsqTokenizer * tok, void * mem, size_t mem_bytes, int groups, GroupGraph * g) {
    const int64_t width = tok->acoustic_proj_w->ne[0];
    const int H = tok->cfg.hidden;
    const int len = FSQ_GROUP_FRAMES + 1;
    // The last field is no_alloc: mem holds only tensor and graph records, while the scheduler
    // provides the data. ggml does not free a buffer handed to it, so a later build can use mem
    // again after ggml_free.
    ggml_init_params params = {mem_bytes, mem, true};
    g->ctx = ggml_init(params);
    g->gf = ggml_new_graph_custom(g->ctx, 4096, false);
    g->groups = groups;
    g->in = new_input(g->ctx, GGML_TYPE_F32, width, (int64_t) FSQ_GROUP_FRAMES * groups, "tok_in");
    g->pos = new_input(g->ctx, GGML_TYPE_I32, (int64_t) len * groups, 0, "tok_pos");
    g->mask = new_input(g->ctx, GGML_TYPE_F16, (int64_t) len * groups, (int64_t) len * groups, "tok_mask");
    ggml_context * ctx = g->ctx;
    ggml_tensor * x = qwen3_linear(ctx, tok->acoustic_proj_w, tok->acoustic_proj_b, g->in);
    x = qwen3_linear(ctx, tok->pool_embed_w, tok->pool_embed_b, x);
    x = ggml_reshape_3d(ctx, x, H, FSQ_GROUP_FRAMES, groups);
    // The special token leads every group.
    ggml_tensor * special = ggml_reshape_3d(ctx, qwen3_f32(ctx, tok->special_token), H, 1, 1);
    // The token is repeated once per group and joined along the row axis, giving [H, len, groups].
    // The reshape then lays the groups end to end, in the order upload_groups assumes.
    x = ggml_concat(ctx, ggml_repeat_4d(ctx, special, H, 1, groups, 1), x, 1);
    x = ggml_reshape_2d(ctx, x, H, (int64_t) len * groups);
    x = qwen3_enc_stack(ctx, tok->cfg, tok->layers, tok->norm, x, g->pos, g->mask, len * groups, tok->use_fa);
    // A stride of len rows picks the first row of each group: rows 0, 6, 12 for a len of 6. That
    // row is the special token, which has attended to its group's frames and stands for all of
    // them. ggml_cont packs the strided view into contiguous memory for the projection.
    ggml_tensor * first = ggml_cont(ctx, ggml_view_2d(ctx, x, H, groups, x->nb[1] * len, 0));
    g->out = qwen3_linear(ctx, tok->project_in_w, tok->project_in_b, first);
    ggml_set_name(g->out, "tok_out");
    ggml_set_output(g->out);
    ggml_build_forward_expand(g->gf, g->out);
}

// Returns the number of codes, 0 for no frames or when the context buffer cannot be allocated, and
// -1 when the graph cannot. codes needs room for T / FSQ_GROUP_FRAMES rounded up, and pad_frames
// must supply the frames that fill the last group.
int fsq_tokenize(FsqTokenizer * tok, const float * latents, int T, int * codes, const float * pad_frames) {
    const int64_t width = tok->acoustic_proj_w->ne[0];
    // The outer remainder turns a full group of padding into none. With groups of 5, T = 7 gives
    // pad 3 and 2 codes, while T = 10 gives pad 0.
    const int pad = (FSQ_GROUP_FRAMES - T % FSQ_GROUP_FRAMES) % FSQ_GROUP_FRAMES;
    const int n = (T + pad) / FSQ_GROUP_FRAMES;
    std::vector<float> frames((size_t) (T + pad) * width);
    memcpy(frames.data(), latents, (size_t) T * width * sizeof(float));
    memcpy(frames.data() + (size_t) T * width, pad_frames, (size_t) pad * width * sizeof(float));

    const size_t mem_bytes = 256 * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false);
    void * mem = malloc(mem_bytes);
    if (!mem) {
        fprintf(stderr, "[FSQ-Tok] OOM allocating graph context (%zu bytes)\n", mem_bytes);
        return 0;
    }
    GroupGraph g{};
    for (int done = 0; done < n;) {
        const int groups = std::min(n - done, (int) FSQ_BATCH_GROUPS);
        if (groups != g.groups) {   // at most twice: full chunks, then the rest
            if (g.ctx) {
                // The scheduler still refers to the old graph's tensors, so it is reset before the
                // context that holds them is freed.
                ggml_backend_sched_reset(tok->sched);
                ggml_free(g.ctx);
            }
            tok_build(tok, mem, mem_bytes, groups, &g);
            if (!ggml_backend_sched_alloc_graph(tok->sched, g.gf)) {
                fprintf(stderr, "[Tok] FATAL: graph alloc failed\n");
                ggml_free(g.ctx);
                free(mem);
                return -1;
            }
        }
        // Repeated for every chunk even when the graph is kept, because ggml may reuse an input's
        // memory for later results once its last reader has run.
        upload_groups(g.pos, g.mask, FSQ_GROUP_FRAMES + 1, groups);
        ggml_backend_tensor_set(g.in, frames.data() + (size_t) done * FSQ_GROUP_FRAMES * width, 0,
                                (size_t) groups * FSQ_GROUP_FRAMES * width * sizeof(float));
        ggml_backend_sched_graph_compute(tok->sched, g.gf);
        std::vector<float> z((size_t) groups * FSQ_DIGITS);
        ggml_backend_tensor_get(g.out, z.data(), 0, z.size() * sizeof(float));
        for (int i = 0; i < groups; i++) codes[done + i] = fsq_quantize(&z[(size_t) i * FSQ_DIGITS]);
        done += groups;
    }
    fprintf(stderr, "[Tok] Tokenized: %d frames -> %d codes (%.1fs @ 5Hz)\n", T, n, n / 5.0f);
    ggml_backend_sched_reset(tok->sched);
    if (g.ctx) ggml_free(g.ctx);
    free(mem);
    return n;
}

// Unlike tok_build there is no leading token, so a group is exactly FSQ_GROUP_FRAMES rows and
// every output row is a frame. The null buffer lets ggml allocate the context itself, and
// ggml_free gives it back.
static void detok_build(FsqDetokenizer * det, int groups, GroupGraph * g) {
    const int H = det->cfg.hidden;
    const int len = FSQ_GROUP_FRAMES;
    ggml_init_params params = {512 * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false), nullptr, true};
    g->ctx = ggml_init(params);
    g->gf = ggml_new_graph_custom(g->ctx, 4096, false);
    g->groups = groups;
    ggml_context * ctx = g->ctx;
    g->in = new_input(ctx, GGML_TYPE_F32, FSQ_DIGITS, groups, "fsq_in");
    g->pos = new_input(ctx, GGML_TYPE_I32, (int64_t) len * groups, 0, "detok_pos");
    g->mask = new_input(ctx, GGML_TYPE_F16, (int64_t) len * groups, (int64_t) len * groups, "detok_mask");
    ggml_tensor * x = qwen3_linear(ctx, det->project_out_w, det->project_out_b, g->in);
    x = qwen3_linear(ctx, det->embed_w, det->embed_b, x);
    // Frame k of a code: its embedding plus the k-th special token.
    x = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, x, H, 1, groups), H, len, groups, 1);
    // The special tokens have one row per frame place and broadcast over the groups. Without them,
    // the rows of a group would enter the transformer as identical copies, told apart only by
    // position.
    ggml_tensor * h = ggml_add(ctx, x, ggml_reshape_3d(ctx, qwen3_f32(ctx, det->special_tokens), H, len, 1));
    h = ggml_reshape_2d(ctx, h, H, (int64_t) len * groups);
    h = qwen3_enc_stack(ctx, det->cfg, det->layers, det->norm, h, g->pos, g->mask, len * groups, det->use_fa);
    g->out = qwen3_linear(ctx, det->proj_out_w, det->proj_out_b, h);
    ggml_set_name(g->out, "detok_out");
    ggml_set_output(g->out);
    ggml_build_forward_expand(g->gf, g->out);
}

// out must hold n * FSQ_GROUP_FRAMES * width floats. Padding added while encoding is not removed:
// with groups of 5, 7 frames become 2 codes and come back as 10 frames. Returns the frame count,
// or -1 if a graph cannot be allocated, in which case earlier chunks have already been written to
// out.
int fsq_detokenize(FsqDetokenizer * det, const int * codes, int n, float * out) {
    const int64_t width = det->proj_out_w->ne[1];
    const size_t code_floats = (size_t) FSQ_GROUP_FRAMES * width;
    GroupGraph g{};
    for (int done = 0; done < n;) {
        const int groups = std::min(n - done, (int) FSQ_BATCH_GROUPS);
        if (groups != g.groups) {
            if (g.ctx) {
                ggml_backend_sched_reset(det->sched);
                ggml_free(g.ctx);
            }
            detok_build(det, groups, &g);
            if (!ggml_backend_sched_alloc_graph(det->sched, g.gf)) {
                fprintf(stderr, "[Context] FATAL: graph alloc failed\n");
                ggml_free(g.ctx);
                return -1;
            }
        }
        std::vector<float> z((size_t) groups * FSQ_DIGITS);
        for (int i = 0; i < groups; i++) fsq_dequantize(codes[done + i], &z[(size_t) i * FSQ_DIGITS]);
        upload_groups(g.pos, g.mask, FSQ_GROUP_FRAMES, groups);
        ggml_backend_tensor_set(g.in, z.data(), 0, z.size() * sizeof(float));
        ggml_backend_sched_graph_compute(det->sched, g.gf);
        // Each chunk lands directly at its own offset in out, so the chunks join without a further
        // copy.
        ggml_backend_tensor_get(g.out, out + (size_t) done * code_floats, 0, groups * code_floats * sizeof(float));
        done += groups;
    }
    fprintf(stderr, "[Context] Decoded: %d codes -> %d frames (%.1fs @ 25Hz)\n", n, FSQ_GROUP_FRAMES * n,
            FSQ_GROUP_FRAMES * n / 25.0f);
    // As between chunks of different size, the scheduler lets go of the graph before its context
    // is freed, which leaves it ready for the next call.
    ggml_backend_sched_reset(det->sched);
    if (g.ctx) ggml_free(g.ctx);
    return FSQ_GROUP_FRAMES * n;
}
