/*
 * Turns caption states, lyric embeddings and optional timbre latents into one sequence of
 * condition tokens of equal width. Lyrics and timbre each pass through their own transformer
 * encoder, while the caption gets a single linear projection. Loading compares tensor shapes with
 * the configs before it reads weights, because the forward pass relies on those widths without
 * checking again. Each forward builds a new graph, allocates it on the encoder's scheduler, fills
 * the inputs, computes and copies the results out. That scheduler is shared by all calls, so
 * forwards on one encoder must not overlap.
 */
#include "models/cond-enc.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The widths belong together: 16 heads of 128 make up the hidden size of 2048, and with 8
// key/value heads each one serves two query heads.
Qwen3Config cond_enc_lyric_config() {
    Qwen3Config c{};
    c.hidden = 2048;
    c.ffn = 6144;
    c.n_head = 16;
    c.n_kv_head = 8;
    c.head_dim = 128;
    c.n_layer = 8;
    c.rope_theta = 1000000.0f;
    c.rms_eps = 1e-6f;
    // The whole lyric is known in advance, so a token may look at later tokens as well as earlier
    // ones.
    c.causal = false;
    return c;
}

// Derived from the lyric config so that the hidden widths agree, which cond_enc_check insists on;
// only the depth is halved.
Qwen3Config cond_enc_timbre_config() {
    Qwen3Config c = cond_enc_lyric_config();
    c.n_layer = 4;
    return c;
}

bool cond_enc_load(CondEncoder * ce, const char * path) {
    return cond_enc_load_config(ce, path, cond_enc_lyric_config(), cond_enc_timbre_config());
}

// fmt must hold exactly one %d for the layer index: i = 3 gives "encoder.lyric_encoder.layers.3".
// The caller guarantees that layers has room for n entries.
static void load_layers(CondEncoder * ce, const GgufFile * gf, Qwen3Layer * layers, int n, const char * fmt) {
    for (int i = 0; i < n; i++) {
        char prefix[96];
        snprintf(prefix, sizeof(prefix), fmt, i);
        qwen3_layer_load(&ce->weights, gf, &layers[i], prefix, i);
    }
}

// Caption states and lyric embeddings share one text width, read from the
// text projector; the timbre width is the latent frame width the file holds.
static bool cond_enc_check(const GgufFile * gf, const Qwen3Config & lc, const Qwen3Config & tc, bool has_special) {
    const char * tag = "[Load]";
    const ggml_tensor * proj = ggml_get_tensor(gf->meta, "encoder.text_projector.weight");
    // ne[0] of a ggml weight is its input width, so this is the number of floats in one caption
    // state.
    const int64_t text_width = proj ? proj->ne[0] : -1, H = lc.hidden;
    if (!gf_check_shape(gf, tag, "encoder.text_projector.weight", text_width, H) ||
        !gf_check_shape(gf, tag, "encoder.lyric_encoder.embed_tokens.weight", text_width, H) ||
        !gf_check_shape(gf, tag, "encoder.lyric_encoder.embed_tokens.bias", H) ||
        !gf_check_shape(gf, tag, "encoder.lyric_encoder.norm.weight", H) ||
        !qwen3_layers_check(gf, tag, "encoder.lyric_encoder.layers.%d", lc) ||
        !gf_check_shape(gf, tag, "encoder.timbre_encoder.embed_tokens.weight", -1, tc.hidden) ||
        !gf_check_shape(gf, tag, "encoder.timbre_encoder.embed_tokens.bias", tc.hidden) ||
        !gf_check_shape(gf, tag, "encoder.timbre_encoder.norm.weight", tc.hidden) ||
        !qwen3_layers_check(gf, tag, "encoder.timbre_encoder.layers.%d", tc))
        return false;
    // Counts elements instead of comparing a shape, because the forward pass reshapes the token to
    // one row of the hidden width anyway.
    if (has_special && !gf_check_count(gf, tag, "encoder.timbre_encoder.special_token", tc.hidden)) return false;
    // Both sequences are packed into one condition of the lyric width.
    if (tc.hidden != lc.hidden) {
        fprintf(stderr, "%s FATAL: timbre width %d differs from lyric width %d\n", tag, tc.hidden, lc.hidden);
        return false;
    }
    return true;
}

