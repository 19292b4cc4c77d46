/*
 * Writes the weights of Qwen3-style networks into a TestModel: single layers, and around them the
 * text encoder, the condition encoder and the FSQ tokenizer with its detokenizer. The network
 * functions add their own embeddings, norms and projections and pass a name pattern to layers,
 * which calls tm_qwen3_layer for each index. One file-wide pointer, g_omit, lets tm_text_enc leave
 * out a tensor deep in that chain; it is set only for the duration of that call.
 */
#include "testmodel-qwen3.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

Qwen3Types qwen3_types(ggml_type proj, ggml_type norm) {
    // The initialiser is positional: seven projection types in the order q, k, v, o, gate, up,
    // down, then the norm. A field added to Qwen3Types has to be added here in the same place.
    return Qwen3Types{proj, proj, proj, proj, proj, proj, proj, norm};
}

void tm_proj(TestModel * tm, const char * name, ggml_type type, int64_t in, int64_t out) {
    // Uniform in [-s, s) has variance s²/3: 3/in keeps the output variance at the input's.
    tm_tensor(tm, name, type, {in, out}, sqrtf(3.0f / (float) in));
}

void tm_norm(TestModel * tm, const char * name, ggml_type type, int64_t n) {
    // The generator is seeded from the characters of the name, so a norm has the same values
    // whatever the model's seed, while differently named norms differ.
    std::seed_seq seq(name, name + strlen(name));
    std::mt19937 rng(seq);
    std::uniform_real_distribution<float> u(0.8f, 1.2f);
    std::vector<float> v(n);
    for (auto & x : v) x = u(rng);
    tm_tensor_values(tm, name, type, {n}, v);
}

// The one tensor a test leaves out, to show how loading fails without it.
static const char * g_omit = nullptr;

// Compares the text, not the pointers, and is false while g_omit is null.
static bool omitted(const std::string & name) { return g_omit && name == g_omit; }

void tm_qwen3_layer(TestModel * tm, const char * prefix, const Qwen3Config & c, const Qwen3Types & t) {
    // Q and O work on n_head * head_dim, K and V on n_kv_head * head_dim; neither has to equal the
    // hidden width.
    const int64_t H = c.hidden, q_dim = (int64_t) c.n_head * c.head_dim, kv_dim = (int64_t) c.n_kv_head * c.head_dim;
    // Returns a temporary string whose c_str() stays valid until the end of the full expression,
    // long enough for the call it is passed to.
    auto n = [&](const char * suffix) { return std::string(prefix) + suffix; };
    tm_norm(tm, n(".input_layernorm.weight").c_str(), t.norm, H);
    tm_norm(tm, n(".post_attention_layernorm.weight").c_str(), t.norm, H);
    tm_proj(tm, n(".self_attn.q_proj.weight").c_str(), t.q, H, q_dim);
    tm_proj(tm, n(".self_attn.k_proj.weight").c_str(), t.k, H, kv_dim);
    tm_proj(tm, n(".self_attn.v_proj.weight").c_str(), t.v, H, kv_dim);
    tm_proj(tm, n(".self_attn.o_proj.weight").c_str(), t.o, q_dim, H);
    // The Q and K norms act on one head at a time, hence head_dim entries rather than q_dim or
    // kv_dim.
    tm_norm(tm, n(".self_attn.q_norm.weight").c_str(), t.norm, c.head_dim);
    tm_norm(tm, n(".self_attn.k_norm.weight").c_str(), t.norm, c.head_dim);
    tm_proj(tm, n(".mlp.gate_proj.weight").c_str(), t.gate, H, c.ffn);
    tm_proj(tm, n(".mlp.up_proj.weight").c_str(), t.up, H, c.ffn);
    // The down projection is the one weight checked against g_omit; any other name given as omit
    // leaves the file complete. A matching name looks like "layers.1.mlp.down_proj.weight".
    if (!omitted(n(".mlp.down_proj.weight"))) tm_proj(tm, n(".mlp.down_proj.weight").c_str(), t.down, c.ffn, H);
}

// fmt must hold exactly one %d for the layer index: "layers.%d" with i = 2 gives the prefix
// "layers.2", to which tm_qwen3_layer appends ".self_attn.q_proj.weight" and the rest.
static void layers(TestModel * tm, const char * fmt, const Qwen3Config & c, const Qwen3Types & t) {
    for (int i = 0; i < c.n_layer; i++) {
        char prefix[128];
        snprintf(prefix, sizeof(prefix), fmt, i);
        tm_qwen3_layer(tm, prefix, c, t);
    }
}

