/*
 * Loads the text encoder's weights once, then runs two kinds of graph over them: the full causal
 * stack and a bare embedding lookup. Loading checks the configuration and tensor shapes, maps the
 * weights into `enc` and uploads them; it must succeed before either run. Each run builds a
 * throwaway graph, has the shared scheduler allocate it, fills the inputs, computes, copies the
 * result out and resets the scheduler. Because that scheduler belongs to `enc`, runs on one
 * encoder must not overlap.
 */
#include "models/text-enc.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <vector>

// The heads together are wider than the hidden state: 16 × 128 = 2048 against 1024. Each key/value
// head serves 16 / 8 = 2 query heads.
Qwen3Config text_enc_config() {
    Qwen3Config c{};
    c.hidden = 1024;
    c.ffn = 3072;
    c.n_head = 16;
    c.n_kv_head = 8;
    c.head_dim = 128;
    c.n_layer = 28;
    c.rope_theta = 1000000.0f;
    c.rms_eps = 1e-6f;
    c.causal = true;
    return c;
}

bool text_enc_load(TextEncoder * enc, const char * path) {
    return text_enc_load_config(enc, path, text_enc_config());
}

bool text_enc_load_config(TextEncoder * enc, const char * path, const Qwen3Config & config) {
    if (!qwen3_config_check(config, "[Load]", "text encoder")) return false;
    // `enc->layers` is a fixed array of 32, which bounds n_layer.
    assert(config.n_layer <= (int) (sizeof(enc->layers) / sizeof(enc->layers[0])));
    // From here on a false return leaves the backends and the scheduler in `enc`; text_enc_free
    // releases them.
    enc->pair = backend_init("TextEncoder");
    enc->backend = enc->pair.main;
    enc->cpu_backend = enc->pair.cpu;
    enc->sched = backend_create_sched(enc->pair, 4096);
    // Flash attention, or on the CPU the causal kernel, which reads only the
    // keys each block of queries sees and keeps K and V in F32: faster than
    // both ggml paths from 64 tokens up.
    enc->use_fa = true;
    enc->host_attn = !enc->pair.accel && config.head_dim % 16 == 0;
    enc->config = config;
    const Qwen3Config & c = enc->config;

    GgufFile gf{};
    if (!gf_open(&gf, path)) {
        fprintf(stderr, "[Load] FATAL: cannot load %s\n", path);
        return false;
    }
    // Shapes are checked before the weight context exists, so a mismatched file has only itself to
    // close.
    if (!gf_check_shape(&gf, "[Load]", "embed_tokens.weight", c.hidden, -1) ||
        !gf_check_shape(&gf, "[Load]", "norm.weight", c.hidden) || !qwen3_layers_check(&gf, "[Load]", "layers.%d", c)) {
        gf_close(&gf);
        return false;
    }
    // The 2 are the embedding table and the final norm; with 28 layers this makes 11 × 28 + 2 =
    // 310 tensors.
    wctx_init(&enc->weights, QWEN3_LAYER_TENSORS * c.n_layer + 2);
    enc->embed_tokens = gf_load_tensor(&enc->weights, &gf, "embed_tokens.weight");
    enc->norm = gf_load_tensor_f32(&enc->weights, &gf, "norm.weight");
    fprintf(stderr, "[Load] TextEncoder: %dL, H=%d, Nh=%d/%d\n", c.n_layer, c.hidden, c.n_head, c.n_kv_head);
    for (int i = 0; i < c.n_layer; i++) {
        char prefix[64];
        snprintf(prefix, sizeof(prefix), "layers.%d", i);
        qwen3_layer_load(&enc->weights, &gf, &enc->layers[i], prefix, i);
    }
    const bool ok = wctx_upload(&enc->weights, enc->backend);
    gf_close(&gf);
    return ok;
}

// With no_alloc true the context holds only tensor and graph records; the data gets its memory
// from the scheduler.
static ggml_context * graph_ctx(int n_tensors) {
    ggml_init_params params = {
        (size_t) n_tensors * ggml_tensor_overhead() + ggml_graph_overhead(),
        nullptr,
        true,
    };
    return ggml_init(params);
}