bool cond_enc_load_config(CondEncoder * ce, const char * path, const Qwen3Config & lyric_cfg,
                          const Qwen3Config & timbre_cfg) {
    // Comes before any backend is created, so a refused config leaves ce as it was.
    if (!qwen3_config_check(lyric_cfg, "[Load]", "lyric encoder") ||
        !qwen3_config_check(timbre_cfg, "[Load]", "timbre encoder"))
        return false;
    assert(lyric_cfg.n_layer <= 8 && timbre_cfg.n_layer <= 4);
    ce->pair = backend_init("CondEncoder");
    ce->backend = ce->pair.main;
    ce->cpu_backend = ce->pair.cpu;
    // The same 8192 nodes are used for the graph in cond_enc_forward; a larger graph there needs a
    // larger scheduler here.
    ce->sched = backend_create_sched(ce->pair, 8192);
    ce->use_fa = ce->pair.accel;
    ce->clamp_fp16 = false;
    ce->lyric_cfg = lyric_cfg;
    ce->timbre_cfg = timbre_cfg;

    // A failure from here on leaves the backend and scheduler in ce, and cond_enc_free is what
    // gives them back.
    GgufFile gf{};
    if (!gf_open(&gf, path)) {
        fprintf(stderr, "[Load] FATAL: cannot load %s\n", path);
        return false;
    }
    uint32_t encoder_hidden = 0;   // absent counts as 0
    gf_get_u32(gf.gguf, "melvane.encoder_hidden_size", &encoder_hidden);
    // Decides whether the timbre sequence gets a learned token in front, which makes it one longer
    // in cond_enc_forward.
    ce->has_special = encoder_hidden != 0;
    if (!cond_enc_check(&gf, lyric_cfg, timbre_cfg, ce->has_special)) {
        gf_close(&gf);
        return false;
    }
    // Outside the layers there are 8 tensors: embedding weight, bias and norm for each encoder,
    // the text projector and the optional null embedding. The other 132 are 11 for each of 8 + 4
    // layers. Another tensor or layer has to raise this number.
    wctx_init(&ce->weights, 140 + (ce->has_special ? 1 : 0));
    WeightCtx * w = &ce->weights;

    ce->lyric_embed_w = gf_load_tensor(w, &gf, "encoder.lyric_encoder.embed_tokens.weight");
    ce->lyric_embed_b = gf_load_tensor_f32(w, &gf, "encoder.lyric_encoder.embed_tokens.bias");
    ce->lyric_norm = gf_load_tensor_f32(w, &gf, "encoder.lyric_encoder.norm.weight");
    fprintf(stderr, "[Load] LyricEncoder: %dL\n", lyric_cfg.n_layer);
    load_layers(ce, &gf, ce->lyric_layers, lyric_cfg.n_layer, "encoder.lyric_encoder.layers.%d");

    ce->timbre_embed_w = gf_load_tensor(w, &gf, "encoder.timbre_encoder.embed_tokens.weight");
    ce->timbre_embed_b = gf_load_tensor_f32(w, &gf, "encoder.timbre_encoder.embed_tokens.bias");
    ce->timbre_norm = gf_load_tensor_f32(w, &gf, "encoder.timbre_encoder.norm.weight");
    fprintf(stderr, "[Load] TimbreEncoder: %dL\n", timbre_cfg.n_layer);
    load_layers(ce, &gf, ce->timbre_layers, timbre_cfg.n_layer, "encoder.timbre_encoder.layers.%d");

    if (ce->has_special) ce->special_token = gf_load_tensor_f32(w, &gf, "encoder.timbre_encoder.special_token");
    ce->text_projector = gf_load_tensor(w, &gf, "encoder.text_projector.weight");
    // Optional: guidance reads its unconditional embedding elsewhere, and a
    // file without one must still give a working condition encoder.
    if (gguf_find_tensor(gf.gguf, "null_condition_emb") >= 0)
        ce->null_condition_emb = gf_load_tensor(w, &gf, "null_condition_emb");

    // The result is held until the file is closed, so that success and failure both close it.
    const bool ok = wctx_upload(w, ce->backend);
    gf_close(&gf);
    if (!ok) return false;
    fprintf(stderr, "[Load] CondEncoder: lyric(%dL), timbre(%dL%s), text_proj, null_cond\n", lyric_cfg.n_layer,
            timbre_cfg.n_layer, ce->has_special ? ", CLS" : "");
    return true;
}