void tm_text_enc(TestModel * tm, const Qwen3Config & c, int vocab, const Qwen3Types & t, const char * omit) {
    g_omit = omit;
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-text-enc");
    tm_tensor(tm, "embed_tokens.weight", t.o, {c.hidden, vocab}, 1.0f);
    tm_norm(tm, "norm.weight", t.norm, c.hidden);
    layers(tm, "layers.%d", c, t);
    // Cleared so that layers written later by other models are complete again.
    g_omit = nullptr;
}

void tm_cond_enc(TestModel * tm, const Qwen3Config & lc, const Qwen3Config & tc, int text_width, int latent_width,
                 bool special, bool null_condition, const Qwen3Types & t) {
    // The timbre encoder's embedding, norm and special token are sized by the lyric width as well,
    // so tc.hidden has to equal lc.hidden; tc only shapes its own layers.
    const int64_t H = lc.hidden;
    tm_proj(tm, "encoder.lyric_encoder.embed_tokens.weight", t.o, text_width, H);
    tm_tensor(tm, "encoder.lyric_encoder.embed_tokens.bias", GGML_TYPE_F32, {H}, 0.5f);
    tm_norm(tm, "encoder.lyric_encoder.norm.weight", t.norm, H);
    layers(tm, "encoder.lyric_encoder.layers.%d", lc, t);
    tm_proj(tm, "encoder.timbre_encoder.embed_tokens.weight", t.o, latent_width, H);
    tm_tensor(tm, "encoder.timbre_encoder.embed_tokens.bias", GGML_TYPE_F32, {H}, 0.5f);
    tm_norm(tm, "encoder.timbre_encoder.norm.weight", t.norm, H);
    layers(tm, "encoder.timbre_encoder.layers.%d", tc, t);
    if (special) {
        // The width key and the special token are written together or not at all.
        gguf_set_val_u32(tm_kv(tm), "melvane.encoder_hidden_size", (uint32_t) H);
        tm_tensor(tm, "encoder.timbre_encoder.special_token", GGML_TYPE_F32, {H}, 1.0f);
    }
    tm_proj(tm, "encoder.text_projector.weight", t.o, text_width, H);
    // Pass false when tm_dit has already written null_condition_emb to the same model, as a tensor
    // name may occur once per file.
    if (null_condition) tm_tensor(tm, "null_condition_emb", GGML_TYPE_BF16, {H, 1, 1}, 1.0f);
}

// Both halves share the configuration c, so their layer stacks have the same depth and shape.
void tm_fsq(TestModel * tm, const Qwen3Config & c, int latent_width, const Qwen3Types & t) {
    const int64_t H = c.hidden;
    tm_proj(tm, "tokenizer.audio_acoustic_proj.weight", t.o, latent_width, H);
    tm_tensor(tm, "tokenizer.audio_acoustic_proj.bias", GGML_TYPE_F32, {H}, 0.5f);
    tm_proj(tm, "tokenizer.attention_pooler.embed_tokens.weight", t.o, H, H);
    tm_tensor(tm, "tokenizer.attention_pooler.embed_tokens.bias", GGML_TYPE_F32, {H}, 0.5f);
    tm_tensor(tm, "tokenizer.attention_pooler.special_token", GGML_TYPE_F32, {H, 1, 1}, 1.0f);
    tm_norm(tm, "tokenizer.attention_pooler.norm.weight", t.norm, H);
    // Projected values of about ±1 spread the digits over their levels.
    tm_proj(tm, "tokenizer.quantizer.project_in.weight", GGML_TYPE_F32, H, 6);
    tm_tensor(tm, "tokenizer.quantizer.project_in.bias", GGML_TYPE_F32, {6}, 0.5f);
    layers(tm, "tokenizer.attention_pooler.layers.%d", c, t);

    // Stays F32 whatever t says: the rows are 6 values long, and block types such as Q8_0 need row
    // lengths that are multiples of 32.
    tm_proj(tm, "tokenizer.quantizer.project_out.weight", GGML_TYPE_F32, 6, H);
    tm_tensor(tm, "tokenizer.quantizer.project_out.bias", GGML_TYPE_F32, {H}, 0.5f);
    tm_proj(tm, "detokenizer.embed_tokens.weight", t.o, H, H);
    tm_tensor(tm, "detokenizer.embed_tokens.bias", GGML_TYPE_F32, {H}, 0.5f);
    tm_norm(tm, "detokenizer.norm.weight", t.norm, H);
    tm_proj(tm, "detokenizer.proj_out.weight", t.o, H, latent_width);
    tm_tensor(tm, "detokenizer.proj_out.bias", GGML_TYPE_F32, {latent_width}, 0.5f);
    tm_tensor(tm, "detokenizer.special_tokens", GGML_TYPE_F32, {H, 5, 1}, 1.0f);
    layers(tm, "detokenizer.layers.%d", c, t);
}