void text_enc_forward(TextEncoder * enc, const int32_t * ids, int n, float * out) {
    const Qwen3Config & c = enc->config;
    ggml_init_params params = {2048 * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false), nullptr, true};
    ggml_context * ctx = ggml_init(params);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 4096, false);

    ggml_tensor * t_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_set_name(t_ids, "token_ids");
    ggml_set_input(t_ids);
    ggml_tensor * t_pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_set_name(t_pos, "positions");
    ggml_set_input(t_pos);
    // The graph keeps a pointer to this claim, so it has to stay in scope until the compute call
    // returns.
    WorkClaim jobs;
    // use_fa false wins over host_attn, and a non-causal configuration never takes the host
    // kernel, which cannot see later keys.
    const Qwen3Attn attn = !enc->use_fa ? QWEN3_ATTN_MANUAL
                         : enc->host_attn && c.causal ? QWEN3_ATTN_CAUSAL_HOST : QWEN3_ATTN_FLASH;
    ggml_tensor * t_mask = nullptr;
    if (c.causal && attn != QWEN3_ATTN_CAUSAL_HOST) {
        t_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n, n);
        ggml_set_name(t_mask, "attn_mask");
        ggml_set_input(t_mask);
    }

    ggml_tensor * x = ggml_get_rows(ctx, enc->embed_tokens, t_ids);
    ggml_tensor * y = qwen3_enc_stack_path(ctx, c, enc->layers, enc->norm, x, t_pos, t_mask, n, attn, &jobs);
    ggml_set_name(y, "output");
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);

    // Input tensors have no memory until this succeeds, so their values are set only afterwards.
    if (!ggml_backend_sched_alloc_graph(enc->sched, gf)) {
        fprintf(stderr, "[TextEncoder] FATAL: failed to allocate graph (%d tokens)\n", n);
        exit(1);
    }
    ggml_backend_tensor_set(t_ids, ids, 0, (size_t) n * sizeof(int32_t));
    std::vector<int32_t> pos(n);
    for (int i = 0; i < n; i++) pos[i] = i;
    ggml_backend_tensor_set(t_pos, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (t_mask) {
        // The cast comes before the product because n × n overflows an int from n = 46341. For n =
        // 3 the second row becomes 0, 0, minus infinity.
        std::vector<ggml_fp16_t> mask((size_t) n * n);
        qwen3_fill_mask(mask.data(), n, -1, true);
        ggml_backend_tensor_set(t_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
    ggml_backend_sched_graph_compute(enc->sched, gf);
    ggml_backend_tensor_get(y, out, 0, (size_t) n * c.hidden * sizeof(float));
    // The reset drops this graph's allocation, so it follows the read of `y` and must precede the
    // next graph's allocation.
    ggml_backend_sched_reset(enc->sched);
    ggml_free(ctx);
}

void text_enc_embed(TextEncoder * enc, const int32_t * ids, int n, float * out) {
    ggml_context * ctx = graph_ctx(16);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_tensor * t_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_set_name(t_ids, "token_ids");
    ggml_set_input(t_ids);
    // ggml_get_rows yields F32 rows even from a quantised or F16 table, so the result can be
    // copied straight into `out`.
    ggml_tensor * y = ggml_get_rows(ctx, enc->embed_tokens, t_ids);
    ggml_set_name(y, "embed_out");
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);

    if (!ggml_backend_sched_alloc_graph(enc->sched, gf)) {
        fprintf(stderr, "[TextEncoder] FATAL: failed to allocate graph (embed lookup, %d tokens)\n", n);
        exit(1);
    }
    ggml_backend_tensor_set(t_ids, ids, 0, (size_t) n * sizeof(int32_t));
    ggml_backend_sched_graph_compute(enc->sched, gf);
    ggml_backend_tensor_get(y, out, 0, (size_t) n * enc->config.hidden * sizeof(float));
    ggml_backend_sched_reset(enc->sched);
    ggml_free(ctx);
}

// Accepts null and a partly loaded encoder. The scheduler goes before the backends it refers to,
// and `enc` ends up zeroed, as a new load requires.
void text_enc_free(TextEncoder * enc) {
    if (!enc) return;
    if (enc->sched) ggml_backend_sched_free(enc->sched);
    if (enc->pair.main) backend_release(enc->pair);
    wctx_free(&enc->weights);
    *enc = TextEncoder{};
}
