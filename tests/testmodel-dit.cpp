/*
 * Fills a TestModel with the keys and tensors of a DiT whose sizes and storage types come from one
 * DitTestSpec. tm_dit writes the metadata first, then the tensors in network order: both time
 * embedders, the input projections, the layers, the output stage and the optional extras. Keys and
 * shapes are read from the same spec, so they agree with each other. Nothing is written to disk
 * here; the caller creates the model, saves it and frees it.
 */
#include "testmodel-dit.h"

#include <cmath>
#include <string>

// GGML_TYPE_COUNT is no real tensor type, so the spec uses it for "not set": with d = F16, COUNT
// gives F16 while Q8_0 stays Q8_0.
static ggml_type or_default(ggml_type t, ggml_type d) { return t == GGML_TYPE_COUNT ? d : t; }

// Uniform weights whose products keep O(1) activations.
static void proj(TestModel * tm, const std::string & name, ggml_type type, int64_t in, int64_t out) {
    // Uniform values in [-s, s) have variance s²/3, which is 1/in here, so summing in inputs of
    // unit variance gives variance 1 again. For in = 64, s is about 0.217.
    tm_tensor(tm, name.c_str(), type, { in, out }, std::sqrt(3.0f / (float) in));
}

// Norm weights near 1, so that a missing norm or a wrong wiring shows.
static void near_one(TestModel * tm, const std::string & name, int64_t n, uint32_t salt) {
    std::vector<float> v((size_t) n);
    // Values stay within [0.8, 1.2] and depend on index and salt alone, not on the model's seed. A
    // salt step shifts the sine by 13 indices, so norms with different salts hold different
    // numbers and swapping two of them changes the result.
    for (int64_t i = 0; i < n; i++) v[i] = 1.0f + 0.2f * std::sin(0.7f * (float) (i + 13 * salt));
    tm_tensor_values(tm, name.c_str(), GGML_TYPE_F32, { n }, v);
}

// Two linear layers followed by a projection to 6 * h values, one vector of width h for each of
// the six rows in a layer's scale_shift_table. The input width 256 is fixed and does not follow
// the spec.
static void time_embed(TestModel * tm, const std::string & p, const DitTestSpec & s) {
    const int h = s.hidden;
    proj(tm, p + ".linear_1.weight", s.weight_type, 256, h);
    tm_tensor(tm, (p + ".linear_1.bias").c_str(), GGML_TYPE_F32, { h }, 0.1f);
    proj(tm, p + ".linear_2.weight", s.weight_type, h, h);
    tm_tensor(tm, (p + ".linear_2.bias").c_str(), GGML_TYPE_F32, { h }, 0.1f);
    proj(tm, p + ".time_proj.weight", s.weight_type, h, 6 * h);
    tm_tensor(tm, (p + ".time_proj.bias").c_str(), GGML_TYPE_F32, { 6 * h }, 0.1f);
}