// ne1 = 0 asks for a one-dimensional tensor, as the position lists are. Marking it as an input
// keeps the allocator from handing its memory to other nodes before the graph has read it.
static ggml_tensor * new_input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, const char * name) {
    ggml_tensor * t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The masked (even) layers see COND_ENC_WINDOW tokens to each side; odd layers see all.
static ggml_tensor * encode(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer * layers, ggml_tensor * x,
                            ggml_tensor * pos, ggml_tensor * mask, int n, bool use_fa, bool clamp) {
    for (int i = 0; i < cfg.n_layer; i++)
        x = qwen3_enc_layer(ctx, cfg, layers[i], x, pos, i % 2 == 0 ? mask : nullptr, n, use_fa);
    // 65504 is the largest finite half-precision value; clamping keeps larger activations from
    // turning into infinity at that precision. It is applied once, after the last layer.
    if (clamp) x = ggml_clamp(ctx, x, -65504.0f, 65504.0f);
    return x;
}

// Numbers the tokens 0 to n - 1. The tensor must already have memory, so this runs after the graph
// is allocated.
static void upload_positions(ggml_tensor * t, int n) {
    std::vector<int32_t> pos(n);
    for (int i = 0; i < n; i++) pos[i] = i;
    ggml_backend_tensor_set(t, pos.data(), 0, pos.size() * sizeof(int32_t));
}

static void upload_window_mask(ggml_tensor * t, int n) {
    // The mask grows with the square of the length: 1000 tokens need a million entries, or 2 MB.
    // The cast makes the product a size_t before it can overflow an int.
    std::vector<ggml_fp16_t> mask((size_t) n * n);
    qwen3_fill_mask(mask.data(), n, COND_ENC_WINDOW, false);
    ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

// The result is rows of the hidden width in fixed order: L lyric tokens, one timbre token if there
// is timbre, then S caption tokens. With L = 100 and S = 50 that is 151 rows, or 150 without
// timbre. out is resized here.
void cond_enc_forward(CondEncoder * ce, const float * caption_hidden, int S, const float * lyric_embed, int L,
                      const float * timbre, int T, std::vector<float> & out, int * out_len) {
    // Missing timbre is a normal case: its branch is not built and its row is left out, rather
    // than filled with zeros.
    const bool has_timbre = timbre && T >= 1;
    const int Tt = ce->has_special ? T + 1 : T;
    const int H = ce->lyric_cfg.hidden;
    // The input widths come from the loaded weights, so the caller's arrays must hold rows of
    // exactly these sizes; the uploads below copy that much without another check.
    const int64_t text_width = ce->text_projector->ne[0];
    const int64_t lyric_width = ce->lyric_embed_w->ne[0];
    const int64_t latent_width = ce->timbre_embed_w->ne[0];

    // The final true means no_alloc: this context holds tensor descriptions, and the scheduler
    // supplies the data memory later. That is why no input can be written while the graph is being
    // built.
    ggml_init_params params = {4096 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8192, false), nullptr, true};
    ggml_context * ctx = ggml_init(params);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);

    ggml_tensor * lyric_pos = new_input(ctx, GGML_TYPE_I32, L, 0, "lyric_pos");
    ggml_tensor * lyric_in = new_input(ctx, GGML_TYPE_F32, lyric_width, L, "lyric_in");
    ggml_tensor * lyric_mask = new_input(ctx, GGML_TYPE_F16, L, L, "lyric_slide_mask");
    ggml_tensor * x = qwen3_linear(ctx, ce->lyric_embed_w, ce->lyric_embed_b, lyric_in);
    x = encode(ctx, ce->lyric_cfg, ce->lyric_layers, x, lyric_pos, lyric_mask, L, ce->use_fa, ce->clamp_fp16);
    ggml_tensor * lyric_out = qwen3_rms_norm(ctx, x, ce->lyric_norm, ce->lyric_cfg.rms_eps);
    ggml_set_name(lyric_out, "lyric_out");
    // Marked as an output so that its memory is not reused by later nodes before it is read back
    // after the compute.
    ggml_set_output(lyric_out);

    ggml_tensor * text_in = new_input(ctx, GGML_TYPE_F32, text_width, S, "text_in");
    ggml_tensor * text_out = ggml_mul_mat(ctx, ce->text_projector, text_in);
    ggml_set_name(text_out, "text_proj_out");
    ggml_set_output(text_out);

    ggml_tensor *timbre_pos = nullptr, *timbre_in = nullptr, *timbre_mask = nullptr, *timbre_out = nullptr;
    if (has_timbre) {
        timbre_pos = new_input(ctx, GGML_TYPE_I32, Tt, 0, "timbre_pos");
        timbre_in = new_input(ctx, GGML_TYPE_F32, latent_width, T, "timbre_in");
        timbre_mask = new_input(ctx, GGML_TYPE_F16, Tt, Tt, "timbre_slide_mask");
        ggml_tensor * y = qwen3_linear(ctx, ce->timbre_embed_w, ce->timbre_embed_b, timbre_in);
        // Joined along the token axis with the special token first, so that it is the row picked
        // out below. Its state has gathered the frames through attention; without it, the first
        // frame plays that part.
        if (ce->has_special) y = ggml_concat(ctx, ggml_reshape_2d(ctx, ce->special_token, H, 1), y, 1);
        y = encode(ctx, ce->timbre_cfg, ce->timbre_layers, y, timbre_pos, timbre_mask, Tt, ce->use_fa, ce->clamp_fp16);
        // Only the first token leaves the encoder; the norm is per token.
        y = ggml_view_2d(ctx, y, H, 1, y->nb[1], 0);
        timbre_out = qwen3_rms_norm(ctx, y, ce->timbre_norm, ce->timbre_cfg.rms_eps);
        ggml_set_name(timbre_out, "timbre_out");
        ggml_set_output(timbre_out);
    }

    // The three results do not depend on one another, so each must be added as a root of its own
    // or it would not be computed.
    ggml_build_forward_expand(gf, lyric_out);
    ggml_build_forward_expand(gf, text_out);
    if (timbre_out) ggml_build_forward_expand(gf, timbre_out);
    // There is no error return: failing to get graph memory ends the process.
    if (!ggml_backend_sched_alloc_graph(ce->sched, gf)) {
        fprintf(stderr, "[CondEncoder] FATAL: failed to allocate graph\n");
        exit(1);
    }

    ggml_backend_tensor_set(lyric_in, lyric_embed, 0, (size_t) L * lyric_width * sizeof(float));
    ggml_backend_tensor_set(text_in, caption_hidden, 0, (size_t) S * text_width * sizeof(float));
    upload_positions(lyric_pos, L);
    upload_window_mask(lyric_mask, L);
    fprintf(stderr, "[CondEnc] Lyric sliding mask: %dx%d, window=%d\n", L, L, COND_ENC_WINDOW);
    if (has_timbre) {
        ggml_backend_tensor_set(timbre_in, timbre, 0, (size_t) T * latent_width * sizeof(float));
        // Positions and mask cover Tt tokens, the special one included, although the uploaded
        // latents have just T rows.
        upload_positions(timbre_pos, Tt);
        upload_window_mask(timbre_mask, Tt);
        fprintf(stderr, "[CondEnc] Timbre sliding mask: %dx%d, window=%d%s\n", Tt, Tt, COND_ENC_WINDOW,
                ce->has_special ? " (CLS)" : "");
    }
    ggml_backend_sched_graph_compute(ce->sched, gf);

    const int t = has_timbre ? 1 : 0;
    const int total = L + t + S;
    out.resize((size_t) total * H);
    // The three blocks are copied back to back. With L = 100 and timbre present, the timbre row is
    // row 100 and the caption starts at row 101.
    ggml_backend_tensor_get(lyric_out, out.data(), 0, (size_t) L * H * sizeof(float));
    if (has_timbre) ggml_backend_tensor_get(timbre_out, out.data() + (size_t) L * H, 0, (size_t) H * sizeof(float));
    ggml_backend_tensor_get(text_out, out.data() + (size_t) (L + t) * H, 0, (size_t) S * H * sizeof(float));
    *out_len = total;
    fprintf(stderr, "[Encode] Packed: lyric=%d + timbre=%d + text=%d = %d tokens\n", L, t, S, total);
    // The scheduler still refers to this graph's tensors, so it is reset before their context is
    // freed, and the next call can allocate anew.
    ggml_backend_sched_reset(ce->sched);
    ggml_free(ctx);
}

// Also takes an encoder whose loading stopped half way, since the scheduler and backend are tested
// before release. The final reset clears the pointers, so a second call finds nothing left to
// free.
void cond_enc_free(CondEncoder * ce) {
    if (!ce) return;
    // Freed ahead of the backends, because the scheduler was created on top of them.
    if (ce->sched) ggml_backend_sched_free(ce->sched);
    if (ce->pair.main) backend_release(ce->pair);
    wctx_free(&ce->weights);
    *ce = CondEncoder{};
}
