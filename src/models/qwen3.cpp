#include "models/qwen3.h"

#include "gguf-weights.h"

#include <cmath>
#include <cstdio>
#include <string>

bool qwen3_layer_check(const GgufFile * gf, const char * tag, const char * prefix, const Qwen3Config & c) {
    const int64_t H = c.hidden, q_dim = (int64_t) c.n_head * c.head_dim, kv_dim = (int64_t) c.n_kv_head * c.head_dim;
    const struct { const char * suffix; int64_t ne0, ne1; } shapes[] = {
        {".input_layernorm.weight", H, 1},
        {".post_attention_layernorm.weight", H, 1},
        {".self_attn.q_proj.weight", H, q_dim},
        {".self_attn.k_proj.weight", H, kv_dim},
        {".self_attn.v_proj.weight", H, kv_dim},
        {".self_attn.o_proj.weight", q_dim, H},
        {".self_attn.q_norm.weight", c.head_dim, 1},
        {".self_attn.k_norm.weight", c.head_dim, 1},
        {".mlp.gate_proj.weight", H, c.ffn},
        {".mlp.up_proj.weight", H, c.ffn},
        {".mlp.down_proj.weight", c.ffn, H},
    };
    for (const auto & s : shapes) {
        const std::string name = std::string(prefix) + s.suffix;
        if (!gf_check_shape(gf, tag, name.c_str(), s.ne0, s.ne1)) return false;
    }
    return true;
}

bool qwen3_layers_check(const GgufFile * gf, const char * tag, const char * fmt, const Qwen3Config & cfg) {
    for (int i = 0; i < cfg.n_layer; i++) {
        char prefix[128];
        snprintf(prefix, sizeof(prefix), fmt, i);
        if (!qwen3_layer_check(gf, tag, prefix, cfg)) return false;
    }
    return true;
}

void qwen3_layer_load(WeightCtx * wctx, const GgufFile * gf, Qwen3Layer * layer, const char * prefix, int log_index) {
    const std::string p = prefix;
    auto name = [&](const char * suffix) { return p + suffix; };
    const bool log = log_index == 0;

    *layer = Qwen3Layer{};
    layer->input_norm          = gf_load_tensor_f32(wctx, gf, name(".input_layernorm.weight").c_str());
    layer->post_attention_norm = gf_load_tensor_f32(wctx, gf, name(".post_attention_layernorm.weight").c_str());

    const std::string q = name(".self_attn.q_proj.weight");
    const std::string k = name(".self_attn.k_proj.weight");
    const std::string v = name(".self_attn.v_proj.weight");
    layer->qkv = gf_load_fused_qkv(wctx, gf, q.c_str(), k.c_str(), v.c_str());
    if (layer->qkv) {
        if (log) fprintf(stderr, "[Qwen3] Attn: Q+K+V fused\n");
    } else {
        layer->qk = gf_load_fused_pair(wctx, gf, q.c_str(), k.c_str());
        if (layer->qk) {
            layer->v = gf_load_tensor(wctx, gf, v.c_str());
            if (log) fprintf(stderr, "[Qwen3] Attn: Q+K fused, V separate\n");
        } else {
            layer->q = gf_load_tensor(wctx, gf, q.c_str());
            layer->k = gf_load_tensor(wctx, gf, k.c_str());
            layer->v = gf_load_tensor(wctx, gf, v.c_str());
            if (log) fprintf(stderr, "[Qwen3] Attn: all separate\n");
        }
    }
    layer->o_proj = gf_load_tensor(wctx, gf, name(".self_attn.o_proj.weight").c_str());
    layer->q_norm = gf_load_tensor_f32(wctx, gf, name(".self_attn.q_norm.weight").c_str());
    layer->k_norm = gf_load_tensor_f32(wctx, gf, name(".self_attn.k_norm.weight").c_str());

    const std::string gate = name(".mlp.gate_proj.weight");
    const std::string up   = name(".mlp.up_proj.weight");
    layer->gate_up = gf_load_fused_pair(wctx, gf, gate.c_str(), up.c_str());
    if (layer->gate_up) {
        if (log) fprintf(stderr, "[Qwen3] MLP: gate+up fused\n");
    } else {
        layer->gate = gf_load_tensor(wctx, gf, gate.c_str());
        layer->up   = gf_load_tensor(wctx, gf, up.c_str());
        if (log) fprintf(stderr, "[Qwen3] MLP: gate+up separate\n");
    }
    layer->down_proj = gf_load_tensor(wctx, gf, name(".mlp.down_proj.weight").c_str());
    for (ggml_tensor * t : {layer->qkv, layer->qk, layer->q, layer->k, layer->v, layer->o_proj, layer->gate_up,
                            layer->gate, layer->up, layer->down_proj})
        wctx_mark_product(wctx, t);
}

ggml_tensor * qwen3_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

ggml_tensor * qwen3_rms_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), qwen3_f32(ctx, w));
}

ggml_tensor * qwen3_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    return b ? ggml_add(ctx, y, qwen3_f32(ctx, b)) : y;
}

// Rows [row0, row0 + heads·head_dim) of a projection P [rows, T] as [head_dim, heads, T].
static ggml_tensor * head_view(ggml_context * ctx, ggml_tensor * p, int head_dim, int heads, int T, int row0) {
    return ggml_view_3d(ctx, p, head_dim, heads, T, (size_t) head_dim * ggml_element_size(p), p->nb[1],
                        (size_t) row0 * ggml_element_size(p));
}