void tm_dit(TestModel * tm, const DitTestSpec & s) {
    gguf_context * kv = tm_kv(tm);
    gguf_set_val_str(kv, "general.architecture", "melvane-dit");
    gguf_set_val_u32(kv, "melvane-dit.block_count", (uint32_t) s.n_layer);
    gguf_set_val_u32(kv, "melvane-dit.embedding_length", (uint32_t) s.hidden);
    gguf_set_val_u32(kv, "melvane-dit.feed_forward_length", (uint32_t) s.ffn);
    gguf_set_val_u32(kv, "melvane-dit.attention.head_count", (uint32_t) s.n_head);
    gguf_set_val_u32(kv, "melvane-dit.attention.head_count_kv", (uint32_t) s.n_kv_head);
    // Stored separately because head_dim need not be hidden / n_head; q_dim and kv_dim below are
    // built from it.
    gguf_set_val_u32(kv, "melvane-dit.attention.key_length", (uint32_t) s.head_dim);
    gguf_set_val_u32(kv, "melvane.in_channels", (uint32_t) s.in_channels);
    gguf_set_val_u32(kv, "melvane.audio_acoustic_hidden_dim", (uint32_t) s.out_channels);
    gguf_set_val_u32(kv, "melvane.patch_size", (uint32_t) s.patch_size);
    gguf_set_val_u32(kv, "melvane.sliding_window", (uint32_t) s.sliding_window);
    gguf_set_val_f32(kv, "melvane-dit.rope.freq_base", s.rope_theta);
    gguf_set_val_f32(kv, "melvane-dit.attention.layer_norm_rms_epsilon", s.rms_eps);
    gguf_set_val_bool(kv, "melvane.is_turbo", s.is_turbo);

    // With the default spec, q_dim = 4 * 16 = 64 and kv_dim = 2 * 16 = 32: fewer key/value heads
    // make K and V narrower than Q.
    const int h = s.hidden, q_dim = s.n_head * s.head_dim, kv_dim = s.n_kv_head * s.head_dim;
    const ggml_type w = s.weight_type;
    time_embed(tm, "decoder.time_embed", s);
    time_embed(tm, "decoder.time_embed_r", s);
    // A convolution kernel, so each output sums over patch_size * in_channels values and the scale
    // uses that product: 24 * 2 = 48 gives sqrt(3 / 48) = 0.25.
    tm_tensor(tm, "decoder.proj_in.1.weight", s.patch_type, { s.patch_size, s.in_channels, h },
              std::sqrt(3.0f / (float) (s.in_channels * s.patch_size)));
    tm_tensor(tm, "decoder.proj_in.1.bias", GGML_TYPE_F32, { h }, 0.1f);
    proj(tm, "decoder.condition_embedder.weight", w, s.cond_width, h);
    tm_tensor(tm, "decoder.condition_embedder.bias", GGML_TYPE_F32, { h }, 0.1f);
    for (int i = 0; i < s.n_layer; i++) {
        const std::string p = "decoder.layers." + std::to_string(i);
        // Salts 10 * i + 1 to 10 * i + 7 are distinct across layers, and none can equal the 999 of
        // norm_out because they never end in 9.
        near_one(tm, p + ".self_attn_norm.weight", h, 10 * i + 1);
        proj(tm, p + ".self_attn.q_proj.weight", w, h, q_dim);
        // k_type also sets the cross-attention K below, whereas sa_v_type and ca_q_type each
        // affect a single projection.
        proj(tm, p + ".self_attn.k_proj.weight", or_default(s.k_type, w), h, kv_dim);
        proj(tm, p + ".self_attn.v_proj.weight", or_default(s.sa_v_type, w), h, kv_dim);
        near_one(tm, p + ".self_attn.q_norm.weight", s.head_dim, 10 * i + 2);
        near_one(tm, p + ".self_attn.k_norm.weight", s.head_dim, 10 * i + 3);
        proj(tm, p + ".self_attn.o_proj.weight", w, q_dim, h);
        near_one(tm, p + ".cross_attn_norm.weight", h, 10 * i + 4);
        proj(tm, p + ".cross_attn.q_proj.weight", or_default(s.ca_q_type, w), h, q_dim);
        proj(tm, p + ".cross_attn.k_proj.weight", or_default(s.k_type, w), h, kv_dim);
        proj(tm, p + ".cross_attn.v_proj.weight", w, h, kv_dim);
        near_one(tm, p + ".cross_attn.q_norm.weight", s.head_dim, 10 * i + 5);
        near_one(tm, p + ".cross_attn.k_norm.weight", s.head_dim, 10 * i + 6);
        proj(tm, p + ".cross_attn.o_proj.weight", w, q_dim, h);
        near_one(tm, p + ".mlp_norm.weight", h, 10 * i + 7);
        proj(tm, p + ".mlp.gate_proj.weight", w, h, s.ffn);
        proj(tm, p + ".mlp.up_proj.weight", or_default(s.up_type, w), h, s.ffn);
        proj(tm, p + ".mlp.down_proj.weight", w, s.ffn, h);
        // Modulation near zero keeps 1 + scale near 1 and the gates small but live.
        tm_tensor(tm, (p + ".scale_shift_table").c_str(), GGML_TYPE_F32, { h, 6, 1 }, 0.3f);
    }
    near_one(tm, "decoder.norm_out.weight", h, 999);
    tm_tensor(tm, "decoder.scale_shift_table", GGML_TYPE_F32, { h, 2, 1 }, 0.3f);
    // Here h is the input side of the kernel, hence the scale by h and a bias with out_channels
    // entries.
    tm_tensor(tm, "decoder.proj_out.1.weight", s.patch_type, { s.patch_size, s.out_channels, h },
              std::sqrt(3.0f / (float) h));
    tm_tensor(tm, "decoder.proj_out.1.bias", GGML_TYPE_F32, { s.out_channels }, 0.1f);
    if (s.null_cond_type != GGML_TYPE_COUNT) {
        tm_tensor(tm, "null_condition_emb", s.null_cond_type, { s.cond_width, s.null_cond_rows, 1 }, 1.0f);
    }
    if (s.silence) tm_tensor(tm, "silence_latent", GGML_TYPE_F32, { 64, 15000 }, 1.0f);
}

// Fields not set here, such as the storage types, rope_theta and silence, keep the defaults of
// DitTestSpec. The head sizes multiply out to the hidden width, 16 * 128 = 2048, and K and V get 8
// * 128 = 1024.
DitTestSpec tm_dit_realistic(int n_layer) {
    DitTestSpec s;
    s.hidden         = 2048;
    s.ffn            = 6144;
    s.n_head         = 16;
    s.n_kv_head      = 8;
    s.head_dim       = 128;
    s.n_layer        = n_layer;
    s.in_channels    = 192;
    s.out_channels   = 64;
    s.patch_size     = 2;
    s.sliding_window = 128;
    s.cond_width     = 2048;
    return s;
}