ggml_tensor * qwen3_attention_manual_vt(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * vt,
                                        ggml_tensor * mask, float scale) {
    // mul_mat broadcasts k over the query heads: head h reads kv head h / (n_head / n_kv_head).
    // A contiguous q lets the CPU take its tiled matrix product.
    ggml_tensor * s = ggml_mul_mat(ctx, k, ggml_is_contiguous(q) ? q : ggml_cont(ctx, q));
    ggml_tensor * p = ggml_soft_max_ext(ctx, s, mask, scale, 0.0f);
    ggml_tensor * o = ggml_mul_mat(ctx, vt, p);
    return ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
}

ggml_tensor * qwen3_attention_manual(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                     ggml_tensor * mask, float scale) {
    return qwen3_attention_manual_vt(ctx, q, k, ggml_cont(ctx, ggml_transpose(ctx, v)), mask, scale);
}

void qwen3_qkv(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer, ggml_tensor * x,
               ggml_tensor * positions, int T, ggml_tensor ** q_out, ggml_tensor ** k_out, ggml_tensor ** v_out) {
    const int hd = cfg.head_dim, nh = cfg.n_head, nkv = cfg.n_kv_head;
    const int q_dim = nh * hd, kv_dim = nkv * hd;

    // Q and K are read through views of the fused product: the head norm
    // below writes contiguous tensors, so no copy is needed for them.
    ggml_tensor *Q, *K, *V;
    if (layer.qkv) {
        ggml_tensor * p = ggml_mul_mat(ctx, layer.qkv, x);
        Q = head_view(ctx, p, hd, nh, T, 0);
        K = head_view(ctx, p, hd, nkv, T, q_dim);
        V = head_view(ctx, p, hd, nkv, T, q_dim + kv_dim);
    } else if (layer.qk) {
        ggml_tensor * p = ggml_mul_mat(ctx, layer.qk, x);
        Q = head_view(ctx, p, hd, nh, T, 0);
        K = head_view(ctx, p, hd, nkv, T, q_dim);
        V = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.v, x), hd, nkv, T);
    } else {
        Q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.q, x), hd, nh, T);
        K = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.k, x), hd, nkv, T);
        V = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.v, x), hd, nkv, T);
    }

    Q = qwen3_rms_norm(ctx, Q, layer.q_norm, cfg.rms_eps);
    K = qwen3_rms_norm(ctx, K, layer.k_norm, cfg.rms_eps);
    *q_out = ggml_rope_ext(ctx, Q, positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, 0, cfg.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    *k_out = ggml_rope_ext(ctx, K, positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, 0, cfg.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    *v_out = V;
}

ggml_tensor * qwen3_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                              ggml_tensor * mask, float scale, bool use_fa) {
    if (!use_fa) return qwen3_attention_manual(ctx, q, k, v, mask, scale);
    if (k->type == GGML_TYPE_F32) k = ggml_cast(ctx, k, GGML_TYPE_F16);
    if (v->type == GGML_TYPE_F32) v = ggml_cast(ctx, v, GGML_TYPE_F16);
    ggml_tensor * o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_prec_set_acc(o, GGML_PREC_F32);
    return o;
}

ggml_tensor * qwen3_enc_attention(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer,
                                  ggml_tensor * x, ggml_tensor * positions, ggml_tensor * mask, int T, bool use_fa) {
    const int hd = cfg.head_dim, q_dim = cfg.n_head * hd;
    ggml_tensor *Q, *K, *V;
    qwen3_qkv(ctx, cfg, layer, x, positions, T, &Q, &K, &V);

    Q = ggml_permute(ctx, Q, 0, 2, 1, 3);
    K = ggml_permute(ctx, K, 0, 2, 1, 3);
    V = ggml_permute(ctx, V, 0, 2, 1, 3);
    const float scale = 1.0f / sqrtf((float) hd);

    ggml_tensor * o = qwen3_attention(ctx, Q, K, V, mask, scale, use_fa);
    o = ggml_reshape_2d(ctx, o, q_dim, T);
    return ggml_mul_mat(ctx, layer.o_proj, o);
}

ggml_tensor * qwen3_mlp(ggml_context * ctx, const Qwen3Layer & layer, ggml_tensor * x) {
    ggml_tensor * h = layer.gate_up
        ? ggml_swiglu(ctx, ggml_mul_mat(ctx, layer.gate_up, x))
        : ggml_swiglu_split(ctx, ggml_mul_mat(ctx, layer.gate, x), ggml_mul_mat(ctx, layer.up, x));
    return ggml_mul_mat(ctx, layer.down_proj, h);
}

ggml_tensor * qwen3_enc_layer(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer,
                              ggml_tensor * x, ggml_tensor * positions, ggml_tensor * mask, int T, bool use_fa) {
    ggml_tensor * h = qwen3_rms_norm(ctx, x, layer.input_norm, cfg.rms_eps);
    x = ggml_add(ctx, x, qwen3_enc_attention(ctx, cfg, layer, h, positions, mask, T, use_fa));
    h = qwen3_rms_norm(ctx, x, layer.post_attention_norm, cfg.rms_eps);
    return ggml_add(ctx, x, qwen3_mlp(ctx, layer, h));
}

ggml_tensor * qwen3_enc_stack(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer * layers,
                              ggml_tensor * final_norm, ggml_tensor * x, ggml_tensor * positions,
                              ggml_tensor * mask, int T, bool use_fa) {
    for (int i = 0; i < cfg.n_layer; i++) x = qwen3_enc_layer(ctx, cfg, layers[i], x, positions, mask, T, use_fa);
    return qwen3_rms_norm(ctx, x, final_norm, cfg.rms_eps);
}

void qwen3_fill_mask(ggml_fp16_t * mask, int n, int window, bool causal) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    for (int i = 0; i < n; i++) {          // query
        for (int j = 0; j < n; j++) {      // key
            bool ok = !(causal && j > i) && (window < 0 || std::abs(i - j) <= window);
            mask[(size_t) i * n + j] = ok ? open : shut;
        }
    }
}
